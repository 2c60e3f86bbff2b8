// Nodes added to the streaming form: the ERB decoder of the test model run for two channels,
// with its mask reduced over the channel axis by maximum, and by sum times a constant (mean).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/nn/tests/golden.h"

namespace nn::test {
namespace {

const char* kDir = SORVEX_NN_FIXTURES "/sievenet";

Model twoChannelDecoder(const Golden& g, const GoldenNetwork& net) {
  Model m = Model::load(readFile(g.dir + "/" + net.file));
  for (size_t k = 0; k < net.inputs.size(); ++k) {
    const GoldenTensor& t = g.tensors.at(net.inputs[k]);
    InputFact f;
    for (size_t a = 0; a < t.shape.size(); ++a)
      f.shape.push_back(int(a) == t.axis ? Dim::streaming() : Dim::fixed(a == 0 ? 2 : t.shape[a]));
    m.setInputFact(k, f);
  }
  m.setInputNames(net.inputs);
  m.analyse();
  m.simplify();
  m.toStreaming(1);
  return m;
}

TEST(NnEdits, ChannelReductionsOfTheMask) {
  const Golden g = loadGolden(kDir);
  const GoldenNetwork* net = findNetwork(g, "erb_dec.onnx");
  ASSERT_NE(net, nullptr);

  Model plain = twoChannelDecoder(g, *net);
  plain.optimise();
  ASSERT_EQ(plain.outputNames(), std::vector<std::string>{"m"});

  Model maxed = twoChannelDecoder(g, *net);
  maxed.addReduce("reduce_mask_max", Reduce::Max, "m", 0);
  maxed.selectOutputs({"reduce_mask_max"});
  maxed.optimise();

  Model meaned = twoChannelDecoder(g, *net);
  meaned.addReduce("reduce_mask_sum", Reduce::Sum, "m", 0);
  meaned.addConstant("ch", Tensor::f32({1, 1, 1, 1}, {0.5f}));
  meaned.addMul("reduce_mask_div_ch", "reduce_mask_sum", "ch");
  meaned.selectOutputs({"reduce_mask_div_ch"});
  meaned.optimise();

  EXPECT_EQ(plain.outputShape(0), (std::vector<int64_t>{2, 1, 1, 32}));
  EXPECT_EQ(maxed.outputShape(0), (std::vector<int64_t>{1, 1, 1, 32}));
  EXPECT_EQ(meaned.outputShape(0), (std::vector<int64_t>{1, 1, 1, 32}));
  EXPECT_EQ(meaned.outputNames(), std::vector<std::string>{"reduce_mask_div_ch"});
  EXPECT_EQ(maxed.outputDelay(0), 0);

  auto p0 = plain.plan(), p1 = maxed.plan(), p2 = meaned.plan();
  const GoldenTensor& m = g.tensors.at("m");
  const int64_t T = m.frames();
  for (int64_t t = 0; t < T; ++t) {
    for (Plan* p : {p0.get(), p1.get(), p2.get()}) {
      for (size_t i = 0; i < net->inputs.size(); ++i) {
        const GoldenTensor& in = g.tensors.at(net->inputs[i]);
        auto buf = p->input(i);
        const size_t half = buf.size() / 2;
        in.frame(t, buf.data());               // channel 0: the golden sequence
        in.frame(T - 1 - t, buf.data() + half);  // channel 1: the same frames in reverse
      }
      p->run();
    }
    const auto all = p0->output(0).f32();
    const auto mx = p1->output(0).f32();
    const auto mean = p2->output(0).f32();
    ASSERT_EQ(all.size(), 64u);
    ASSERT_EQ(mx.size(), 32u);
    for (size_t k = 0; k < 32; ++k) {
      ASSERT_NEAR(all[k], m.at(t, k), 1e-5f + 1e-4f * std::fabs(m.at(t, k))) << "frame " << t;
      EXPECT_FLOAT_EQ(mx[k], std::max(all[k], all[32 + k]));
      EXPECT_NEAR(mean[k], 0.5f * (all[k] + all[32 + k]), 1e-6f);
    }
    EXPECT_NE(all[0], all[32]);  // the channels differ, so the reductions are not trivial
  }
}

// Reset brings a plan back to the start of a stream: a second pass gives the same outputs.
TEST(NnEdits, ResetRestartsTheStream) {
  const Golden g = loadGolden(kDir);
  for (const auto& net : g.networks) {
    Model m = prepare(g, net);
    auto plan = m.plan();
    const Mismatch first = runAndCompare(g, net, m, *plan);
    plan->reset();
    const Mismatch second = runAndCompare(g, net, m, *plan);
    EXPECT_EQ(first.frame, -1) << net.file;
    EXPECT_EQ(second.frame, -1) << net.file << ": " << second.output << " frame " << second.frame;
  }
}

}  // namespace
}  // namespace nn::test
