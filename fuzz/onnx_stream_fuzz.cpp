// The road from ONNX bytes to a running streaming plan, as the speech library takes it: import,
// input facts, analysis, simplification, streaming conversion, optimisation, a plan in both
// weight precisions and two runs. The facts come from the model's own declared inputs: f32, the
// first symbolic dimension streaming, other symbolic or missing dimensions 1. Every failure must
// be an nn::Error.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <vector>

#include "platform/nn/nn.h"

namespace {

constexpr int64_t kMaxDim = 4096;

// The declared shape of each graph input that is not an initializer; false when the bytes do
// not parse or a dimension is out of bounds (the engine's import refuses those itself).
bool declaredFacts(const uint8_t* data, size_t size, std::vector<nn::InputFact>& facts) {
  onnx::ModelProto proto;
  if (size > 64u << 20 || !proto.ParseFromArray(data, static_cast<int>(size))) return false;
  const onnx::GraphProto& g = proto.graph();
  for (const auto& input : g.input()) {
    bool initializer = false;
    for (const auto& init : g.initializer()) initializer = initializer || init.name() == input.name();
    if (initializer) continue;
    nn::InputFact fact;
    bool streaming = false;
    for (const auto& d : input.type().tensor_type().shape().dim()) {
      if (d.has_dim_value()) {
        if (d.dim_value() < 1 || d.dim_value() > kMaxDim) return false;
        fact.shape.push_back(nn::Dim::fixed(d.dim_value()));
      } else if (!streaming && d.has_dim_param()) {
        fact.shape.push_back(nn::Dim::streaming());
        streaming = true;
      } else {
        fact.shape.push_back(nn::Dim::fixed(1));
      }
    }
    facts.push_back(std::move(fact));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<nn::InputFact> facts;
  if (!declaredFacts(data, size, facts)) return 0;
  try {
    nn::Model model = nn::Model::load({data, size});
    if (facts.size() != model.inputCount()) return 0;
    for (size_t i = 0; i < facts.size(); ++i) model.setInputFact(i, facts[i]);
    model.analyse();
    model.simplify();
    model.toStreaming(1);
    model.optimise();
    for (nn::WeightPrecision precision : {nn::WeightPrecision::Single, nn::WeightPrecision::Half}) {
      const auto plan = model.plan(precision);
      for (size_t i = 0; i < plan->inputCount(); ++i) {
        size_t k = 0;
        for (float& v : plan->input(i)) v = 0.25f * static_cast<float>(int(k++ % 7) - 3);
      }
      plan->run();
      plan->run();
      for (size_t i = 0; i < plan->outputCount(); ++i) (void)plan->output(i);
    }
  } catch (const nn::Error&) {
  }
  return 0;
}
