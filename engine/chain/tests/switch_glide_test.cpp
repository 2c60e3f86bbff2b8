// Every switch and every listen change glides: flipped while its stage works on a loud 1 kHz
// sine, the output steps no further from one sample to the next than the renders that hold
// either setting throughout, and carries no burst above 3 kHz beyond theirs. Both directions.
// Likewise for the controls that once jumped when turned from one end to the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/chain/tests/chain_fixture.h"
#include "engine/dsp/biquad.h"

namespace sorvex::test {
namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
// The switch comes 0.25 s after the chain's latency, when every stage works on the sine, at a
// block start where the sine is at 120 degrees.
size_t switchAt() {
  static const size_t at = [] {
    const size_t latency = static_cast<size_t>(preparedChain(kRate)->latencySamples());
    size_t k = latency + static_cast<size_t>(0.25 * kRate);
    k -= k % kBlock;
    while ((k % 48) != 16) k += kBlock;  // 1 kHz: 48 samples a cycle
    return k;
  }();
  return at;
}

// Every section on and working: the repairs at 50 %, the leveler compressing, the limiter's
// ceiling at -12 dB (the test turns the limiter off where it would hide a jump). The effects add
// their reflections only where an effects switch is what changes, so that elsewhere the output
// stays close to a sine and a click shows.
SettingsSnapshot working(bool effects) {
  SettingsSnapshot s = defaultSnapshot();
  for (int j = 0; j < kToggleCount; ++j) s.toggles[j] = true;
  setToggle(s, kUpwardOn, false);  // its own row turns it on
  for (int p : {kClearVoice, kDereverb, kDeess, kDeclip, kDehum, kDeclick, kWind, kDebreath,
                kDeplosive})
    s.values[p] = 50.0f;
  for (int p : {kFxReverb, kFxStereo, kFxDelay}) s.values[p] = effects ? 50.0f : 0.0f;
  s.values[kTimbre] = 0.5f;
  s.values[kEqLow] = 3.0f;
  s.values[kEqHigh] = -2.0f;
  s.values[kLimitCeiling] = -12.0f;
  return s;
}

// Renders the sine (1 kHz unless told) with `before` up to switchAt() and `after` from there on.
Stereo render(const SettingsSnapshot& before, const SettingsSnapshot& after, size_t length,
              double hz = 1000.0) {
  auto chain = preparedChain(kRate);
  Stereo in(length);
  for (size_t k = 0; k < length; ++k) {
    in.l[k] = 0.99 * std::sin(2.0 * M_PI * hz * static_cast<double>(k) / kRate);
    in.r[k] = in.l[k];
  }
  Stereo out(length);
  for (size_t start = 0; start < length; start += kBlock) {
    const int n = static_cast<int>(std::min<size_t>(kBlock, length - start));
    BlockContext context;
    context.moving = true;
    chain->process(in.l.data() + start, in.r.data() + start, out.l.data() + start,
                   out.r.data() + start, n, start < switchAt() ? before : after, context);
  }
  return out;
}

struct Measure {
  double step = 0.0;  // the largest sample-to-sample step, against the peak within 1 ms of it
  double high = 0.0;  // the largest 5 ms RMS above 3 kHz
};

// The step is taken against the local peak, so that a level that rises smoothly (a leveler
// that starts again from rest) is not taken for a click, while a jump of the gain is.
Measure measure(const std::vector<double>& y, size_t from, size_t to) {
  dsp::Biquad hp[4];
  for (dsp::Biquad& b : hp) b.setCoefficients(dsp::highPass(3000.0, kRate));
  Measure m;
  const size_t window = static_cast<size_t>(0.005 * kRate), near = 48;
  double sum = 0.0;
  std::vector<double> sq;
  for (size_t k = 0; k < to; ++k) {
    double h = y[k];
    for (dsp::Biquad& b : hp) h = b.process(h);
    if (k < from) continue;
    if (k > from && k + near < to) {
      double peak = 0.0;
      for (size_t j = k - near; j <= k + near; ++j) peak = std::max(peak, std::fabs(y[j]));
      m.step = std::max(m.step, std::fabs(y[k] - y[k - 1]) / (peak + 1e-3));
    }
    sq.push_back(h * h);
    sum += h * h;
    if (sq.size() > window) sum -= sq[sq.size() - 1 - window];
    if (sq.size() >= window) m.high = std::max(m.high, std::sqrt(std::max(0.0, sum) / window));
  }
  return m;
}

constexpr int kListenChange = -1, kBypassChange = -2, kFxListenChange = -3;
struct Change {
  const char* name;
  int toggle;  // a toggle flipped from the working setting, or one of the three kinds above
  int listen;  // the listen or effects-listen value set instead of off
};

class SwitchGlide : public ::testing::TestWithParam<Change> {};

TEST_P(SwitchGlide, NoStepOrBurstBeyondEitherSetting) {
  const Change c = GetParam();
  const bool effects = std::string(c.name).starts_with("fx_");
  SettingsSnapshot a = working(effects);
  // The limiter would hide a jump before it: it is off, except where it is what changes, and
  // then the leveler is off so that the limiter does all the work.
  setToggle(a, c.toggle == kLimitOn ? kLevelerOn : kLimitOn, false);
  SettingsSnapshot b = a;
  if (c.toggle >= 0) setToggle(b, c.toggle, !a.toggle(c.toggle));
  if (c.toggle == kListenChange) b.listenStage = c.listen;
  if (c.toggle == kFxListenChange) b.fxListen = c.listen;
  if (c.toggle == kBypassChange) b.bypass = true;
  const size_t length = switchAt() + static_cast<size_t>(0.15 * kRate);
  // From a little before the change to the end.
  const size_t from = switchAt() - static_cast<size_t>(0.05 * kRate);
  const Stereo holdA = render(a, a, length), holdB = render(b, b, length);
  const Measure ma = measure(holdA.l, from, length), mb = measure(holdB.l, from, length);
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "on the change" : "on the change back");
    const Stereo switched = forward ? render(a, b, length) : render(b, a, length);
    const Measure m = measure(switched.l, from, length);
    EXPECT_LE(m.step, 1.05 * std::max(ma.step, mb.step) + 0.01)
        << "held: " << ma.step << ", " << mb.step;
    EXPECT_LE(m.high, 1.5 * std::max(ma.high, mb.high) + 1e-3)
        << "held: " << ma.high << ", " << mb.high;
  }
}

// A control turned from one end of its range to the other in one block, as automation or a
// quick turn does; on a 150 Hz sine where a jump shows there and not at 1 kHz.
struct AmountChange {
  const char* name;
  int param;
  float from, to;
  double hz = 1000.0;
  int toggle = -1;  // a switch turned on with the change, where the amount alone shows nothing
};

class AmountGlide : public ::testing::TestWithParam<AmountChange> {};

TEST_P(AmountGlide, NoStepOrBurstBeyondEitherSetting) {
  const AmountChange c = GetParam();
  SettingsSnapshot a = working(std::string(c.name).starts_with("fx_"));
  setToggle(a, kLimitOn, false);
  SettingsSnapshot b = a;
  a.values[c.param] = c.from;
  b.values[c.param] = c.to;
  if (c.toggle >= 0) {
    setToggle(a, c.toggle, false);
    setToggle(b, c.toggle, true);
  }
  const size_t length = switchAt() + static_cast<size_t>(0.15 * kRate);
  const size_t from = switchAt() - static_cast<size_t>(0.05 * kRate);
  const Measure ma = measure(render(a, a, length, c.hz).l, from, length);
  const Measure mb = measure(render(b, b, length, c.hz).l, from, length);
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "turned up" : "turned back");
    const Stereo turned = forward ? render(a, b, length, c.hz) : render(b, a, length, c.hz);
    const Measure m = measure(turned.l, from, length);
    EXPECT_LE(m.step, 1.05 * std::max(ma.step, mb.step) + 0.01)
        << "held: " << ma.step << ", " << mb.step;
    EXPECT_LE(m.high, 1.5 * std::max(ma.high, mb.high) + 1e-3)
        << "held: " << ma.high << ", " << mb.high;
  }
}

const AmountChange kAmountChanges[] = {
    {"fx_time", kFxTime, 0.0f, 100.0f},
    {"mix", kMix, 0.0f, 100.0f},
    {"warmth", kWarmth, 0.0f, 100.0f},
    {"warmth_on_at_100", kWarmth, 100.0f, 100.0f, 1000.0, kWarmthOn},
    {"fx_center", kFxCenter, 0.0f, 100.0f},
    {"fx_width", kFxWidth, 0.0f, 100.0f, 150.0},
    {"fx_stereo_mix", kFxStereoMix, 0.0f, 100.0f, 150.0},
    {"fx_size", kFxSize, 0.0f, 100.0f, 150.0},
    {"fx_delay_tone", kFxDelayTone, 0.0f, 100.0f, 150.0},
    {"eq_high", kEqHigh, -12.0f, 12.0f},
    {"high_cut_hz", kHighCutHz, 1000.0f, 20000.0f},
};

INSTANTIATE_TEST_SUITE_P(Chain, AmountGlide, ::testing::ValuesIn(kAmountChanges),
                         [](const auto& info) { return std::string(info.param.name); });

const Change kChanges[] = {
    {"leveler_on", kLevelerOn, 0},
    {"shape_on", kShapeOn, 0},
    {"cleanup_on", kCleanupOn, 0},
    {"low_cut_on", kLowCutOn, 0},
    {"high_cut_on", kHighCutOn, 0},
    {"dehum_on", kDehumOn, 0},
    {"declick_on", kDeclickOn, 0},
    {"wind_on", kWindOn, 0},
    {"upward_on", kUpwardOn, 0},
    {"timbre_on", kTimbreOn, 0},
    {"shape_mix_on", kShapeMixOn, 0},
    {"debreath_on", kDebreathOn, 0},
    {"deplosive_on", kDeplosiveOn, 0},
    {"eq_low_on", kEqLowOn, 0},
    {"eq_mid_on", kEqMidOn, 0},
    {"eq_high_on", kEqHighOn, 0},
    {"gate_on", kGateOn, 0},
    {"expand_on", kExpandOn, 0},
    {"sidechain_on", kSidechainOn, 0},
    {"limit_on", kLimitOn, 0},
    {"warmth_on", kWarmthOn, 0},
    {"clear_voice_on", kClearVoiceOn, 0},
    {"dereverb_on", kDereverbOn, 0},
    {"deess_on", kDeessOn, 0},
    {"declip_on", kDeclipOn, 0},
    {"fx_on", kFxOn, 0},
    {"fx_reverb_on", kFxReverbOn, 0},
    {"fx_stereo_on", kFxStereoOn, 0},
    {"fx_delay_on", kFxDelayOn, 0},
    {"bypass", kBypassChange, 0},
    {"listen_dynamics", kListenChange, kListenDynamics},
    {"listen_tone", kListenChange, kListenTone},
    {"listen_timbre", kListenChange, kListenTimbre},
    {"listen_clear_voice", kListenChange, kListenClearVoice},
    {"listen_dereverb", kListenChange, kListenDereverb},
    {"listen_deess", kListenChange, kListenDeess},
    {"listen_declip", kListenChange, kListenDeclip},
    {"listen_eq_low", kListenChange, kListenEqLow},
    {"listen_eq_mid", kListenChange, kListenEqMid},
    {"listen_eq_high", kListenChange, kListenEqHigh},
    {"listen_low_cut", kListenChange, kListenLowCut},
    {"listen_high_cut", kListenChange, kListenHighCut},
    {"listen_shape_mix", kListenChange, kListenShapeMix},
    {"listen_dehum", kListenChange, kListenDehum},
    {"listen_declick", kListenChange, kListenDeclick},
    {"listen_wind", kListenChange, kListenWind},
    {"listen_debreath", kListenChange, kListenDebreath},
    {"listen_deplosive", kListenChange, kListenDeplosive},
    {"listen_demusic", kListenChange, kListenDemusic},
    {"fx_listen_reverb", kFxListenChange, kFxListenReverb},
    {"fx_listen_stereo", kFxListenChange, kFxListenStereo},
    {"fx_listen_delay", kFxListenChange, kFxListenDelay},
};

INSTANTIATE_TEST_SUITE_P(Chain, SwitchGlide, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvex::test
