#pragma once
// The six time-domain repair stages of the chain, in chain order: de-click, de-breath,
// de-plosive, de-hum, de-ess and de-clip. Each is called on the audio thread with the working
// pair in place, one sample or a run of samples in arrays at a time (the same bits either way),
// and its control record (enable flag, amount 0..1, listen flag; stage_control.h). Only the effect of a stage fades in and out; with the listen flag
// set a stage outputs the part it removed: its input, delayed as it delays it, minus its output.
//
// A disabled stage whose effect has faded out exactly (mix or weights at 0, gain at 1, filter
// memories empty) rests: its output is then its input, delayed as before, bit for bit, and it
// skips every computation that output does not need - the repairs, detectors and filters. The
// delay lines of de-click and de-clip keep moving, and so do the counts and oscillator phases
// of the others. Switched on again, a stage whose detectors rested starts them from the state
// prepare leaves (those counts and phases aside), so it behaves as after silence, and fades in
// from there; a stage that kept all its state (de-click, de-clip) simply goes on. De-ess rests
// only while its gain is exactly 1: once it has cut, the single-precision glide of the gain
// back to 1 stalls just below it, and the slightly lowered shelf goes on being applied.
//
// De-click delays the working pair and the reference pair by 32 samples at every rate, de-clip
// by its look-ahead (64 at 48 kHz), enabled or not. All state is fixed-size and lives in the
// object: prepare sets it up, process allocates, locks and waits for nothing. A value that is
// not finite, coming in or arising inside, resets the stage, which goes on from silence: its
// output is always finite and follows the input again after its latency.

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "engine/dsp/finite.h"
#include "engine/dsp/frame_delay.h"
#include "engine/stages/stage_control.h"
#include "engine/stages/stage_probe.h"

namespace sorvex {

namespace repair_detail {

// Whether all the values are finite.
inline bool allFinite(float a, float b) { return std::isfinite(a) && std::isfinite(b); }
inline bool allFinite(float a, float b, float c, float d) {
  return allFinite(a, b) && allFinite(c, d);
}

// The output of a resting stage whose effect has faded to exactly nothing, from its delayed
// input (dL, dR): that input plus a zero (the sum the full path forms with a zero weight, which
// turns -0 into +0), or while listening the input minus that, which is silence.
inline void passDelayed(float& L, float& R, float dL, float dR, bool listen) {
  const float outL = dL + 0.0f, outR = dR + 0.0f;
  L = listen ? dL - outL : outL;
  R = listen ? dR - outR : outR;
}

inline bool allFinite(const float* a, const float* b, int n) {
  return dsp::allFinitePairs(a, b, n);
}

// passDelayed of each sample with itself as its delayed input.
inline void passBlock(float* L, float* R, int n, bool listen) {
  for (int k = 0; k < n; ++k) passDelayed(L[k], R[k], L[k], R[k], listen);
}

}  // namespace repair_detail

// What every repair stage's process does: a disabled stage that may rest, handed only finite
// values, takes its resting path (Stage::rest); any other sample takes the full path
// (Stage::processActive). A stage with kRestsAtOnce drops its effect in the sample it is
// disabled, so it may rest at once; the others only once their full path has found the effect
// faded out exactly and set resting_. A stage with kDelaysReference carries the reference pair
// through its delay and takes it in process.
template <class Stage>
class RepairStage : public StageCommon {
 public:
  // Templates, so that each constraint is read when process is called, once Stage is complete.
  template <class S = Stage>
  void process(float& L, float& R, const StageControl& c)
    requires(!S::kDelaysReference)
  {
    probe_.record(c.enabled, c.amount, c.listen);
    if (mayRest(c) && repair_detail::allFinite(L, R)) {
      stage().rest(L, R, c.listen);
    } else {
      stage().processActive(L, R, c);
    }
  }
  template <class S = Stage>
  void process(float& L, float& R, float& refL, float& refR, const StageControl& c)
    requires(S::kDelaysReference)
  {
    probe_.record(c.enabled, c.amount, c.listen);
    if (mayRest(c) && repair_detail::allFinite(L, R, refL, refR)) {
      stage().rest(L, R, refL, refR, c.listen);
    } else {
      stage().processActive(L, R, refL, refR, c);
    }
  }
  // n samples in arrays: the same as n calls of the one-sample form, in order. A stage that may
  // rest and is handed only finite values rests over the whole run at once (Stage::restBlock:
  // resting never ends a rest, so every sample of the run would rest); any other run goes
  // sample by sample.
  // A stage with an array form of its full path (Stage::activeBlock) takes it for a finite run
  // that may not rest; it returns how many samples it took (at least one), stopping after a
  // sample that lets the stage rest, and the rest of the run goes on from there.
  template <class S = Stage>
  void process(float* L, float* R, int n, const StageControl& c)
    requires(!S::kDelaysReference)
  {
    if (n <= 0) return;
    const bool finite = repair_detail::allFinite(L, R, n);
    if (mayRest(c) && finite) {
      recordRun(c, n);
      stage().restBlock(L, R, n, c.listen);
      return;
    }
    if constexpr (requires { stage().activeBlock(L, R, n, c); }) {
      if (finite) {
        const int taken = stage().activeBlock(L, R, n, c);
        recordRun(c, taken);
        process(L + taken, R + taken, n - taken, c);
        return;
      }
    }
    for (int k = 0; k < n; ++k) process(L[k], R[k], c);
  }
  template <class S = Stage>
  void process(float* L, float* R, float* refL, float* refR, int n, const StageControl& c)
    requires(S::kDelaysReference)
  {
    if (n <= 0) return;
    const bool finite =
        repair_detail::allFinite(L, R, n) && repair_detail::allFinite(refL, refR, n);
    if (mayRest(c) && finite) {
      recordRun(c, n);
      stage().restBlock(L, R, refL, refR, n, c.listen);
      return;
    }
    if constexpr (requires { stage().activeBlock(L, R, refL, refR, n, c); }) {
      if (finite) {
        const int taken = stage().activeBlock(L, R, refL, refR, n, c);
        recordRun(c, taken);
        process(L + taken, R + taken, refL + taken, refR + taken, n - taken, c);
        return;
      }
    }
    for (int k = 0; k < n; ++k) process(L[k], R[k], refL[k], refR[k], c);
  }
  // Whether the last sample took the resting path (see above).
  bool resting() const { return resting_; }

 protected:
  bool resting_ = false;

 private:
  bool mayRest(const StageControl& c) const {
    return !c.enabled && (Stage::kRestsAtOnce || resting_);
  }
  void recordRun(const StageControl& c, int n) {
    for (int k = 0; k < n; ++k) probe_.record(c.enabled, c.amount, c.listen);
  }
  Stage& stage() { return static_cast<Stage&>(*this); }
};

// Replaces short outliers (up to 8 samples) by a straight line between the good samples on
// either side, judged against the median of the 17 samples around each one.
class DeclickStage : public RepairStage<DeclickStage> {
 public:
  static constexpr int kLatency = 32;
  static constexpr bool kRestsAtOnce = false;
  static constexpr bool kDelaysReference = true;

  void prepare(double sampleRate);
  void reset();
  int latency() const { return kLatency; }

  // The median (the 9th smallest) of 17 finite values, by a fixed network of compare-exchanges:
  // no branches, and the value is one of the inputs, the same as a partial sort picks (a zero may
  // come back with the other sign, which the repair cannot tell since it takes magnitudes).
  static float medianOf17(std::array<float, 17> v);
  // The two channels' window medians at once, in lanes of one vector: each the medianOf17 of its
  // window, to the bit.
  static void medianOf17Pair(const std::array<float, 17>& l, const std::array<float, 17>& r,
                             float& medianL, float& medianR);

 private:
  friend class RepairStage<DeclickStage>;
  static constexpr int kRing = 256;
  void processActive(float& L, float& R, float& refL, float& refR, const StageControl& c);
  // The full path over a finite run that may not rest, the mix in a register (processActive is
  // its one-sample case); it stops after a sample that lets the stage rest (see RepairStage).
  int activeBlock(float* L, float* R, float* refL, float* refR, int n, const StageControl& c);
  // The resting sample: through the delay line only.
  void rest(float& L, float& R, float& refL, float& refR, bool listen) {
    const uint64_t n = counter_;
    ring_[n % kRing] = {L, R, refL, refR};
    counter_ = n + 1;
    dsp::ChainFrame d{};
    if (n >= static_cast<uint64_t>(kLatency)) d = ring_[(n - kLatency) % kRing];
    repair_detail::passDelayed(L, R, d.l, d.r, listen);
    refL = d.refL;
    refR = d.refR;
  }
  void restBlock(float* L, float* R, float* refL, float* refR, int n, bool listen) {
    for (int k = 0; k < n; ++k) rest(L[k], R[k], refL[k], refR[k], listen);
  }
  // Both channels' repaired sample a: the delayed sample, or the run it sits in bridged.
  void repairPair(int64_t a, float& l, float& r);
  // The window medians of both channels for samples a and a + 1 (a > 7) in the four lanes of
  // one pass: left and right of a, then of a + 1. The ring keeps those 18 samples for the
  // next 200 or so, so a + 1's pair is kept for the next sample's repair.
  void windowMedians(int64_t a);
  // One channel's 17 samples around a (a > 7).
  std::array<float, 17> window(int64_t a, bool right) const;
  // The repair of the middle of one channel's window w, given the window's median.
  static float repairAround(const std::array<float, 17>& w, float median);

  std::array<dsp::ChainFrame, kRing> ring_{};
  uint64_t counter_ = 0;
  float mix_ = 0.0f;
  float mixCoefficient_ = 0.0f;
  // The medians windowMedians found: those of medianFor_ and of medianFor_ + 1 (-1: none).
  int64_t medianFor_ = -1;
  std::array<float, 4> medians_{};
};

// Turns breaths between words down by 12 dB: a 16 kHz envelope history is analysed every
// 10 ms for noise-like, aperiodic, quiet sound while a voice level is known.
class DebreathStage : public RepairStage<DebreathStage> {
 public:
  static constexpr bool kRestsAtOnce = true;
  static constexpr bool kDelaysReference = false;

  void prepare(double sampleRate);
  void reset();
  int latency() const { return 0; }

  // Gain that the analysis currently asks for: 1, or -12 dB while a breath holds.
  float targetGain() const { return targetGain_; }

  static constexpr int kHistory = 512;
  // The lags of the periodicity measure, every second one.
  static constexpr int kFirstLag = 32, kLastLag = 220;
  // The periodicity measure: the largest normalised autocorrelation of v over the lags, each
  // lag's sum of v[k] v[k + lag] taken in the order k = 0, 1, ..; prefix[i] is the sum of
  // v[k]^2 over k < i.
  static double correlationPeak(const std::array<double, kHistory>& v,
                                const std::array<double, kHistory + 1>& prefix);

 private:
  friend class RepairStage<DebreathStage>;
  void processActive(float& L, float& R, const StageControl& c);
  // The full path over a finite run of an enabled stage, the filters, counts and gain in
  // registers (processActive's case for one sample); it takes the whole run.
  int activeBlock(float* L, float* R, int n, const StageControl& c);
  // Disabled, the gain is 1 at once and the pair passes unchanged, so the detector rests; only
  // its decimation and analysis counts move on.
  void rest(float& L, float& R, bool listen) {
    hold_ = 0;
    gain_ = targetGain_ = 1.0f;
    resting_ = true;
    if (++decimationCount_ >= decimation_) {
      decimationCount_ = 0;
      write_ = (write_ + 1) % kHistory;
      if (++sinceAnalysis_ >= 160) sinceAnalysis_ = 0;
    }
    if (listen) L = R = 0.0f;  // the input minus itself
  }
  void restBlock(float* L, float* R, int n, bool listen) {
    hold_ = 0;
    gain_ = targetGain_ = 1.0f;
    resting_ = true;
    int32_t count = decimationCount_, write = write_, since = sinceAnalysis_;
    for (int k = 0; k < n; ++k) {
      if (++count >= decimation_) {
        count = 0;
        write = (write + 1) % kHistory;
        if (++since >= 160) since = 0;
      }
    }
    decimationCount_ = count;
    write_ = write;
    sinceAnalysis_ = since;
    if (listen) {
      for (int k = 0; k < n; ++k) L[k] = R[k] = 0.0f;
    }
  }
  void analyse();
  // Back to rest from resting: everything but the decimation and analysis counts.
  void wake();

  std::array<float, kHistory> history_{};
  int32_t write_ = 0;
  int32_t sinceAnalysis_ = 0;
  int32_t hold_ = 0;
  int32_t decimation_ = 1;
  int32_t decimationCount_ = 0;
  float s1_ = 0.0f, s2_ = 0.0f, lowpass_ = 0.0f;
  float gain_ = 1.0f, targetGain_ = 1.0f;
  float voiceLevel_ = 0.0f;
  float falling_ = 0.0f, rising_ = 0.0f;
};

// Takes the band below 180 Hz out of plosive bursts: a fast low-band envelope far above its
// slow average, rising well more than the power above 400 Hz, holds a reduction for 100 ms.
class DeplosiveStage : public RepairStage<DeplosiveStage> {
 public:
  static constexpr bool kRestsAtOnce = true;
  static constexpr bool kDelaysReference = false;

  void prepare(double sampleRate);
  void reset();
  int latency() const { return 0; }

 private:
  friend class RepairStage<DeplosiveStage>;
  void processActive(float& L, float& R, const StageControl& c);
  // The full path over a finite run of an enabled stage, its state in registers
  // (processActive's case for one sample); it takes the whole run.
  int activeBlock(float* L, float* R, int n, const StageControl& c);
  // Disabled, the reduction is 0 at once and the pair passes unchanged: the detector rests.
  void rest(float& L, float& R, bool listen) {
    reduction_ = 0.0f;
    resting_ = true;
    if (listen) L = R = 0.0f;  // the input minus itself
  }
  void restBlock(float* L, float* R, int n, bool listen) {
    reduction_ = 0.0f;
    resting_ = true;
    if (listen) {
      for (int k = 0; k < n; ++k) L[k] = R[k] = 0.0f;
    }
  }

  // The band whose rise tells a voiced onset from a pop: above this, and how much more the low
  // band must rise than it.
  static constexpr double kAboveHz = 400.0;
  static constexpr float kRiseRatio = 4.0f;

  float lpL_ = 0.0f, lpR_ = 0.0f, lowpass_ = 0.0f;
  float aboveLpL_ = 0.0f, aboveLpR_ = 0.0f, aboveLowpass_ = 0.0f;
  float aboveFast_ = 0.0f, aboveSlow_ = 0.0f;
  float fast_ = 0.0f, fastCoefficient_ = 0.0f;
  float slow_ = 0.0f, slowCoefficient_ = 0.0f;
  float reduction_ = 0.0f, reductionCoefficient_ = 0.0f, attackCoefficient_ = 0.0f;
  int32_t hold_ = 0, holdLength_ = 0;
};

// Notches out 50 or 60 Hz mains hum and its harmonics 2 to 4 when the fundamental carries
// more than 12 % of the input energy of a 200 ms window; the stronger mains wins.
class DehumStage : public RepairStage<DehumStage> {
 public:
  static constexpr bool kRestsAtOnce = false;
  static constexpr bool kDelaysReference = false;

  void prepare(double sampleRate);
  void reset();
  int latency() const { return 0; }

  // Detection of the 50 Hz (bank 0) and 60 Hz (bank 1) hum at the last decision, 0 or 1.
  float detection(int bank) const { return banks_[bank].detection; }

 private:
  // Both channels side by side (left, right) in the lanes of one SSE2 vector.
  typedef double ChannelPair __attribute__((vector_size(16)));
  // One notch of a bank for both channels: the same coefficients in both lanes, each lane's own
  // state; each lane runs exactly the scalar transposed direct form II.
  struct Notch {
    ChannelPair b0{1.0, 1.0}, b1{}, b2{}, a1{}, a2{};
    ChannelPair s1{}, s2{};
    // One step with the memories (s1, s2) held elsewhere, in registers over a run.
    ChannelPair run(ChannelPair x, ChannelPair& m1, ChannelPair& m2) const {
      const ChannelPair y = b0 * x + m1;
      m1 = b1 * x - a1 * y + m2;
      m2 = b2 * x - a2 * y;
      return y;
    }
  };
  friend class RepairStage<DehumStage>;
  static constexpr double kTwoPi = 2.0 * std::numbers::pi;
  void processActive(float& L, float& R, const StageControl& c);
  // The full path over a finite run that may not rest (processActive is its one-sample case);
  // it stops after a sample that lets the stage rest (see RepairStage).
  int activeBlock(float* L, float* R, int n, const StageControl& c);
  // The part of such a run that lies within the current decision window (n at most the
  // window's samples left), the notches, sums and oscillators in registers; the window is
  // decided after its last sample. It returns how many samples it took: n, or fewer after a
  // sample that lets the stage rest or that started it over.
  int windowRun(float* L, float* R, int n, bool enabled, float amount, bool listen);
  struct WindowState;
  // The resting sample: only the oscillators and the window count move on.
  void rest(float& L, float& R, bool listen) {
    for (Bank& bank : banks_) {
      bank.phase += bank.phaseStep;
      if (bank.phase >= kTwoPi) bank.phase -= kTwoPi;
    }
    if (++counter_ >= window_) counter_ = 0;
    repair_detail::passDelayed(L, R, L, R, listen);
  }
  // The same over n samples, the phases and the count held in registers.
  void restBlock(float* L, float* R, int n, bool listen) {
    double phase0 = banks_[0].phase, phase1 = banks_[1].phase;
    const double step0 = banks_[0].phaseStep, step1 = banks_[1].phaseStep;
    int32_t counter = counter_;
    for (int k = 0; k < n; ++k) {
      phase0 += step0;
      if (phase0 >= kTwoPi) phase0 -= kTwoPi;
      phase1 += step1;
      if (phase1 >= kTwoPi) phase1 -= kTwoPi;
      if (++counter >= window_) counter = 0;
    }
    banks_[0].phase = phase0;
    banks_[1].phase = phase1;
    counter_ = counter;
    repair_detail::passBlock(L, R, n, listen);
  }
  struct Bank {
    double mains = 50.0;
    std::array<Notch, 4> notch{};  // harmonics 1..4 in series
    double phase = 0.0, phaseStep = 0.0;
    // (cos, sin) of the phase, turned by the step's rotor each sample and taken afresh from
    // the phase at the start of each window, so that its drift stays near 1e-12.
    double cosine = 1.0, sine = 0.0, stepCosine = 1.0, stepSine = 0.0;
    std::array<double, 2> inPhase{}, quadrature{};
    float weight = 0.0f;
    float detection = 0.0f;
  };
  void decide();
  // Back to rest from resting: everything but the oscillator phases and the window count.
  void wake();
  // Whether the next sample takes the oscillators' (cos, sin) afresh from the phase (after a
  // wake) rather than one rotor step on; so does the first sample of every window.
  bool seedOscillators_ = true;

  std::array<Bank, 2> banks_{};
  int32_t window_ = 1;
  int32_t counter_ = 0;
  double energy_ = 0.0;
  float weightCoefficient_ = 0.0f;
};

// A high shelf above 5.5 kHz that a 4-12 kHz detector turns down, never by more than
// 18 dB x amount, and only as far as that band dominates the whole signal (sibilants, not the
// formants of voiced sounds leaking in); the shelf is redesigned every 32 samples.
class DeessStage : public RepairStage<DeessStage> {
 public:
  static constexpr bool kRestsAtOnce = false;
  static constexpr bool kDelaysReference = false;

  void prepare(double sampleRate);
  void reset();
  int latency() const { return 0; }

  // The shelf's current top gain (linear).
  float gain() const { return gain_; }

 private:
  friend class RepairStage<DeessStage>;
  void processActive(float& L, float& R, const StageControl& c);
  // The full path over a finite run that may not rest, the detector's state in registers
  // (processActive is its one-sample case); it stops after a sample that lets the stage rest
  // (see RepairStage).
  int activeBlock(float* L, float* R, int n, const StageControl& c);
  // The resting sample: the shelf stays flat and empty and its redesigns would keep it so, so
  // only the count moves on.
  void rest(float& L, float& R, bool listen) {
    if (updateCounter_ >= 31) {
      updateCounter_ = 0;
    } else {
      ++updateCounter_;
    }
    repair_detail::passDelayed(L, R, L, R, listen);
  }
  void restBlock(float* L, float* R, int n, bool listen) {
    int32_t counter = updateCounter_;
    for (int k = 0; k < n; ++k) counter = counter >= 31 ? 0 : counter + 1;
    updateCounter_ = counter;
    repair_detail::passBlock(L, R, n, listen);
  }
  void design();
  // Back to rest from resting: the detector (the shelf rests flat and empty already).
  void wake();

  double b0_ = 1.0, b1_ = 0.0, b2_ = 0.0, a1_ = 0.0, a2_ = 0.0;
  std::array<double, 2> s1_{}, s2_{};
  // The shelf corner's cosine and alpha (set by prepare), and the gain of the design in use.
  double cosOmega_ = 1.0, alpha_ = 0.0;
  float designedGain_ = -1.0f;
  int32_t updateCounter_ = 0;
  // 0..1 from the band's envelope against the whole signal's.
  static float sibilance(float band, float whole);
  std::array<float, 2> low4_{}, band_{};
  float envelope_ = 0.0f, wholeEnvelope_ = 0.0f, gain_ = 1.0f;
  float k4_ = 0.0f, k12_ = 0.0f, attack_ = 0.0f, release_ = 0.0f;
  // The threshold and the floor of the target gain for the strength they were computed for.
  float strength_ = -1.0f, threshold_ = 1.0f, floor_ = 1.0f;
};

// Rebuilds the tops of clipped plateaus (3 to D2 - 1 equal samples, entered rising and left
// falling) with a half-sine arc. Looks D1 samples ahead.
class DeclipStage : public RepairStage<DeclipStage> {
 public:
  static constexpr bool kRestsAtOnce = false;
  static constexpr bool kDelaysReference = true;

  // D1 = clamp(round(64 fs / 48000), 32, 256) and D2 = clamp(round(48 fs / 48000), 24, 192).
  static int lookAheadFor(double sampleRate);
  static int longestPlateauFor(double sampleRate);

  void prepare(double sampleRate);
  void reset();
  // Samples by which the stage delays both pairs: its look-ahead D1.
  int latency() const { return lookAhead_; }

 private:
  friend class RepairStage<DeclipStage>;
  static constexpr int kRing = 1024;
  void processActive(float& L, float& R, float& refL, float& refR, const StageControl& c);
  // The full path over a finite run that may not rest, the mix in a register (processActive is
  // its one-sample case); it stops after a sample that lets the stage rest (see RepairStage).
  int activeBlock(float* L, float* R, float* refL, float* refR, int n, const StageControl& c);
  // The resting sample: through the delay lines only.
  void rest(float& L, float& R, float& refL, float& refR, bool listen) {
    const uint64_t n = counter_;
    pairs_[n % kRing] = {L, R};
    refs_[n % kRing] = {refL, refR};
    counter_ = n + 1;
    std::array<float, 2> d{}, ref{};
    if (n >= static_cast<uint64_t>(lookAhead_)) {
      d = pairs_[(n - static_cast<uint64_t>(lookAhead_)) % kRing];
      ref = refs_[(n - static_cast<uint64_t>(lookAhead_)) % kRing];
    }
    repair_detail::passDelayed(L, R, d[0], d[1], listen);
    refL = ref[0];
    refR = ref[1];
  }
  void restBlock(float* L, float* R, float* refL, float* refR, int n, bool listen) {
    for (int k = 0; k < n; ++k) rest(L[k], R[k], refL[k], refR[k], listen);
  }
  float repairSample(int channel, int64_t a, float threshold) const;
  float at(int channel, int64_t index) const;

  int32_t lookAhead_ = 64;
  int32_t longestPlateau_ = 48;
  std::array<std::array<float, 2>, kRing> pairs_{};
  std::array<std::array<float, 2>, kRing> refs_{};
  uint64_t counter_ = 0;
  float mix_ = 0.0f;
  float mixCoefficient_ = 0.0f;
};

}  // namespace sorvex
