#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/clean/lagrange_resampler.h"

namespace {

using port_clean_full::LagrangeResampler;

TEST(LagrangeResamplerTest, UnitStepIsATwoSampleDelay) {
  LagrangeResampler r;
  const std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<float> out(in.size());
  EXPECT_EQ(r.process(1.0, in.data(), static_cast<int>(in.size()), out.data(), 8), 8);
  EXPECT_EQ(out, (std::vector<float>{0, 0, 1, 2, 3, 4, 5, 6}));
  // Reset forgets the history and the position.
  r.reset();
  EXPECT_EQ(r.process(1.0, in.data(), 8, out.data(), 8), 8);
  EXPECT_EQ(out[2], 1.0f);
}

// Fourth-order interpolation reproduces any polynomial up to degree 4 exactly.
TEST(LagrangeResamplerTest, QuarticsAreReproduced) {
  auto p = [](double x) {
    return 0.5 + 2e-3 * x - 1e-5 * x * x + 2e-8 * x * x * x - 1e-11 * x * x * x * x;
  };
  std::vector<float> in(400);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(p(static_cast<double>(i)));
  LagrangeResampler r;
  const double step = 0.7;
  std::vector<float> out(500);
  r.process(step, in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()));
  for (size_t j = 10; j < out.size(); ++j) {
    ASSERT_NEAR(out[j], p(static_cast<double>(j) * step - 2.0), 1e-6) << j;
  }
}

// Fed one frame per call, in both directions and at every frame length the engine meets, the
// resampler takes its input at the rate it arrives (nothing read past a frame, which the
// exact-size buffers let the address sanitizer see) and delays by exactly two input samples:
// a host frame of N samples goes to 480 and back with a delay of 2 + 2N / 480.
TEST(LagrangeResamplerTest, FrameByFrameDelayIsTwoInputSamples) {
  for (int n : {1, 80, 221, 441, 479, 481, 882, 960, 1764, 2048}) {
    SCOPED_TRACE(n);
    LagrangeResampler down, up;
    const int frames = 40;
    auto x = [](double k) { return 0.5 * std::sin(2.0 * M_PI * k / 2000.0) + 0.1; };
    std::vector<float> y;
    int takenDown = 0, takenUp = 0;
    for (int f = 0; f < frames; ++f) {
      std::vector<float> frame(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) frame[i] = static_cast<float>(x(f * n + i));
      std::vector<float> engine(480), back(static_cast<size_t>(n));
      takenDown += down.process(n / 480.0, frame.data(), n, engine.data(), 480);
      takenUp += up.process(480.0 / n, engine.data(), 480, back.data(), n);
      y.insert(y.end(), back.begin(), back.end());
    }
    // What is not taken yet is less than one step.
    EXPECT_GE(takenDown, frames * n - static_cast<int>(std::ceil(n / 480.0)));
    EXPECT_GE(takenUp, frames * 480 - static_cast<int>(std::ceil(480.0 / n)));
    const double delay = 2.0 + 2.0 * n / 480.0;
    for (size_t k = static_cast<size_t>(2 * n) + 16; k < y.size(); ++k) {
      ASSERT_NEAR(y[k], x(static_cast<double>(k) - delay), 2e-6) << k;
    }
  }
}

}  // namespace
