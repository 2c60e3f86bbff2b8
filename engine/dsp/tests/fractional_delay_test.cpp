// The windowed-sinc fractional delay: flat and exactly delayed up to 0.4535 of the rate (20 kHz
// at 44.1 kHz) for any fraction.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "engine/dsp/fractional_delay.h"

namespace {

using sorvex::dsp::FractionalDelay;

// The taps as an impulse response: y(n) = sum over i of h[i] x(n - whole - firstBack() - i).
std::vector<float> responseOf(const FractionalDelay& d) {
  std::vector<float> h;
  for (int i = 0; i < FractionalDelay::kTaps; ++i) {
    std::vector<float> x(FractionalDelay::kTaps, 0.0f);
    x[static_cast<size_t>(i)] = 1.0f;
    h.push_back(d.apply(x.data()));
  }
  return h;
}

TEST(FractionalDelay, FlatAndExactlyDelayedForEveryFraction) {
  // 44.1, 22.05, 32 and 88.2 kHz give the margins' fractions 0.8375, 0.92083, 0.3333, 0.675.
  for (double fraction : {0.8375, 0.920833, 1.0 / 3.0, 0.675, 0.5, 0.01, 0.99}) {
    SCOPED_TRACE(fraction);
    FractionalDelay d;
    d.design(fraction);
    ASSERT_FALSE(d.whole());
    const std::vector<float> h = responseOf(d);
    double worstDb = 0.0, worstDelay = 0.0;
    for (double f = 0.0; f <= 0.4535; f += 0.0005) {
      const double w = 2.0 * M_PI * f;
      std::complex<double> sum = 0.0;
      for (size_t i = 0; i < h.size(); ++i) {
        const double back = FractionalDelay::firstBack() + static_cast<double>(i);
        sum += static_cast<double>(h[i]) * std::polar(1.0, -w * back);
      }
      worstDb = std::max(worstDb, std::fabs(20.0 * std::log10(std::abs(sum))));
      if (f > 0.0) {  // the delay beyond the whole part, against the fraction
        const double delay = -std::arg(sum * std::polar(1.0, w * fraction)) / w;
        worstDelay = std::max(worstDelay, std::fabs(delay));
      }
    }
    EXPECT_LT(worstDb, 0.01);
    EXPECT_LT(worstDelay, 1e-3);
  }
  FractionalDelay d;
  d.design(0.4);
  d.design(0.0);  // a whole delay again: the caller reads its sample as it is
  EXPECT_TRUE(d.whole());
}

}  // namespace
