// The float functions against their double forms rounded once and the library's float forms:
// tanh over the range a saturator sees, with its symmetries, end values and NaN; 10^x and log10.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/dsp/float_math.h"

namespace sorvex::dsp {
namespace {

// Units in the last place between two floats of one sign.
int64_t ulpsApart(float a, float b) {
  return std::abs(static_cast<int64_t>(std::bit_cast<int32_t>(a)) -
                  static_cast<int64_t>(std::bit_cast<int32_t>(b)));
}

TEST(TanhFloat, CorrectlyRoundedAndNearTheLibrary) {
  // Every 97th float from 2^-30 to 30, both signs: about 6 million arguments, each exponent
  // range sampled densely, the series/exponential switch and the saturation edge included.
  // Against the double tanh rounded once it agrees (one rounding of a near-exact double); the
  // library's tanhf is up to two units off that, so it is held to two.
  int64_t offRounded = 0, tested = 0;
  const int32_t from = std::bit_cast<int32_t>(0x1p-30f), to = std::bit_cast<int32_t>(30.0f);
  for (int32_t bits = from; bits <= to; bits += 97) {
    for (float x : {std::bit_cast<float>(bits), -std::bit_cast<float>(bits)}) {
      const float ours = tanhFloat(x);
      ASSERT_LE(ulpsApart(ours, std::tanh(x)), 2) << x;
      offRounded += ours != static_cast<float>(std::tanh(static_cast<double>(x)));
      ++tested;
    }
  }
  EXPECT_LE(offRounded, tested / 100000) << offRounded << " of " << tested;
}

TEST(TanhFloat, OddWithItsEndValuesAndNaN) {
  EXPECT_EQ(std::bit_cast<uint32_t>(tanhFloat(0.0f)), 0u);
  EXPECT_TRUE(std::signbit(tanhFloat(-0.0f)));
  EXPECT_EQ(tanhFloat(-0.0f), 0.0f);
  for (float x : {1e-20f, 0.25f, 0x1p-10f, 0.7f, 3.0f, 9.5f, 19.99f, 20.0f, 1e30f}) {
    EXPECT_EQ(tanhFloat(-x), -tanhFloat(x)) << x;
  }
  EXPECT_EQ(tanhFloat(20.0f), 1.0f);
  EXPECT_EQ(tanhFloat(std::numeric_limits<float>::infinity()), 1.0f);
  EXPECT_EQ(tanhFloat(-std::numeric_limits<float>::infinity()), -1.0f);
  EXPECT_EQ(tanhFloat(1e-20f), 1e-20f);
  EXPECT_TRUE(std::isnan(tanhFloat(std::numeric_limits<float>::quiet_NaN())));
}

// 10^v over the leveler's range of decibels and beyond, to the ends of the float range; log10
// over every exponent of the floats; both against the double forms rounded once and the library.
TEST(Exp10Float, CorrectlyRoundedAndNearTheLibrary) {
  int64_t offRounded = 0, tested = 0;
  for (double v = -46.0; v <= 39.0; v += 1.0 / 4096.0 + 1e-9) {
    const float x = static_cast<float>(v);
    const float ours = exp10Float(x);
    const float library = std::pow(10.0f, x);
    if (std::isinf(library) || library == 0.0f) {
      EXPECT_EQ(ours, library) << x;
    } else if (library >= std::numeric_limits<float>::min()) {
      ASSERT_LE(ulpsApart(ours, library), 1) << x;
      offRounded += ours != static_cast<float>(std::pow(10.0, static_cast<double>(x)));
      ++tested;
    }
  }
  EXPECT_LE(offRounded, tested / 100000) << offRounded << " of " << tested;
  EXPECT_EQ(exp10Float(0.0f), 1.0f);
  EXPECT_EQ(exp10Float(1.0f), 10.0f);
  EXPECT_EQ(exp10Float(-1000.0f), 0.0f);
  EXPECT_EQ(exp10Float(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(exp10Float(std::nanf(""))));
}

TEST(Log10Float, CorrectlyRoundedAndNearTheLibrary) {
  int64_t offRounded = 0, tested = 0;
  const int32_t from = std::bit_cast<int32_t>(std::numeric_limits<float>::min());
  const int32_t to = std::bit_cast<int32_t>(std::numeric_limits<float>::max());
  for (int32_t bits = from; bits <= to - 89; bits += 89) {
    const float x = std::bit_cast<float>(bits);
    const float ours = log10Float(x);
    ASSERT_LE(ulpsApart(ours, std::log10(x)), 2) << x;  // the library is up to two off
    offRounded += ours != static_cast<float>(std::log10(static_cast<double>(x)));
    ++tested;
  }
  EXPECT_LE(offRounded, tested / 100000) << offRounded << " of " << tested;
  for (float x : {1.0f, 10.0f, 100.0f, 1e-9f}) EXPECT_EQ(log10Float(x), std::log10(x)) << x;
  for (float x : {0.0f, -1.0f, 1e-40f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
    const float ours = log10Float(x), library = std::log10(x);
    EXPECT_TRUE(ours == library || (std::isnan(ours) && std::isnan(library))) << x;
  }
}

}  // namespace
}  // namespace sorvex::dsp
