#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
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

// A host that keeps normalised values in single precision sends back a value a float's error
// off the one it was given; the parameter puts it back on the step it was set to, exactly as the
// decimal reads, and leaves values between steps where they are.
TEST(IParam, ValuesOnTheStepComeBackExactlyThroughASinglePrecisionNormalisedValue) {
  const struct { double lo, hi, step; const char* text; } onStep[] = {
      {-60, 0, 0.1, "-24"},     {-60, 0, 0.1, "-37.2"},   {-60, 0, 0.1, "-0.3"},
      {0.1, 200, 0.1, "0.3"},   {0.1, 200, 0.1, "199.9"}, {0, 100, 0.1, "33.3"},
      {-12, 42, 0.1, "17.7"},   {-1, 1, 0.01, "-0.35"},   {-1, 1, 0.01, "0.07"},
      {1000, 20000, 1, "12345"}, {10, 1500, 1, "1499"},   {-90, -10, 1, "-47"},
  };
  for (const auto& c : onStep) {
    SCOPED_TRACE(c.text);
    IParam p;
    p.InitDouble("p", c.lo, c.lo, c.hi, c.step);
    const double typed = std::strtod(c.text, nullptr);
    const float hostHeld = static_cast<float>(p.ToNormalized(typed));
    EXPECT_EQ(typed, p.FromNormalized(hostHeld));
    EXPECT_EQ(typed, p.FromNormalized(p.ToNormalized(typed)));
    p.SetNormalized(hostHeld);
    EXPECT_EQ(typed, p.Value());
    EXPECT_EQ(p.GetDisplay(typed), p.GetDisplay(hostHeld, true));
    // A float's error off the step, as a state saved through such a host holds it.
    EXPECT_EQ(typed, p.SnapToStep(p.GetMin() + static_cast<double>(hostHeld) * p.GetRange()));
  }

  IParam threshold;
  threshold.InitDouble("Threshold", -6, -60, 0, 0.1);
  const double between[] = {-37.16132, -24.00002, -24.0 + 1e-4, -59.95};
  for (double v : between) {
    EXPECT_EQ(v, threshold.SnapToStep(v)) << v;
    EXPECT_NEAR(v, threshold.FromNormalized(threshold.ToNormalized(v)), 1e-12) << v;
  }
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
