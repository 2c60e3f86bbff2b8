#include "plugin/demusic_status.h"

#include "plugin/sorvex_plugin.h"

namespace sorvex {

Steinberg::tresult SorvexIntegratedPOC::queryInterface(const Steinberg::TUID iid, void** obj) {
  if (obj != nullptr && (Steinberg::answerInterface<IDemusicStatus>(iid, obj, this) ||
                         Steinberg::answerInterface<ICleanStatus>(iid, obj, this))) {
    return Steinberg::kResultOk;
  }
  return iplug::IPlugVST3::queryInterface(iid, obj);
}

}  // namespace sorvex
