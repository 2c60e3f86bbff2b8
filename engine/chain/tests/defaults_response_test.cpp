// With every section off (the defaults), the chain is a pure delay of exactly its reported
// latency at every rate: flat within 0.1 dB up to 20 kHz (0.45 of the rate below 44.1 kHz),
// the impulse itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>

#include "engine/chain/tests/chain_fixture.h"

namespace sorvex::test {
namespace {

TEST(DefaultsResponse, FlatToTheTopOfTheBandAtEveryRate) {
  for (double fs : {22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0}) {
    SCOPED_TRACE(fs);
    auto chain = preparedChain(fs);
    const int latency = chain->latencySamples();
    constexpr int kAt = 100, kWindow = 96;
    Stereo in(static_cast<size_t>(latency + kAt + 2 * kWindow));
    in.l[kAt] = 0.5;
    in.r[kAt] = -0.5;
    const Stereo out = run(*chain, in, defaultSnapshot(), 512);

    const size_t from = static_cast<size_t>(latency + kAt - kWindow);
    const double top = std::min(20000.0, 0.45 * fs);
    double worst = 0.0;
    for (double f = 0.0; f <= top; f += 250.0) {
      std::complex<double> l = 0.0, r = 0.0;
      for (size_t k = from; k < out.l.size(); ++k) {
        const std::complex<double> turn =
            std::polar(1.0, -2.0 * M_PI * f * static_cast<double>(k) / fs);
        l += out.l[k] * turn;
        r += out.r[k] * turn;
      }
      worst = std::max({worst, std::fabs(20.0 * std::log10(std::abs(l) / 0.5)),
                        std::fabs(20.0 * std::log10(std::abs(r) / 0.5))});
    }
    EXPECT_LT(worst, 0.1);
    // Nothing else leaks out: all the impulse's energy lies in the window.
    double before = 0.0;
    for (size_t k = 0; k < from; ++k) before += out.l[k] * out.l[k];
    EXPECT_LT(before, 1e-12);
    // A whole-sample delay at every rate: the impulse itself, exactly one latency later.
    EXPECT_EQ(out.l[static_cast<size_t>(latency + kAt)], 0.5);
    EXPECT_EQ(out.r[static_cast<size_t>(latency + kAt)], -0.5);
  }
}

}  // namespace
}  // namespace sorvex::test
