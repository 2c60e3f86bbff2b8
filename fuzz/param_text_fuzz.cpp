// Text turned into a parameter value, for every parameter: the host's getParamValueByString
// (UTF-16 text, as a host passes it) and the editor's typed value (UTF-8 text, "," or "." as
// the decimal separator). A value that is taken is finite and within the parameter's range,
// and its display text is made without fault.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "editor/value_text.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/plugin_instance.h"
#include "params/param_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  sorvex::SorvexIntegratedPOC& plugin = sorvex::fuzz::pluginInstance();
  Steinberg::TChar wide[128] = {};
  std::memcpy(wide, data, std::min(size, sizeof wide - sizeof wide[0]));
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (int p = 0; p < sorvex::kParamCount; ++p) {
    const sorvex::ParamSpec& spec = sorvex::kParamTable[p];
    Steinberg::Vst::ParamValue normalized = -1.0;
    if (plugin.getParamValueByString(static_cast<Steinberg::Vst::ParamID>(p), wide, normalized) ==
        Steinberg::kResultOk) {
      SORVEX_FUZZ_CHECK(normalized >= 0.0 && normalized <= 1.0);
      Steinberg::String128 shown = {};
      SORVEX_FUZZ_CHECK(plugin.getParamStringByValue(static_cast<Steinberg::Vst::ParamID>(p),
                                                     normalized, shown) == Steinberg::kResultOk);
    }
    if (const auto typed = sorvex::typedValueForParam(p, text)) {
      SORVEX_FUZZ_CHECK(std::isfinite(*typed) && *typed >= spec.minimum && *typed <= spec.maximum);
      (void)sorvex::formatParamValueWithUnit(p, *typed);
      SORVEX_FUZZ_CHECK(sorvex::typedValueForParam(p, sorvex::formatTypeInValue(*typed)).has_value());
    }
  }
  return 0;
}
