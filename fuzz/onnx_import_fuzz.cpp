// The inference engine's ONNX import: protobuf bytes into the engine's graph. Every failure
// must be an nn::Error.

#include <cstdint>

#include "platform/nn/nn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const nn::Model model = nn::Model::load({data, size});
    (void)model.inputCount();
    (void)model.outputCount();
  } catch (const nn::Error&) {
  }
  return 0;
}
