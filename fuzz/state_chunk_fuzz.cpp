// The state chunk a host hands back from a saved project: 77 values and the music path, or the
// older 76 values, through UnserializeState. Whatever it takes leaves every parameter finite and
// within its range, and what is then saved reads back to the same values.

#include <cmath>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "fuzz/plugin_instance.h"
#include "params/param_table.h"
#include "platform/iplug/ibytechunk.h"

namespace {

void checkValues(const sorvex::SorvexIntegratedPOC& plugin, double* out) {
  for (int i = 0; i < sorvex::kParamCount; ++i) {
    const double v = plugin.GetParam(i)->Value();
    SORVEX_FUZZ_CHECK(std::isfinite(v));
    SORVEX_FUZZ_CHECK(v >= sorvex::kParamTable[i].minimum && v <= sorvex::kParamTable[i].maximum);
    out[i] = v;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  sorvex::SorvexIntegratedPOC& plugin = sorvex::fuzz::pluginInstance();
  iplug::IByteChunk chunk;
  if (chunk.PutBytes(data, static_cast<int>(size)) == 0 && size > 0) return 0;
  const int end = plugin.UnserializeState(chunk, 0);
  SORVEX_FUZZ_CHECK(end <= chunk.Size());
  double before[sorvex::kParamCount], after[sorvex::kParamCount];
  checkValues(plugin, before);

  iplug::IByteChunk saved;
  SORVEX_FUZZ_CHECK(plugin.SerializeState(saved));
  SORVEX_FUZZ_CHECK(plugin.UnserializeState(saved, 0) == saved.Size());
  checkValues(plugin, after);
  for (int i = 0; i < sorvex::kParamCount; ++i) SORVEX_FUZZ_CHECK(before[i] == after[i]);
  return 0;
}
