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
  const GoldenNetwork* net = nullptr;
  for (const auto& n : g.networks)
    if (n.file == GetParam()) net = &n;
  ASSERT_NE(net, nullptr);
  Model m = prepare(g, *net);
  ASSERT_EQ(m.outputCount(), net->outputs.size());
  for (size_t o = 0; o < net->outputs.size(); ++o)
    EXPECT_EQ(m.outputDelay(o), net->delay.at(net->outputs[o])) << net->outputs[o];
  auto plan = m.plan();
  const Mismatch mm = runAndCompare(g, *net, m, *plan);
  EXPECT_EQ(mm.frame, -1) << mm.output << " frame " << mm.frame << " [" << mm.index << "]: got " << mm.got
                          << ", want " << mm.want;
  EXPECT_EQ(mm.compared, expectedFrames(g, *net));
}

INSTANTIATE_TEST_SUITE_P(Networks, SieveNetTest,
                         ::testing::Values("enc.onnx", "erb_dec.onnx", "sv_dec.onnx"),
                         [](const auto& info) {
                           std::string s = info.param;
                           return s.substr(0, s.find('.'));
                         });

}  // namespace
}  // namespace nn::test
