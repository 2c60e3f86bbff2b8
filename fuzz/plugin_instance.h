#pragma once
// One plug-in instance for the fuzz targets that read through it, made on first use with the
// user data folder (stem cache, favourites) in the process's scratch folder, and kept until the
// process ends.

#include <stdlib.h>

#include "fuzz/fuzz_support.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex::fuzz {

inline SorvexIntegratedPOC& pluginInstance() {
  static SorvexIntegratedPOC* const instance = [] {
    setenv("XDG_DATA_HOME", scratchFolder().c_str(), 1);
    return makePluginInstance();
  }();
  return *instance;
}

}  // namespace sorvex::fuzz
