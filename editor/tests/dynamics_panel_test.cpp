// The transfer curve of the leveling panel: boostCurveGain over a table of settings.

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "editor/dynamics_panel.h"
#include "params/param_table.h"

namespace sorvex {
namespace {

// Leveler on, threshold -20, ratio 4, knee 0, makeup 0, mix 100, everything else off.
DynamicsSettings plain() {
  DynamicsSettings s;
  s.levelerOff = false;
  s.threshold = -20;
  s.ratio = 4;
  s.knee = 0;
  s.makeup = 0;
  s.mix = 100;
  s.upward = s.gateOn = s.expandOn = s.warmthOn = s.limitOn = false;
  // Needed even with limitOn false: the upward raise stops at this ceiling too, as the rows with
  // limitCeiling -30 show.
  s.limitCeiling = 0;
  return s;
}

TEST(BoostCurveTest, Table) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing.
    void (*change)(DynamicsSettings&);
    float x, y;
  };
  const auto none = [](DynamicsSettings&) {};
  // Expected values by hand. Knee 6 spans -23 to -17; at -20 the loss is 0.75 * 3 * 3 / 12 =
  // 0.5625. Mix blends linear amplitudes, not dB: half of 1 plus half of 10^(-15/20). Upward at
  // -40 raises by 0.75 * 20 = 15; at -60 the 18 dB cap is faded to a third, as -60 is 5 dB from
  // the end of a 15 dB fade, which leaves 6. The gate at -58 takes 3 * 8 = 24 dB. The expander at
  // -50 puts the 5 dB below -45 at 5 * 3 = 15.
  const Case cases[] = {
      {"diagonal below the threshold", none, -30, -30},
      {"at the threshold", none, -20, -20},
      {"1 dB per 4 above it", none, 0, -15},
      {"knee: the corner starts at -23", [](DynamicsSettings& s) { s.knee = 6; }, -23, -23},
      {"knee: half way", [](DynamicsSettings& s) { s.knee = 6; }, -20, -20.5625f},
      {"knee: ends at -17 on the line", [](DynamicsSettings& s) { s.knee = 6; }, -17, -19.25f},
      {"knee: above it the line", [](DynamicsSettings& s) { s.knee = 6; }, 0, -15},
      {"mix 0: the diagonal, no makeup", [](DynamicsSettings& s) { s.mix = 0; s.makeup = 6; }, -5, -5},
      {"mix 50", [](DynamicsSettings& s) { s.mix = 50; }, 0, 20 * std::log10(0.5f + 0.5f * std::pow(10.f, -0.75f))},
      {"makeup", [](DynamicsSettings& s) { s.makeup = 6; }, -40, -34},
      {"leveler off: the diagonal", [](DynamicsSettings& s) { s.levelerOff = true; s.makeup = 12; s.gateOn = true; }, -58, -58},
      {"upward: raise of (1 - 1/R) below", [](DynamicsSettings& s) { s.upward = true; }, -40, -25},
      {"upward: at most 18, fading from -50", [](DynamicsSettings& s) { s.upward = true; }, -60, -54},
      {"upward: gone at -65", [](DynamicsSettings& s) { s.upward = true; }, -70, -70},
      {"upward: the raise stops at the ceiling", [](DynamicsSettings& s) { s.upward = true; s.limitCeiling = -30; }, -40, -30},
      {"upward: makeup on top of the ceiling", [](DynamicsSettings& s) { s.upward = true; s.limitCeiling = -30; s.makeup = 3; }, -40, -27},
      {"upward: nothing above the threshold", [](DynamicsSettings& s) { s.upward = true; }, -10, -10},
      {"gate: 8 dB per dB below its threshold", [](DynamicsSettings& s) { s.gateOn = true; s.gateThreshold = -55; }, -58, -82},
      {"gate: at most 80 dB", [](DynamicsSettings& s) { s.gateOn = true; s.gateThreshold = -55; }, -70, -150},
      {"expander below -45", [](DynamicsSettings& s) { s.expandOn = true; s.expandRatio = 3; }, -50, -60},
      {"expander: nothing above -45", [](DynamicsSettings& s) { s.expandOn = true; s.expandRatio = 3; }, -40, -40},
      {"warmth 100 at full scale", [](DynamicsSettings& s) { s.threshold = 0; s.warmthOn = true; s.warmth = 100; }, 0, -9.5863f},
      {"limit: never above the ceiling", [](DynamicsSettings& s) { s.threshold = 0; s.makeup = 6; s.limitOn = true; s.limitCeiling = -1; }, -3, -1},
  };
  for (const Case& c : cases) {
    // A fresh baseline for each row, so a change made by one row can't reach the next.
    DynamicsSettings s = plain();
    c.change(s);
    EXPECT_NEAR(boostCurveGain(s, c.x), c.y, 1e-3) << c.name;
  }
}

TEST(BoostCurveTest, SettingsComeFromTheParametersAndThePlotClampsItsRange) {
  std::array<double, kParamCount> v{};
  // Every parameter starts at its default, since zero may lie outside a parameter's range.
  for (int p = 0; p < kParamCount; ++p) v[p] = kParamTable[p].defaultValue;
  v[kLevelerOn] = 0;
  v[kGateOn] = 1;
  v[kGateThreshold] = -40;
  v[kThreshold] = -12;
  DynamicsSettings s = boostCurveSettings(v.data());
  EXPECT_TRUE(s.levelerOff);
  EXPECT_TRUE(s.gateOn);
  EXPECT_EQ(s.gateThreshold, -40.f);
  EXPECT_EQ(s.threshold, -12.f);
  // With the leveler on, the gate at -40 would move the first two inputs and the threshold at -12
  // the third; exact equality shows that levelerOff bypasses both.
  for (float x : {-60.f, -41.f, -10.f}) EXPECT_EQ(boostCurveGain(s, x), x);
  v[kLevelerOn] = 1;
  s = boostCurveSettings(v.data());
  EXPECT_LT(boostCurveGain(s, -50.f), -60.f);  // the gate takes it below the plot

  // 60 dB across 636 units, so 10.6 units per dB.
  EXPECT_FLOAT_EQ(boostCurveX(-60), 904);
  EXPECT_FLOAT_EQ(boostCurveX(0), 1540);
  EXPECT_FLOAT_EQ(boostCurveY(-90), 444);  // drawn on the bottom edge
  EXPECT_FLOAT_EQ(boostCurveY(-60), 444);
  EXPECT_FLOAT_EQ(boostCurveY(3), 152);
}

}  // namespace
}  // namespace sorvex
