/*
 * Pins down how IParam steps, clamps, converts and prints values, and how IByteChunk reports
 * positions and refuses reads past its end. Each test builds its own objects, so tests can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/iplug/ibytechunk.h"
#include "platform/iplug/iparam.h"

using iplug::IParam;

TEST(IParam, OnOffParametersAreSteppedToZeroOrOne) {
  IParam p;
  p.InitBool("Leveler", true);
  EXPECT_EQ(1.0, p.Value());
  // A tie goes up, so 0.5 becomes 1; 2.0 and -3.0 lie outside the range and end at its limits.
  const struct { double in, stored; } cases[] = {
      {0.4, 0.0}, {0.5, 1.0}, {0.49, 0.0}, {0.7, 1.0}, {2.0, 1.0}, {-3.0, 0.0}};
  for (const auto& c : cases) {
    p.Set(c.in);
    EXPECT_EQ(c.stored, p.Value()) << c.in;
  }
  EXPECT_EQ("on", p.GetDisplay(1.0));
  EXPECT_EQ("off", p.GetDisplay(0.2, true));
  double v = -1;
  EXPECT_TRUE(p.StringToValue("on", v));
  EXPECT_EQ(1.0, v);
}

TEST(IParam, ContinuousParametersAreClampedNotRounded) {
  IParam p;
  p.InitDouble("Threshold", -6, -60, 0, 0.1);
  p.Set(-12.345);
  EXPECT_DOUBLE_EQ(-12.345, p.Value());
  p.Set(5.0);
  EXPECT_EQ(0.0, p.Value());
  p.Set(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(-60.0, p.Value());
  // A value that is not a number (from a damaged state, say) leaves the default.
  p.Set(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(-6.0, p.Value());

  // Linear over -60 to 0: (-6 + 60) / 60 = 0.9.
  EXPECT_DOUBLE_EQ(0.9, p.ToNormalized(-6.0));
  EXPECT_DOUBLE_EQ(-30.0, p.FromNormalized(0.5));
  EXPECT_EQ(-60.0, p.FromNormalized(-0.5));
  EXPECT_DOUBLE_EQ(0.9, p.GetDefault(true));
  EXPECT_EQ("-12.3", p.GetDisplay(-12.345));

  IParam timbre;
  timbre.InitDouble("Timbre", 0, -1, 1, 0.01);
  EXPECT_EQ("-0.25", timbre.GetDisplay(-0.25));
  // Rounding to two decimals gives zero, which must print without a minus sign.
  EXPECT_EQ("0.00", timbre.GetDisplay(-0.001));
  double v = 0;
  // The leading space is skipped and 3 is clamped to the maximum, 1.
  EXPECT_TRUE(timbre.StringToValue(" 3", v));
  EXPECT_EQ(1.0, v);
  EXPECT_FALSE(timbre.StringToValue("loud", v));
}

TEST(IByteChunk, ReadsStopAtTheEnd) {
  iplug::IByteChunk c;
  const double d = 1.5;
  const int32_t i = -7;
  // Put returns the chunk's new size, Get the position after the value read, so results can be
  // chained as offsets.
  EXPECT_EQ(8, c.Put(&d));
  EXPECT_EQ(12, c.Put(&i));
  double rd = 0;
  int32_t ri = 0;
  EXPECT_EQ(8, c.Get(&rd, 0));
  EXPECT_EQ(12, c.Get(&ri, 8));
  EXPECT_EQ(1.5, rd);
  EXPECT_EQ(-7, ri);
  EXPECT_EQ(-1, c.Get(&rd, 8));   // only 4 bytes left
  EXPECT_EQ(-1, c.Get(&ri, 13));  // past the end
  EXPECT_EQ(-1, c.Get(&ri, -1));
  char buf[1];
  // Reading zero bytes exactly at the end succeeds.
  EXPECT_EQ(12, c.GetBytes(buf, 0, 12));
}
