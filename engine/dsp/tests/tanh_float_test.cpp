// The saturators' tanh against the double tanh rounded once and the library's tanhf, over the
// float range a saturator sees; its symmetries, its end values and NaN; the pair form against
// the single one.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/dsp/tanh_float.h"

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

// The pair form takes the scalar's steps lane by lane: the same bits for every argument of the
// sweep, in either lane, next to a partner of any kind (end values, NaN and signed zeros too).
TEST(TanhFloat, ThePairGivesEachValueTheSameBits) {
  const float inf = std::numeric_limits<float>::infinity();
  const float partners[] = {0.0f, -0.0f, 0.3f, -19.99f, 20.0f, -inf, std::numeric_limits<float>::quiet_NaN()};
  auto same = [](float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
  };
  const int32_t from = std::bit_cast<int32_t>(0x1p-40f), to = std::bit_cast<int32_t>(25.0f);
  for (int32_t bits = from; bits <= to; bits += 997) {
    for (float x : {std::bit_cast<float>(bits), -std::bit_cast<float>(bits)}) {
      for (float p : partners) {
        float a = x, b = p;
        tanhFloatPair(a, b);
        ASSERT_TRUE(same(a, tanhFloat(x))) << x << " beside " << p;
        ASSERT_TRUE(same(b, tanhFloat(p))) << p << " beside " << x;
        a = p, b = x;
        tanhFloatPair(a, b);
        ASSERT_TRUE(same(b, tanhFloat(x))) << x << " after " << p;
      }
    }
  }
}

}  // namespace
}  // namespace sorvex::dsp
