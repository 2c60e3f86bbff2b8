// The three networks of the small SieveNet3 test model, streamed frame by frame, reproduce the
// full-sequence outputs that PyTorch computed, shifted by the reported delays.

#include <gtest/gtest.h>

#include "platform/nn/tests/golden.h"

namespace nn::test {
namespace {

const char* kDir = SORVEX_NN_FIXTURES "/sievenet";

class SieveNetTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SieveNetTest, StreamMatchesFullSequence) {
  const Golden g = loadGolden(kDir);
  const GoldenNetwork* net = findNetwork(g, GetParam());
  ASSERT_NE(net, nullptr);
  expectStreamsLikeFullSequence(g, *net);
}

TEST_P(SieveNetTest, TwoStreamsSideBySideAsEachAlone) {
  const Golden g = loadGolden(kDir);
  const GoldenNetwork* net = findNetwork(g, GetParam());
  ASSERT_NE(net, nullptr);
  expectPairedRunsLikeSingle(g, *net);
}

INSTANTIATE_TEST_SUITE_P(Networks, SieveNetTest,
                         ::testing::Values("enc.onnx", "erb_dec.onnx", "sv_dec.onnx"),
                         [](const auto& info) {
                           std::string s = info.param;
                           return s.substr(0, s.find('.'));
                         });

}  // namespace
}  // namespace nn::test
