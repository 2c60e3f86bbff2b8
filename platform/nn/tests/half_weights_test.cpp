// Half-precision weights against single precision on the three networks of the small SieveNet3
// test model, over its golden inputs; and the software conversion against the processor's.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/nn/half.h"
#include "platform/nn/tests/golden.h"

#ifdef __F16C__
#include <immintrin.h>
#endif

namespace nn::test {
namespace {

// Each weight rounded to half precision is off by at most 2^-11 of itself; a sum over K products
// is then off by at most 2^-11 of the sum of their magnitudes, and by about 2^-11 / sqrt(3) of
// their root-sum-square when the rounding errors are independent, as they are. Through the
// layers (convolutions, recurrent layers with their saturating gates, the heads) the errors of
// the trained or seeded networks stay within a few times that: every output is compared with
// the single-precision plan at 2^-11 x 8 = 0.4 % of the output's own peak, and a mean error ten
// times smaller, which a wrong conversion or layout (an error of the size of the values) fails
// by orders of magnitude.
TEST(NnHalfWeights, CloseToSinglePrecisionOnTheTestModel) {
  const Golden g = loadGolden(SORVEX_NN_FIXTURES "/sievenet");
  for (const GoldenNetwork& net : g.networks) {
    Model m = prepare(g, net);
    auto single = m.plan(WeightPrecision::Single);
    auto half = m.plan(WeightPrecision::Half);
    const int64_t frames = g.tensors.at(net.inputs[0]).frames();
    for (size_t o = 0; o < single->outputCount(); ++o) {
      double peak = 0, worst = 0, sum = 0;
      size_t count = 0;
      single->reset();
      half->reset();
      for (int64_t n = 0; n < frames; ++n) {
        for (Plan* p : {single.get(), half.get()})
          for (size_t i = 0; i < net.inputs.size(); ++i) g.tensors.at(net.inputs[i]).frame(n, p->input(i).data());
        single->run();
        half->run();
        const auto a = single->output(o).f32(), b = half->output(o).f32();
        for (size_t k = 0; k < a.size(); ++k) {
          peak = std::max(peak, double(std::fabs(a[k])));
          worst = std::max(worst, double(std::fabs(a[k] - b[k])));
          sum += std::fabs(a[k] - b[k]);
          ++count;
        }
      }
      const double bound = 8.0 / 2048.0 * peak;
      EXPECT_LE(worst, bound) << net.file << " output " << o << " peak " << peak;
      EXPECT_LE(sum / double(count), bound / 10) << net.file << " output " << o;
      EXPECT_GT(worst, 0.0) << net.file << " output " << o << ": the half plan reads single weights";
    }
  }
}

TEST(NnHalfWeights, ConversionRoundsToNearestEven) {
  std::mt19937 rng(9);
  std::vector<float> values = {0.f, -0.f, 1.f, 65504.f, 65519.f, 65520.f, 1e9f, 6.1035156e-5f, 5.96e-8f,
                               2.98e-8f, 2.99e-8f, 1e-10f, INFINITY, -INFINITY, 0.1f, -3.3333f};
  for (int k = 0; k < 200000; ++k) {
    uint32_t bits = uint32_t(rng());
    float v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isnan(v)) continue;
    values.push_back(v);
    values.push_back(float(rng() % 200000) / 1000.f - 100.f);
  }
  for (float v : values) {
    const uint16_t h = detail::halfFromFloat(v);
    const float back = detail::floatFromHalf(h);
#ifdef __F16C__
    EXPECT_EQ(h, _cvtss_sh(v, 0)) << v;
    EXPECT_EQ(back, _cvtsh_ss(h)) << v;
#endif
    if (std::fabs(v) < 65504.f && std::fabs(v) >= 6.1035156e-5f) {
      EXPECT_LE(std::fabs(back - v), std::fabs(v) / 2048.f) << v;
    }
  }
  EXPECT_TRUE(std::isnan(detail::floatFromHalf(detail::halfFromFloat(NAN))));
}

}  // namespace
}  // namespace nn::test
