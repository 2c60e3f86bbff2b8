// Operator and variant models (recurrent layers, grouped, dilated and strided convolutions,
// transposed convolutions along frequency and along the stream, look-ahead, skip paths with
// different delays, batch normalisation, opset 13 and 17 forms) stream to their full-sequence
// outputs; models that cannot stream, or use what the engine lacks, are refused by name.

#include <gtest/gtest.h>

#include "platform/nn/tests/golden.h"

namespace nn::test {
namespace {

const char* kDir = SORVEX_NN_FIXTURES "/ops";

const Golden& golden() {
  static const Golden g = loadGolden(kDir);
  return g;
}

class VariantTest : public ::testing::TestWithParam<std::string> {};

TEST_P(VariantTest, StreamMatchesFullSequence) {
  const Golden& g = golden();
  const GoldenNetwork* net = findNetwork(g, GetParam() + ".onnx");
  ASSERT_NE(net, nullptr);
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "not optimised");
    expectStreamsLikeFullSequence(g, *net, optimise);
  }
}

TEST_P(VariantTest, TwoStreamsSideBySideAsEachAlone) {
  const GoldenNetwork* net = findNetwork(golden(), GetParam() + ".onnx");
  ASSERT_NE(net, nullptr);
  expectPairedRunsLikeSingle(golden(), *net);
}

INSTANTIATE_TEST_SUITE_P(Models, VariantTest,
                         ::testing::Values("conv_variants", "time_transposed", "recurrent", "misc_ops13",
                                           "misc_ops17"));

}  // namespace
}  // namespace nn::test
