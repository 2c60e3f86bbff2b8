/*
 * Holds the constant parameter rows and two stateless helpers: one snaps a number to a step grid,
 * the other turns a text id into a row index. Two constexpr builders fill the rows, so continuous
 * and switch parameters share one struct and differ in range, step and flag. The rounding helper
 * does not look at the table; its caller passes the step.
 */
#include "params/param_table.h"

#include <cmath>
#include <cstring>

namespace sorvex {

namespace {
constexpr ParamSpec cont(const char* id, const char* label, double def, double lo, double hi,
                         double step) {
  return {id, label, def, lo, hi, step, false};
}
constexpr ParamSpec toggle(const char* id, const char* label, double def) {
  // With range 0 to 1 and step 1 the grid has two values, and roundToStep takes 0.5 to 1.
  return {id, label, def, 0.0, 1.0, 1.0, true};
}
}  // namespace

// Row order must match the Param enum, since code indexes by position. One row too few would still
// compile and leave a last row with a null id, which findParam would hand to strcmp. Labels repeat
// ("Mix", "FX Tone"), so ids are the keys.
const std::array<ParamSpec, kParamCount> kParamTable = {{
    cont("boost", "Boost", 0, 0, 100, 0.1),
    cont("clear_voice", "Duvav Ezeve", 0, 0, 100, 0.1),
    cont("tone", "Tone", 0, -100, 100, 0.1),
    cont("timbre", "Timbre", 0, -1, 1, 0.01),
    cont("dereverb", "De-reverb", 0, 0, 100, 0.1),
    cont("deess", "De-ess", 0, 0, 100, 0.1),
    cont("declip", "De-clip", 0, 0, 100, 0.1),
    cont("threshold", "Threshold", -6, -60, 0, 0.1),
    cont("ratio", "Ratio", 6, 1, 20, 0.1),
    cont("attack", "Attack", 8, 0.1, 200, 0.1),
    cont("release", "Release", 180, 10, 1500, 1),
    cont("makeup", "Gain", 0, -12, 42, 0.1),
    cont("mix", "Mix", 100, 0, 100, 0.1),
    cont("knee", "Knee", 6, 0, 24, 0.1),
    cont("hold", "Hold", 0, 0, 500, 1),
    cont("gate_threshold", "Gate threshold", -55, -90, -10, 1),
    cont("expand_ratio", "Expand ratio", 2, 1, 8, 0.1),
    cont("sidechain_hz", "Sidechain frequency", 100, 20, 500, 1),
    cont("limit_ceiling", "Limit ceiling", 0, -12, 0, 1),
    cont("warmth", "Warmth amount", 15, 0, 100, 1),
    cont("low_cut_hz", "Low Cut", 80, 20, 500, 1),
    cont("high_cut_hz", "High Cut", 12000, 1000, 20000, 1),
    cont("shape_mix", "Mix", 100, 0, 100, 0.1),
    cont("eq_low", "Low", 0, -12, 12, 0.1),
    cont("eq_mid", "Mid", 0, -12, 12, 0.1),
    cont("eq_high", "High", 0, -12, 12, 0.1),
    cont("dehum", "De-hum", 0, 0, 100, 0.1),
    cont("declick", "De-click", 0, 0, 100, 0.1),
    cont("wind", "Wind", 0, 0, 100, 0.1),
    cont("debreath", "De-breath", 0, 0, 100, 0.1),
    cont("deplosive", "De-plosive", 0, 0, 100, 0.1),
    cont("fx_reverb", "FX Reverb", 0, 0, 100, 0.1),
    cont("fx_stereo", "FX Stereo", 0, 0, 100, 0.1),
    cont("fx_delay", "FX Delay", 0, 0, 100, 0.1),
    cont("fx_decay", "FX Decay", 45, 0, 100, 0.1),
    cont("fx_size", "FX Size", 25, 0, 100, 0.1),
    cont("fx_reverb_tone", "FX Tone", 55, 0, 100, 0.1),
    cont("fx_width", "FX Width", 100, 0, 100, 0.1),
    cont("fx_center", "FX Center", 100, 0, 100, 0.1),
    cont("fx_stereo_mix", "FX Mix", 100, 0, 100, 0.1),
    cont("fx_time", "FX Time", 22, 0, 100, 0.1),
    cont("fx_feedback", "FX Feedback", 25, 0, 100, 0.1),
    cont("fx_delay_tone", "FX Tone", 50, 0, 100, 0.1),
    toggle("leveler_on", "leveler on", 0),
    toggle("shape_on", "shape on", 0),
    toggle("cleanup_on", "cleanup on", 0),
    toggle("auto_gain", "Link Gain", 1),
    toggle("punch", "punch", 0),
    toggle("low_cut_on", "low cut on", 0),
    toggle("high_cut_on", "high cut on", 0),
    toggle("dehum_on", "dehum on", 0),
    toggle("declick_on", "declick on", 0),
    toggle("wind_on", "wind on", 0),
    toggle("upward_on", "upward on", 0),
    toggle("timbre_on", "timbre on", 1),
    toggle("shape_mix_on", "shape mix on", 1),
    toggle("debreath_on", "debreath on", 0),
    toggle("deplosive_on", "deplosive on", 0),
    toggle("scoop_on", "scoop on", 0),
    toggle("eq_low_on", "eq low on", 1),
    toggle("eq_mid_on", "eq mid on", 1),
    toggle("eq_high_on", "eq high on", 1),
    toggle("gate_on", "gate on", 0),
    toggle("expand_on", "expand on", 0),
    toggle("sidechain_on", "sidechain on", 0),
    toggle("limit_on", "limit on", 1),
    toggle("warmth_on", "warmth on", 0),
    toggle("clear_voice_on", "duvav ezeve on", 0),
    toggle("dereverb_on", "dereverb on", 0),
    toggle("deess_on", "deess on", 0),
    toggle("declip_on", "declip on", 0),
    toggle("fx_on", "fx on", 0),
    toggle("fx_reverb_on", "fx reverb on", 0),
    toggle("fx_stereo_on", "fx stereo on", 0),
    toggle("fx_delay_on", "fx delay on", 0),
    toggle("bypass", "Bypass", 0),
    cont("demusic", "De-music", 0, 0, 100, 0.1),
}};

// Does not clamp: the result can lie outside a parameter's range if the input does.
double roundToStep(double v, double step) noexcept {
  // Written as a negation so that a NaN step also returns v unchanged.
  if (!(step > 0.0)) return v;
  const double q = v / step;
  // 0.15 / 0.1 comes out just below 1.5; the nudge lifts it over, giving n = 2 and the result 0.2.
  // copysign mirrors this for negatives: -0.15 gives -0.2.
  const double n = std::round(q + std::copysign(1e-9, q));
  // A division by k rounds once, where n * step would round step's own error in too.
  const double k = std::round(1.0 / step);
  // Step 0.01 gives k = 100 and passes. Step 0.3 gives k = 3, but 3 * 0.3 is 0.9, so it takes the
  // product, as whole steps do.
  const bool decimal = k > 1.0 && std::fabs(k * step - 1.0) < 1e-12;
  // For n = 3 and step 0.1, 3 / 10 is 0.3 while 3 * 0.1 is 0.30000000000000004. Adding 0.0 turns
  // -0 into +0, as for -0.04 at step 0.1.
  return (decimal ? n / k : n * step) + 0.0;
}

// Linear, case-sensitive scan; id must not be null. Check for -1 before using the result as an
// index.
int findParam(const char* id) {
  for (int i = 0; i < kParamCount; ++i)
    if (std::strcmp(kParamTable[i].id, id) == 0) return i;
  return -1;
}

}  // namespace sorvex
