// The tone designs: gains at their defining frequencies, identity at 0 dB, the 0.4 fs limit,
// and the transposed direct form II filter against its own difference equation.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>

#include "engine/dsp/biquad.h"

namespace sorvex::dsp {
namespace {

// Evaluates the transfer function on the unit circle at f, with z1 as one sample of delay. The
// leading denominator coefficient is taken as 1.
double magnitudeDb(const BiquadCoefficients& c, double f, double fs) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> h = (c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2);
  return 20.0 * std::log10(std::abs(h));
}

TEST(BiquadDesign, GainsAtTheDefiningFrequencies) {
  struct Case {
    const char* name;
    BiquadCoefficients c;
    double f;
    double expectedDb;
    double tolerance;
  };
  const double r[] = {44100.0, 48000.0};
  for (double fs : r) {
    SCOPED_TRACE(fs);
    // The shelves pass through half their decibel gain at the design frequency, so 9 dB gives 4.5
    // there. The cuts are checked as second-order Butterworth: half power, or -3.0103 dB, at the
    // corner, and 10 * log10(1 / 17) = -12.30 dB one octave below a 200 Hz low cut.
    const Case cases[] = {
        {"peak +6 at its centre", peak(1200, 6.0, fs), 1200, 6.0, 1e-9},
        {"peak -12 at its centre", peak(1200, -12.0, fs), 1200, -12.0, 1e-9},
        {"peak far below", peak(1200, 6.0, fs), 20, 0.0, 0.05},
        {"low shelf plateau", lowShelf(180, 9.0, fs), 5, 9.0, 0.01},
        {"low shelf half gain at f0", lowShelf(180, 9.0, fs), 180, 4.5, 1e-6},
        {"low shelf far above", lowShelf(180, 9.0, fs), 8000, 0.0, 0.02},
        {"high shelf plateau", highShelf(4500, -8.0, fs), 0.45 * fs, -8.0, 0.05},
        {"high shelf half gain at f0", highShelf(4500, -8.0, fs), 4500, -4.0, 1e-6},
        {"high shelf far below", highShelf(4500, -8.0, fs), 50, 0.0, 0.01},
        {"low cut corner", highPass(200, fs), 200, -3.0103, 1e-3},
        {"low cut passband", highPass(200, fs), 5000, 0.0, 0.01},
        {"low cut one octave down", highPass(200, fs), 100, -12.30, 0.05},
        {"high cut corner", lowPass(5000, fs), 5000, -3.0103, 1e-3},
        {"high cut passband", lowPass(5000, fs), 100, 0.0, 1e-3},
    };
    for (const Case& c : cases) {
      EXPECT_NEAR(magnitudeDb(c.c, c.f, fs), c.expectedDb, c.tolerance) << c.name;
    }
  }
}

TEST(BiquadDesign, ZeroDecibelsGivesTheIdentityInEveryBand) {
  for (double fs : {22050.0, 44100.0, 48000.0, 96000.0}) {
    for (const BiquadCoefficients& c :
         {lowShelf(180, 0.0, fs), peak(1200, 0.0, fs), highShelf(4500, 0.0, fs)}) {
      EXPECT_EQ(c.b0, 1.0);
      // Equal numerator and denominator coefficients cancel, leaving a gain of exactly 1 at every
      // frequency. That is why the comparison is exact and the a values themselves are left open.
      EXPECT_EQ(c.b1, c.a1);
      EXPECT_EQ(c.b2, c.a2);
    }
  }
}

TEST(BiquadDesign, FrequenciesAreLimitedToFourTenthsOfTheRate) {
  const double fs = 22050.0;  // 0.4 fs = 8820 Hz
  const BiquadCoefficients shelf = highShelf(4500, 6.0, fs);
  EXPECT_NEAR(magnitudeDb(shelf, 4500, fs), 3.0, 1e-6);  // the shelf stays at 4500 Hz
  const BiquadCoefficients cut = lowPass(20000, fs);
  EXPECT_NEAR(magnitudeDb(cut, 8820, fs), -3.0103, 1e-3);  // designed at 8820 Hz
  const BiquadCoefficients same = lowPass(8820, fs);
  // 20000 Hz has to be clamped before any coefficient is computed, so both designs must match bit
  // for bit.
  EXPECT_EQ(cut.b0, same.b0);
  EXPECT_EQ(cut.a1, same.a1);
}

TEST(Biquad, FiltersByItsDifferenceEquationAndResetsToAPassThrough) {
  Biquad q;
  q.setCoefficients(peak(1000, 5.0, 48000.0));
  const BiquadCoefficients c = q.coefficients();
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (int n = 0; n < 500; ++n) {
    // The extra unit impulse at n = 7 excites all frequencies, not just the sine's.
    const double x = std::sin(0.1 * n) + (n == 7 ? 1.0 : 0.0);
    const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    ASSERT_NEAR(q.process(x), y, 1e-12) << n;
    // The older value is shifted first; the other order would lose x1.
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
  }
  q.setCoefficients(peak(1000, -5.0, 48000.0));  // a redesign keeps the memory
  EXPECT_NE(q.s1, 0.0);
  q.reset();
  // A peak of -5 dB has a b0 other than 1, so clearing the memory alone would not return 0.25. The
  // test therefore requires reset to restore pass-through coefficients too, and the second sample
  // confirms that nothing lingers from the first.
  EXPECT_EQ(q.process(0.25), 0.25);
  EXPECT_EQ(q.process(-0.5), -0.5);
}

}  // namespace
}  // namespace sorvex::dsp
