// Value texts and typed values: units and decimals as the panels show them, and typed numbers
// read with either decimal separator, under any process locale.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "editor/value_text.h"
#include "params/param_table.h"

namespace sorvex {
namespace {

void checkTexts() {
  const struct { int p; double v; const char* text; } cases[] = {
      {kRatio, 6, "6:1"},
      {kRatio, 2.5, "2.5:1"},
      {kRatio, 5.99995, "6:1"},
      {kAttack, 8, "8.0 ms"},
      {kRelease, 180, "180 ms"},
      {kTimbre, 0.25, "0.25 st"},
      {kExpandRatio, 2, "2.0"},
      {kMakeup, -0.000001, "0.0 dB"},
      {kMakeup, -0.04, "0.0 dB"},       // rounds to zero: no sign
      {kThreshold, -0.05, "-0.1 dB"},   // a value that shows keeps its sign
      {kGateThreshold, -0.4, "0 dB"},
      {kThreshold, -6, "-6.0 dB"},
      {kGateThreshold, -55, "-55 dB"},
      {kSidechainHz, 100, "100 Hz"},
      {kHighCutHz, 12000, "12000 Hz"},
      {kClearVoice, 42.25, "42.2 %"},
      {kFxDecay, 45, "45.0 %"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatParamValueWithUnit(c.p, c.v), c.text) << c.p << " " << c.v;
  EXPECT_EQ(formatParamValue(-100), "-100.0");
  EXPECT_EQ(formatParamValue(12.34), "12.3");
  EXPECT_EQ(formatParamValue(-0.02), "0.0");  // the limiter readout at a tiny reduction
  EXPECT_EQ(formatParamValue(-0.0), "0.0");
  EXPECT_EQ(formatTypeInValue(1.5), "1.5");
  EXPECT_EQ(formatTypeInValue(-6), "-6");
  EXPECT_EQ(formatTypeInValue(12000), "12000");
  EXPECT_EQ(formatTypeInValue(33.3), "33.3");  // not the f32's 8 digits, "33.299999"
  EXPECT_EQ(formatTypeInValue(-37.16132f), "-37.16132");            // a linked value between steps
  EXPECT_EQ(formatTypeInValue(0.124999985f), "0.12499999");         // nine digits are written as eight
  EXPECT_EQ(formatTypeInValue(-23.999998092651367), "-23.999998");  // one f32 below -24 stays apart

  // A value typed on its step lands on the double the text reads as and opens the next entry
  // with the text typed, for every kind of step.
  const struct { int p; const char* text; } onStep[] = {
      {kThreshold, "-24"}, {kThreshold, "-37.2"}, {kThreshold, "-0.3"}, {kBoost, "33.3"},
      {kAttack, "0.3"},    {kAttack, "199.9"},    {kMakeup, "17.7"},    {kTimbre, "-0.35"},
      {kTimbre, "0.07"},   {kHighCutHz, "12345"}, {kRelease, "1499"},   {kGateThreshold, "-47"},
  };
  for (const auto& c : onStep) {
    const std::optional<double> v = typedValueForParam(c.p, c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, std::strtod(c.text, nullptr)) << c.text;
    EXPECT_EQ(formatTypeInValue(*v), c.text);
  }

  const struct { int p; const char* text; double value; bool parses; } typed[] = {
      {kBoost, "1,5", 1.5, true},
      {kBoost, "1.5", 1.5, true},
      {kBoost, " 12.34%", 12.3, true},  // leading space, trailing text, snapped to 0.1
      {kBoost, "1000", 100, true},       // clamped to the maximum
      {kBoost, "-3", 0, true},
      {kThreshold, "-12,26", -12.3, true},
      {kTimbre, "+0.256", 0.26, true},
      {kRelease, "180.4", 180, true},
      {kBoost, ".5", 0.5, true},
      {kBoost, "abc", 0, false},
      {kBoost, "", 0, false},
      {kBoost, "nan", 0, false},
      {kBoost, "inf", 0, false},
      {kBoost, "-infinity", 0, false},
      {kBoost, "1e999", 0, false},
      {kBoost, "--1", 0, false},
      {kBoost, ",", 0, false},
  };
  for (const auto& c : typed) {
    const std::optional<double> v = typedValueForParam(c.p, c.text);
    ASSERT_EQ(v.has_value(), c.parses) << c.text;
    if (v) {
      EXPECT_NEAR(*v, c.value, 1e-9) << c.text;
    }
  }
  EXPECT_FALSE(typedValueForParam(-1, "1").has_value());
  EXPECT_FALSE(typedValueForParam(kParamCount, "1").has_value());
}

TEST(ValueText, UnitsDecimalsAndTypedNumbers) { checkTexts(); }

// setlocale returns null and changes nothing for a locale that is not installed, so skipping needs
// no restore.
TEST(ValueText, ProcessLocaleChangesNothing) {
  // Any installed locale whose decimal separator is a comma.
  const char* const names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "pt_BR.UTF-8", "pt_PT.UTF-8"};
  const char* chosen = nullptr;
  for (const char* n : names) {
    if (std::setlocale(LC_ALL, n)) {
      chosen = n;
      break;
    }
  }
  if (!chosen) GTEST_SKIP() << "no locale with a decimal comma is installed";
  checkTexts();
  // The locale belongs to the whole process; left as it is, it would reach the tests that follow.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace sorvex
