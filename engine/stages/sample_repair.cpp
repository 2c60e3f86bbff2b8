#include "engine/stages/sample_repair.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/dsp/smoothing.h"

namespace sorvex {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

bool finite(float a, float b) { return std::isfinite(a) && std::isfinite(b); }

// A value that is not finite never enters a stage: the stage starts over and takes silence.
template <typename Stage>
void clearNonFinite(Stage& stage, float& L, float& R) {
  if (finite(L, R)) return;
  stage.reset();
  L = R = 0.0f;
}

template <typename Stage>
void clearNonFinite(Stage& stage, float& L, float& R, float& refL, float& refR) {
  // A bad reference sample also resets the stage, because audio and reference share its ring and
  // have to stay aligned.
  if (finite(L, R) && finite(refL, refR)) return;
  stage.reset();
  L = R = refL = refR = 0.0f;
}

// The one-pole low-pass coefficient of cutoff hz at fs.
float lowpassCoefficient(double hz, double fs) {
  // 180 Hz at 48000 Hz gives 1 - exp(-0.02356), about 0.0233: the share of the remaining distance
  // covered per sample.
  return static_cast<float>(1.0 - std::exp(-kTwoPi * hz / fs));
}

}  // namespace

// ---- De-click ----

namespace {

// std::min and std::max written out, so that they also take lanes of a vector (one comparison
// and one select per lane, as the scalar forms do).
template <typename T>
T lower(T a, T b) {
  return b < a ? b : a;
}
template <typename T>
T upper(T a, T b) {
  return a < b ? b : a;
}

template <typename T>
void compareExchange(T& a, T& b) {
  const T lo = lower(a, b);
  b = upper(a, b);
  a = lo;
}

// Batcher's merge exchange for 17 inputs, kept to the comparators that lead to the middle output.
template <typename T>
T medianNetwork(std::array<T, 17> v) {
  compareExchange(v[0], v[16]);
  compareExchange(v[0], v[8]);
  compareExchange(v[1], v[9]);
  compareExchange(v[2], v[10]);
  compareExchange(v[3], v[11]);
  compareExchange(v[4], v[12]);
  compareExchange(v[5], v[13]);
  compareExchange(v[6], v[14]);
  compareExchange(v[7], v[15]);
  compareExchange(v[8], v[16]);
  compareExchange(v[0], v[4]);
  compareExchange(v[1], v[5]);
  compareExchange(v[2], v[6]);
  compareExchange(v[3], v[7]);
  compareExchange(v[8], v[12]);
  compareExchange(v[9], v[13]);
  compareExchange(v[10], v[14]);
  compareExchange(v[11], v[15]);
  compareExchange(v[4], v[16]);
  compareExchange(v[4], v[8]);
  compareExchange(v[5], v[9]);
  compareExchange(v[6], v[10]);
  compareExchange(v[7], v[11]);
  compareExchange(v[12], v[16]);
  compareExchange(v[0], v[2]);
  compareExchange(v[1], v[3]);
  compareExchange(v[4], v[6]);
  compareExchange(v[5], v[7]);
  compareExchange(v[8], v[10]);
  compareExchange(v[9], v[11]);
  compareExchange(v[12], v[14]);
  compareExchange(v[13], v[15]);
  compareExchange(v[2], v[16]);
  compareExchange(v[2], v[8]);
  compareExchange(v[3], v[9]);
  compareExchange(v[6], v[12]);
  compareExchange(v[7], v[13]);
  compareExchange(v[10], v[16]);
  compareExchange(v[2], v[4]);
  compareExchange(v[3], v[5]);
  compareExchange(v[6], v[8]);
  compareExchange(v[7], v[9]);
  compareExchange(v[10], v[12]);
  compareExchange(v[11], v[13]);
  compareExchange(v[14], v[16]);
  v[1] = upper(v[0], v[1]);
  v[3] = upper(v[2], v[3]);
  v[5] = upper(v[4], v[5]);
  v[7] = upper(v[6], v[7]);
  v[8] = lower(v[8], v[9]);
  v[10] = lower(v[10], v[11]);
  v[12] = lower(v[12], v[13]);
  v[14] = lower(v[14], v[15]);
  v[1] = lower(v[1], v[16]);
  v[8] = upper(v[1], v[8]);
  v[10] = upper(v[3], v[10]);
  v[5] = lower(v[5], v[12]);
  v[7] = lower(v[7], v[14]);
  v[8] = upper(v[5], v[8]);
  v[7] = lower(v[7], v[10]);
  v[8] = upper(v[7], v[8]);
  return v[8];
}

// Four lanes: the two channels' windows side by side (the other two lanes repeat them).
typedef float WindowLanes __attribute__((vector_size(16)));

}  // namespace

float DeclickStage::medianOf17(std::array<float, 17> v) { return medianNetwork(v); }

void DeclickStage::medianOf17Pair(const std::array<float, 17>& l, const std::array<float, 17>& r,
                                  float& medianL, float& medianR) {
  std::array<WindowLanes, 17> lanes;
  for (size_t k = 0; k < 17; ++k) lanes[k] = WindowLanes{l[k], r[k], l[k], r[k]};
  const WindowLanes m = medianNetwork(lanes);
  medianL = m[0];
  medianR = m[1];
}


void DeclickStage::prepare(double sampleRate) {
  prepareCommon(sampleRate);
  mixCoefficient_ = dsp::onePoleCoefficient(0.01, sampleRate);
  reset();
}

void DeclickStage::reset() {
  ring_.fill(dsp::ChainFrame{});
  counter_ = 0;
  mix_ = 0.0f;
  resting_ = false;
  medianFor_ = -1;
}

void DeclickStage::windowMedians(int64_t a) {
  static_assert((kRing & (kRing - 1)) == 0, "the ring is indexed by a mask");
  const uint64_t first = static_cast<uint64_t>(a - 8);
  std::array<WindowLanes, 17> lanes;
  for (size_t k = 0; k < 17; ++k) {
    const dsp::ChainFrame& f = ring_[(first + k) & (kRing - 1)];
    const dsp::ChainFrame& g = ring_[(first + k + 1) & (kRing - 1)];
    lanes[k] = WindowLanes{f.l, f.r, g.l, g.r};
  }
  const WindowLanes m = medianNetwork(lanes);
  medians_ = {m[0], m[1], m[2], m[3]};
  medianFor_ = a;
}

std::array<float, 17> DeclickStage::window(int64_t a, bool right) const {
  std::array<float, 17> w;
  const uint64_t first = static_cast<uint64_t>(a - 8);
  for (size_t k = 0; k < 17; ++k) {
    const dsp::ChainFrame& f = ring_[(first + k) & (kRing - 1)];
    w[k] = right ? f.r : f.l;
  }
  return w;
}

void DeclickStage::repairPair(int64_t a, float& l, float& r) {
  if (a < 0) {
    l = r = 0.0f;
    return;
  }
  const dsp::ChainFrame& centre = ring_[static_cast<uint64_t>(a) & (kRing - 1)];
  l = centre.l;
  r = centre.r;
  if (a <= 7) return;
  if (a != medianFor_ + 1) windowMedians(a);
  const size_t at = a == medianFor_ ? 0 : 2;
  const float medianL = medians_[at], medianR = medians_[at + 1];
  // Most samples lie within 0.02 of their median and stay as they are (repairAround's first
  // test); only the others need their windows.
  if (std::fabs(l - medianL) > 0.02f) l = repairAround(window(a, false), medianL);
  if (std::fabs(r - medianR) > 0.02f) r = repairAround(window(a, true), medianR);
}

float DeclickStage::repairAround(const std::array<float, 17>& w, float median) {
  const float x = w[8];
  // The threshold is never below 0.02: a sample that close to the median stays as it is,
  // whatever the spread.
  if (std::fabs(x - median) <= 0.02f) return x;
  std::array<float, 17> deviation;
  for (int k = 0; k < 17; ++k) deviation[static_cast<size_t>(k)] = std::fabs(w[static_cast<size_t>(k)] - median);
  const float threshold = std::max(8.0f * medianOf17(deviation), 0.02f);
  if (std::fabs(x - median) <= threshold) return x;
  const auto good = [&](int offset) {
    return std::fabs(w[static_cast<size_t>(8 + offset)] - median) <= threshold;
  };
  int g = 1;
  while (g <= 8 && !good(-g)) ++g;
  if (g > 8) return x;
  int h = 1;
  while (h <= 8 && !good(h)) ++h;
  if (h > 8) return x;
  if (g + h > 9) return x;  // a bad run longer than 8 samples
  const float before = w[static_cast<size_t>(8 - g)];
  const float after = w[static_cast<size_t>(8 + h)];
  return before + static_cast<float>(g) * (after - before) / static_cast<float>(g + h);
}

void DeclickStage::processActive(float& L, float& R, float& refL, float& refR,
                                 const StageControl& c) {
  clearNonFinite(*this, L, R, refL, refR);
  activeBlock(&L, &R, &refL, &refR, 1, c);
}

int DeclickStage::activeBlock(float* L, float* R, float* refL, float* refR, int n,
                              const StageControl& c) {
  const float target = c.enabled ? clamp01(c.amount) : 0.0f;
  float mix = mix_;
  for (int k = 0; k < n; ++k) {
    // One finite sample.
    const uint64_t i = counter_;
    ring_[i % kRing] = {L[k], R[k], refL[k], refR[k]};
    dsp::smoothToward(mix, target, mixCoefficient_);
    if (!c.enabled) dsp::settleToZero(mix);
    const int64_t a = static_cast<int64_t>(i) - kLatency;
    dsp::ChainFrame delayed{};
    if (a >= 0) delayed = ring_[static_cast<size_t>(a % kRing)];
    // The repair keeps no state of its own, so while the mix is at rest at 0 it is not worked
    // out: the output is then the delayed sample (mix 0 adds a zero to it).
    const bool mixing = mix != 0.0f;
    resting_ = !mixing;
    float repairedL = 0.0f, repairedR = 0.0f;
    if (mixing) repairPair(a, repairedL, repairedR);
    float outL = mixing ? delayed.l + mix * (repairedL - delayed.l) : delayed.l + 0.0f;
    float outR = mixing ? delayed.r + mix * (repairedR - delayed.r) : delayed.r + 0.0f;
    if (c.listen) {
      outL = delayed.l - outL;
      outR = delayed.r - outR;
    }
    counter_ = i + 1;
    if (!finite(outL, outR) || !finite(delayed.refL, delayed.refR)) {
      reset();
      mix = mix_;
      L[k] = R[k] = refL[k] = refR[k] = 0.0f;
    } else {
      L[k] = outL;
      R[k] = outR;
      refL[k] = delayed.refL;
      refR[k] = delayed.refR;
    }
    if (!c.enabled && resting_) {  // the next sample rests
      mix_ = mix;
      return k + 1;
    }
  }
  mix_ = mix;
  return n;
}

// ---- De-breath ----

void DebreathStage::prepare(double sampleRate) {
  prepareCommon(sampleRate);
  // 48000 Hz gives a factor of 3 and an analysis rate of 16000 Hz; 44100 Hz also rounds to 3,
  // which gives 14700 Hz.
  decimation_ = static_cast<int32_t>(std::max<long long>(1, dsp::roundHalfAway(sampleRate / 16000.0)));
  lowpass_ = lowpassCoefficient(5500.0, sampleRate);
  falling_ = dsp::onePoleCoefficient(0.015, sampleRate);
  rising_ = dsp::onePoleCoefficient(0.008, sampleRate);
  reset();
}

void DebreathStage::reset() {
  write_ = sinceAnalysis_ = decimationCount_ = 0;
  wake();
}

// Leaves the write position and the analysis counters as they are, which is harmless because a
// history of zeros reads the same from any position.
void DebreathStage::wake() {
  history_.fill(0.0f);
  hold_ = 0;
  s1_ = s2_ = 0.0f;
  gain_ = targetGain_ = 1.0f;
  voiceLevel_ = 0.0f;
  resting_ = false;
}

void DebreathStage::analyse() {
  std::array<float, kHistory> x;
  for (int i = 0; i < kHistory; ++i) x[static_cast<size_t>(i)] = history_[static_cast<size_t>((write_ + i) % kHistory)];
  int crossings = 0;
  double energy = 0.0;
  // prefix[i] = sum of x[k]^2 for k < i, for the autocorrelation's normalisation.
  std::array<double, kHistory + 1> prefix;
  prefix[0] = 0.0;
  for (int i = 0; i < kHistory; ++i) {
    const double v = x[static_cast<size_t>(i)];
    energy += v * v;
    prefix[static_cast<size_t>(i + 1)] = energy;
    if (i > 0 && x[static_cast<size_t>(i - 1)] * x[static_cast<size_t>(i)] < 0.0f) ++crossings;
  }
  const float rms = static_cast<float>(std::sqrt(energy / kHistory));
  float periodicity = 0.0f;
  if (energy > 1e-10) {
    std::array<double, kHistory> xd;
    for (int i = 0; i < kHistory; ++i) xd[static_cast<size_t>(i)] = x[static_cast<size_t>(i)];
    periodicity = static_cast<float>(correlationPeak(xd, prefix));
  }
  if (periodicity > 0.55f && rms > 0.003f) {
    voiceLevel_ = std::max(rms, 0.995f * voiceLevel_);
  } else {
    voiceLevel_ *= 0.999f;
  }
  const float z = static_cast<float>(crossings) / 511.0f;
  const bool breath = periodicity < 0.3f && z > 0.06f && z < 0.38f && rms > 0.0003f &&
                      voiceLevel_ > 0.006f && rms < 0.65f * voiceLevel_;
  hold_ = breath ? std::min(hold_ + 1, 16) : std::max(hold_ - 2, 0);
  targetGain_ = hold_ >= 8 ? 0.2511886f : 1.0f;
}

double DebreathStage::correlationPeak(const std::array<double, kHistory>& v,
                                      const std::array<double, kHistory + 1>& prefix) {
  // Eight lags run side by side, four pairs in the lanes of two-double registers: independent
  // sums, each in its own order k = 0, 1, .., so the same results as one lag at a time. The
  // group's lags lag0 + 2g lie side by side in the half of the history with k's parity.
  typedef double Pair __attribute__((vector_size(16)));
  constexpr int kSide = 8, kHalf = kHistory / 2;
  std::array<double, kHalf> even, odd;
  for (int j = 0; j < kHalf; ++j) {
    even[static_cast<size_t>(j)] = v[static_cast<size_t>(2 * j)];
    odd[static_cast<size_t>(j)] = v[static_cast<size_t>(2 * j + 1)];
  }
  double best = 0.0;
  for (int lag0 = kFirstLag; lag0 <= kLastLag; lag0 += 2 * kSide) {
    Pair r[kSide / 2] = {};
    // The terms that every lag of the group has (the group's last lag may lie past
    // kLastLag: its sum is then not used, and its reads stay inside the history).
    const int common = kHistory - (lag0 + 2 * (kSide - 1));
    for (int k = 0; k < common; ++k) {
      const double* w = ((k & 1) ? odd.data() : even.data()) + (k + lag0) / 2;
      const Pair vk = {v[static_cast<size_t>(k)], v[static_cast<size_t>(k)]};
      for (int q = 0; q < kSide / 2; ++q) {
        Pair b;
        std::memcpy(&b, w + 2 * q, sizeof b);
        r[q] += vk * b;
      }
    }
    for (int g = 0; g < kSide && lag0 + 2 * g <= kLastLag; ++g) {
      const int lag = lag0 + 2 * g;
      const int m = kHistory - lag;  // terms k = 0 .. 511 - lag
      double sum = r[g / 2][g % 2];
      for (int k = common; k < m; ++k) sum += v[static_cast<size_t>(k)] * v[static_cast<size_t>(k + lag)];
      const double head = prefix[static_cast<size_t>(m)];
      const double tail = prefix[kHistory] - prefix[static_cast<size_t>(lag)];
      best = std::max(best, sum / std::sqrt(head * tail + 1e-20));
    }
  }
  return best;
}

void DebreathStage::processActive(float& L, float& R, const StageControl& c) {
  clearNonFinite(*this, L, R);
  if (!c.enabled) {  // a non-finite input met while disabled: from silence, at rest
    rest(L, R, c.listen);
    return;
  }
  activeBlock(&L, &R, 1, c);
}

int DebreathStage::activeBlock(float* L, float* R, int n, const StageControl& c) {
  if (resting_) wake();
  const float amount = clamp01(c.amount);
  const float lowpass = lowpass_, falling = falling_, rising = rising_;
  float s1 = s1_, s2 = s2_, gain = gain_, target = targetGain_;
  int32_t count = decimationCount_;
  // The voice level changes only in the analysis, and so does the target gain.
  bool voiceFinite = std::isfinite(voiceLevel_);
  for (int k = 0; k < n; ++k) {
    const float l = L[k], r = R[k];
    const float x = std::fabs(r) <= std::fabs(l) ? l : r;
    s1 += lowpass * (x - s1);
    s2 += lowpass * (s1 - s2);
    if (++count >= decimation_) {
      count = 0;
      history_[static_cast<size_t>(write_)] = s2;
      write_ = (write_ + 1) % kHistory;
      if (++sinceAnalysis_ >= 160) {
        sinceAnalysis_ = 0;
        analyse();
        target = targetGain_;
        voiceFinite = std::isfinite(voiceLevel_);
      }
    }
    gain += (gain > target ? falling : rising) * (target - gain);
    const float g = 1.0f + amount * (gain - 1.0f);
    float outL = l * g, outR = r * g;
    if (c.listen) {
      outL = l - outL;
      outR = r - outR;
    }
    if (!finite(outL, outR) || !std::isfinite(s2) || !voiceFinite) {
      reset();
      s1 = s2 = 0.0f;
      gain = target = 1.0f;
      count = 0;
      voiceFinite = true;
      L[k] = R[k] = 0.0f;
      continue;
    }
    L[k] = outL;
    R[k] = outR;
  }
  s1_ = s1;
  s2_ = s2;
  gain_ = gain;
  decimationCount_ = count;
  return n;
}

// ---- De-plosive ----

void DeplosiveStage::prepare(double sampleRate) {
  prepareCommon(sampleRate);
  lowpass_ = lowpassCoefficient(180.0, sampleRate);
  aboveLowpass_ = lowpassCoefficient(kAboveHz, sampleRate);
  fastCoefficient_ = dsp::onePoleCoefficient(0.006, sampleRate);
  slowCoefficient_ = dsp::onePoleCoefficient(0.3, sampleRate);
  attackCoefficient_ = dsp::onePoleCoefficient(0.001, sampleRate);
  reductionCoefficient_ = dsp::onePoleCoefficient(0.006, sampleRate);
  holdLength_ = static_cast<int32_t>(0.1 * sampleRate);
  reset();
}

void DeplosiveStage::reset() {
  lpL_ = lpR_ = fast_ = slow_ = reduction_ = 0.0f;
  aboveLpL_ = aboveLpR_ = aboveFast_ = aboveSlow_ = 0.0f;
  hold_ = 0;
  resting_ = false;
}

void DeplosiveStage::processActive(float& L, float& R, const StageControl& c) {
  clearNonFinite(*this, L, R);
  if (!c.enabled) {  // a non-finite input met while disabled: from silence, at rest
    rest(L, R, c.listen);
    return;
  }
  activeBlock(&L, &R, 1, c);
}

int DeplosiveStage::activeBlock(float* L, float* R, int n, const StageControl& c) {
  if (resting_) reset();  // the detector starts again from rest
  struct State {
    float lpL, lpR, aboveLpL, aboveLpR, fast, slow, aboveFast, aboveSlow, reduction;
    int32_t hold;
  };
  const auto load = [this] {
    return State{lpL_, lpR_, aboveLpL_, aboveLpR_, fast_, slow_, aboveFast_, aboveSlow_,
                 reduction_, hold_};
  };
  State q = load();
  const float target = c.amount >= 0.0f ? 0.95f * std::min(c.amount, 1.0f) : 0.0f;
  for (int k = 0; k < n; ++k) {
    // One finite pair through the detector and the reduction.
    const float x = L[k], y = R[k];
    q.lpL += lowpass_ * (x - q.lpL);
    q.lpR += lowpass_ * (y - q.lpR);
    q.aboveLpL += aboveLowpass_ * (x - q.aboveLpL);
    q.aboveLpR += aboveLowpass_ * (y - q.aboveLpR);
    const float low = 0.5f * (q.lpL * q.lpL + q.lpR * q.lpR);
    const float hL = x - q.aboveLpL, hR = y - q.aboveLpR;
    const float above = 0.5f * (hL * hL + hR * hR);
    q.fast += fastCoefficient_ * (low - q.fast);
    q.slow += slowCoefficient_ * (q.fast - q.slow);
    q.aboveFast += fastCoefficient_ * (above - q.aboveFast);
    q.aboveSlow += slowCoefficient_ * (q.aboveFast - q.aboveSlow);
    // A pop is a low burst with little rising above it; a voiced onset brings its harmonics up
    // with its fundamental. Both rises are taken from followed powers: one sample's share of
    // low power swings to 1 near every zero of the highs.
    const float lowRise = q.fast - q.slow;
    const float aboveRise = std::max(q.aboveFast - q.aboveSlow, 0.0f);
    const bool burst =
        q.fast > 0.0001f && q.fast > 3.0f * q.slow && lowRise > kRiseRatio * aboveRise;
    q.hold = burst ? holdLength_ : std::max(q.hold - 1, 0);
    // The reduction comes in within about a millisecond, so a plosive's abrupt start is caught
    // with it, and eases off as before once the hold ends.
    const float t = q.hold >= 1 ? target : 0.0f;
    const float kr = t > q.reduction ? attackCoefficient_ : reductionCoefficient_;
    q.reduction += kr * (t - q.reduction);
    float outL = x, outR = y;
    if (c.amount > 0.0f) {
      outL -= q.lpL * q.reduction;
      outR -= q.lpR * q.reduction;
    } else {
      q.reduction = 0.0f;
    }
    if (c.listen) {
      outL = x - outL;
      outR = y - outR;
    }
    if (!finite(outL, outR) || !finite(q.fast, q.slow) || !finite(q.aboveFast, q.aboveSlow)) {
      reset();
      q = load();
      L[k] = R[k] = 0.0f;
      continue;
    }
    L[k] = outL;
    R[k] = outR;
  }
  lpL_ = q.lpL;
  lpR_ = q.lpR;
  aboveLpL_ = q.aboveLpL;
  aboveLpR_ = q.aboveLpR;
  fast_ = q.fast;
  slow_ = q.slow;
  aboveFast_ = q.aboveFast;
  aboveSlow_ = q.aboveSlow;
  reduction_ = q.reduction;
  hold_ = q.hold;
  return n;
}

// ---- De-hum ----

void DehumStage::prepare(double sampleRate) {
  prepareCommon(sampleRate);
  window_ = static_cast<int32_t>(std::max(1.0, std::trunc(0.2 * sampleRate)));
  weightCoefficient_ = dsp::onePoleCoefficient(0.06, sampleRate);
  for (int b = 0; b < 2; ++b) {
    Bank& bank = banks_[static_cast<size_t>(b)];
    bank.mains = b == 0 ? 50.0 : 60.0;
    bank.phaseStep = kTwoPi * bank.mains / sampleRate;
    bank.stepCosine = std::cos(bank.phaseStep);
    bank.stepSine = std::sin(bank.phaseStep);
    for (int n = 1; n <= 4; ++n) {
      const double w = kTwoPi * n * bank.mains / sampleRate;
      const double alpha = std::sin(w) / 90.0;  // Q = 45
      const double b0 = 1.0 / (1.0 + alpha), b1 = -2.0 * std::cos(w) / (1.0 + alpha);
      const double a2 = (1.0 - alpha) / (1.0 + alpha);
      Notch& q = bank.notch[static_cast<size_t>(n - 1)];
      q.b0 = q.b2 = ChannelPair{b0, b0};
      q.b1 = q.a1 = ChannelPair{b1, b1};
      q.a2 = ChannelPair{a2, a2};
    }
  }
  reset();
}

void DehumStage::reset() {
  for (Bank& bank : banks_) bank.phase = 0.0;
  counter_ = 0;
  wake();
}

void DehumStage::wake() {
  for (Bank& bank : banks_) {
    for (Notch& q : bank.notch) q.s1 = q.s2 = ChannelPair{};
    bank.inPhase = {};
    bank.quadrature = {};
    bank.weight = 0.0f;
    bank.detection = 0.0f;
  }
  energy_ = 0.0;
  resting_ = false;
  seedOscillators_ = true;
}

void DehumStage::decide() {
  double power[2];
  for (int b = 0; b < 2; ++b) {
    const Bank& bank = banks_[static_cast<size_t>(b)];
    double p = 0.0;
    for (int ch = 0; ch < 2; ++ch) {
      const double i = bank.inPhase[static_cast<size_t>(ch)], q = bank.quadrature[static_cast<size_t>(ch)];
      // A sine of amplitude A correlates to A * window / 2, which this turns into A * A * window /
      // 2, the energy of that sine over the window. It can therefore be compared directly with
      // energy_.
      p += 2.0 * (i * i + q * q) / window_;
    }
    power[b] = p;
  }
  const double threshold = 0.12 * energy_;
  // The tone must hold more than 12 % of the total energy and also exceed a small absolute power,
  // so near silence is not taken for hum.
  const auto present = [&](double p) { return p > threshold && p / window_ > 1e-8 ? 1.0f : 0.0f; };
  // At most one bank is marked as present, and a tie goes to 50 Hz. Running both at full weight
  // would subtract two corrections from the same signal.
  if (power[1] > power[0]) {
    banks_[0].detection = 0.0f;
    banks_[1].detection = present(power[1]);
  } else {
    banks_[0].detection = present(power[0]);
    banks_[1].detection = 0.0f;
  }
  for (Bank& bank : banks_) {
    bank.inPhase = {};
    bank.quadrature = {};
  }
  energy_ = 0.0;
  counter_ = 0;
}

void DehumStage::processActive(float& L, float& R, const StageControl& c) {
  clearNonFinite(*this, L, R);
  activeBlock(&L, &R, 1, c);
}

int DehumStage::activeBlock(float* L, float* R, int n, const StageControl& c) {
  if (resting_) wake();
  const float amount = c.enabled ? clamp01(c.amount) : 0.0f;
  int k = 0;
  while (k < n) {
    // Never past the window's end: the decision falls between two parts.
    const int part = std::min(n - k, window_ - counter_);
    k += windowRun(L + k, R + k, part, c.enabled, amount, c.listen);
    if (resting_) break;
  }
  return k;
}

// What a part of a window changes, in locals that stay in registers over it: the notch memories,
// the sums and oscillators of both banks, their weights and the window's energy.
struct DehumStage::WindowState {
  ChannelPair s1[2][4], s2[2][4], inPhase[2], quadrature[2];
  double phase[2], cosine[2], sine[2];
  float weight[2];
  double energy;

  explicit WindowState(const DehumStage& st) : energy(st.energy_) {
    for (int b = 0; b < 2; ++b) {
      const Bank& bank = st.banks_[static_cast<size_t>(b)];
      for (int q = 0; q < 4; ++q) {
        s1[b][q] = bank.notch[static_cast<size_t>(q)].s1;
        s2[b][q] = bank.notch[static_cast<size_t>(q)].s2;
      }
      inPhase[b] = ChannelPair{bank.inPhase[0], bank.inPhase[1]};
      quadrature[b] = ChannelPair{bank.quadrature[0], bank.quadrature[1]};
      phase[b] = bank.phase;
      cosine[b] = bank.cosine;
      sine[b] = bank.sine;
      weight[b] = bank.weight;
    }
  }

  void store(DehumStage& st) const {
    for (int b = 0; b < 2; ++b) {
      Bank& bank = st.banks_[static_cast<size_t>(b)];
      for (int q = 0; q < 4; ++q) {
        bank.notch[static_cast<size_t>(q)].s1 = s1[b][q];
        bank.notch[static_cast<size_t>(q)].s2 = s2[b][q];
      }
      bank.inPhase = {inPhase[b][0], inPhase[b][1]};
      bank.quadrature = {quadrature[b][0], quadrature[b][1]};
      bank.phase = phase[b];
      bank.cosine = cosine[b];
      bank.sine = sine[b];
      bank.weight = weight[b];
    }
    st.energy_ = energy;
  }

  // Bank b's sample x: its oscillator taken afresh from the phase (seed) or turned one rotor
  // step, its sums, its notches in series and its weight one step toward target; the notched
  // pair.
  ChannelPair bankStep(const Bank& bank, int b, ChannelPair x, bool seed, float target,
                       float coefficient, bool enabled) {
    if (seed) {
      cosine[b] = std::cos(phase[b]);
      sine[b] = std::sin(phase[b]);
    } else {
      const double co = cosine[b], si = sine[b];
      cosine[b] = co * bank.stepCosine - si * bank.stepSine;
      sine[b] = si * bank.stepCosine + co * bank.stepSine;
    }
    inPhase[b] += x * ChannelPair{cosine[b], cosine[b]};
    quadrature[b] += x * ChannelPair{sine[b], sine[b]};
    ChannelPair v = x;
    for (int q = 0; q < 4; ++q) v = bank.notch[static_cast<size_t>(q)].run(v, s1[b][q], s2[b][q]);
    phase[b] += bank.phaseStep;
    if (phase[b] >= kTwoPi) phase[b] -= kTwoPi;
    dsp::smoothToward(weight[b], target, coefficient);
    if (!enabled) dsp::settleToZero(weight[b]);
    return v;
  }
};

int DehumStage::windowRun(float* L, float* R, int n, bool enabled, float amount, bool listen) {
  const bool seed = seedOscillators_ || counter_ == 0;
  seedOscillators_ = false;
  // The detections hold until the window is decided.
  const float target50 = banks_[0].detection * amount, target60 = banks_[1].detection * amount;
  const float coefficient = weightCoefficient_;
  WindowState w(*this);
  bool rests = false;
  for (int k = 0; k < n; ++k) {
    const ChannelPair x{L[k], R[k]};
    const ChannelPair y50 = w.bankStep(banks_[0], 0, x, k == 0 && seed, target50, coefficient, enabled);
    const ChannelPair y60 = w.bankStep(banks_[1], 1, x, k == 0 && seed, target60, coefficient, enabled);
    w.energy += x[0] * x[0] + x[1] * x[1];
    const double w50 = w.weight[0], w60 = w.weight[1];
    const ChannelPair mixed = x + ChannelPair{w50, w50} * (y50 - x) + ChannelPair{w60, w60} * (y60 - x);
    float outL = static_cast<float>(mixed[0]), outR = static_cast<float>(mixed[1]);
    if (listen) {
      outL = L[k] - outL;
      outR = R[k] - outR;
    }
    if (!finite(outL, outR) || !std::isfinite(y50[0] + y50[1] + y60[0] + y60[1]) ||
        !std::isfinite(w.energy)) {
      reset();  // the next part starts a window from silence
      L[k] = R[k] = 0.0f;
      return k + 1;
    }
    L[k] = outL;
    R[k] = outR;
    // Both weights faded to exactly 0 with nothing asked of them: the notches no longer reach
    // the output, so from the next sample on nothing is worked out.
    if (!enabled && w.weight[0] == 0.0f && w.weight[1] == 0.0f) {
      rests = true;
      n = k + 1;
      break;
    }
  }
  w.store(*this);
  counter_ += n;
  if (counter_ >= window_) decide();
  resting_ = rests;
  return n;
}

// ---- De-ess ----

void DeessStage::prepare(double sampleRate) {
  prepareCommon(sampleRate);
  k4_ = lowpassCoefficient(4000.0, sampleRate);
  k12_ = lowpassCoefficient(std::min(0.4 * sampleRate, 12000.0), sampleRate);
  attack_ = static_cast<float>(std::exp(-1.0 / (0.002 * sampleRate)));
  release_ = static_cast<float>(std::exp(-1.0 / (0.06 * sampleRate)));
  // The shelf's corner: 5.5 kHz, or 0.35 of the rate where that is lower.
  const double w = kTwoPi * std::min(0.35 * sampleRate, 5500.0) / sampleRate;
  cosOmega_ = std::cos(w);
  alpha_ = std::sin(w) / std::numbers::sqrt2;
  reset();
}

void DeessStage::reset() {
  b0_ = 1.0;
  b1_ = b2_ = a1_ = a2_ = 0.0;
  designedGain_ = -1.0f;  // no gain: the pass-through above is no design
  s1_ = {};
  s2_ = {};
  updateCounter_ = 0;
  gain_ = 1.0f;
  wake();
}

void DeessStage::wake() {
  low4_ = {};
  band_ = {};
  envelope_ = wholeEnvelope_ = 0.0f;
  resting_ = false;
}

void DeessStage::design() {
  // The same gain gives the same section, which the filter already has.
  if (gain_ == designedGain_) return;
  designedGain_ = gain_;
  const double A = std::sqrt(std::max(static_cast<double>(gain_), 0.01));
  const double cw = cosOmega_, alpha = alpha_;
  const double sa = 2.0 * std::sqrt(A) * alpha;
  const double a0 = (A + 1.0) - (A - 1.0) * cw + sa;
  b0_ = A * ((A + 1.0) + (A - 1.0) * cw + sa) / a0;
  b1_ = -2.0 * A * ((A - 1.0) + (A + 1.0) * cw) / a0;
  b2_ = A * ((A + 1.0) + (A - 1.0) * cw - sa) / a0;
  a1_ = 2.0 * ((A - 1.0) - (A + 1.0) * cw) / a0;
  a2_ = ((A + 1.0) - (A - 1.0) * cw - sa) / a0;
}

// How far the detector band dominates the signal, 0..1: a voiced sound whose formants leak
// into the band through the gentle detector filters is no sibilant, however loud. Full from a
// band envelope 8 dB under the whole signal's, nothing at 18 dB under it.
float DeessStage::sibilance(float band, float whole) {
  constexpr float kFull = 0.3981072f, kNone = 0.1258925f;  // -8 dB, -18 dB
  if (!(whole > 0.0f)) return 0.0f;
  const float share = band / whole;
  return std::clamp((share - kNone) / (kFull - kNone), 0.0f, 1.0f);
}

void DeessStage::processActive(float& L, float& R, const StageControl& c) {
  clearNonFinite(*this, L, R);
  activeBlock(&L, &R, 1, c);
}

int DeessStage::activeBlock(float* L, float* R, int n, const StageControl& c) {
  if (resting_) wake();  // the detector starts again from rest; the shelf is flat and empty
  const float strength = (c.enabled && c.amount >= 0.0f) ? clamp01(c.amount) : 0.0f;
  if (strength > 0.0f && strength != strength_) {  // the amount changes at most once per block
    strength_ = strength;
    // From -24 dB down to -42 dB: a speaking-level sibilant already meets it at low amounts;
    // a loud voiced sound over it is spared by the band's share of the whole.
    threshold_ = std::pow(10.0f, (-18.0f * strength - 24.0f) / 20.0f);
    floor_ = std::pow(10.0f, -18.0f * strength / 20.0f);
  }
  float a0 = low4_[0], a1 = low4_[1], band0 = band_[0], band1 = band_[1];
  float envelope = envelope_, whole = wholeEnvelope_;
  for (int k = 0; k < n; ++k) {
    // One finite pair: the detector, the gain, the shelf's redesign and the shelf.
    const float x[2] = {L[k], R[k]};
    a0 += k4_ * (x[0] - a0);
    band0 += k12_ * ((x[0] - a0) - band0);
    a1 += k4_ * (x[1] - a1);
    band1 += k12_ * ((x[1] - a1) - band1);
    const float level = std::max(std::max(0.0f, std::fabs(band0)), std::fabs(band1));
    const float wholeLevel = std::max(std::max(0.0f, std::fabs(x[0])), std::fabs(x[1]));
    const float ke = envelope < level ? attack_ : release_;
    envelope = ke * envelope + (1.0f - ke) * level;
    const float kw = whole < wholeLevel ? attack_ : release_;
    whole = kw * whole + (1.0f - kw) * wholeLevel;
    float target = 1.0f;
    if (strength > 0.0f) {
      target = std::max(std::min(1.0f, threshold_ / std::max(envelope, 1e-9f)), floor_);
      target = 1.0f + sibilance(envelope, whole) * (target - 1.0f);
    }
    const float kg = target < gain_ ? attack_ : release_;
    gain_ = kg * gain_ + (1.0f - kg) * target;
    if (updateCounter_ >= 31) {
      updateCounter_ = 0;
      design();
    } else {
      ++updateCounter_;
    }
    float out[2];
    for (int ch = 0; ch < 2; ++ch) {
      const double in = x[ch];
      double& s1 = s1_[static_cast<size_t>(ch)];
      double& s2 = s2_[static_cast<size_t>(ch)];
      const double y = b0_ * in + s1;
      s1 = b1_ * in - a1_ * y + s2;
      s2 = b2_ * in - a2_ * y;
      out[ch] = static_cast<float>(y);
      if (c.listen) out[ch] = x[ch] - out[ch];
    }
    if (!finite(out[0], out[1]) || !finite(envelope, gain_) || !std::isfinite(whole) ||
        !std::isfinite(s1_[0] + s1_[1])) {
      reset();
      a0 = a1 = band0 = band1 = envelope = whole = 0.0f;  // as reset leaves the detector
      L[k] = R[k] = 0.0f;
      continue;
    }
    L[k] = out[0];
    R[k] = out[1];
    // Disabled, with the gain back at exactly 1, the shelf flat (b0 = 1, b1 = a1, b2 = a2) and
    // its memories empty, the filter gives its input unchanged and stays empty: it rests.
    resting_ = !c.enabled && gain_ == 1.0f && b0_ == 1.0 && b1_ == a1_ && b2_ == a2_ &&
               s1_[0] == 0.0 && s1_[1] == 0.0 && s2_[0] == 0.0 && s2_[1] == 0.0;
    if (resting_) {  // the next sample rests
      n = k + 1;
      break;
    }
  }
  low4_ = {a0, a1};
  band_ = {band0, band1};
  envelope_ = envelope;
  wholeEnvelope_ = whole;
  return n;
}

// ---- De-clip ----

int DeclipStage::lookAheadFor(double sampleRate) {
  // 48000 Hz gives 64 samples and 96000 Hz gives 128; at 16000 Hz the rounded 21 is raised to 32.
  return static_cast<int>(std::clamp<long long>(dsp::roundHalfAway(64.0 * sampleRate / 48000.0), 32, 256));
}

int DeclipStage::longestPlateauFor(double sampleRate) {
  return static_cast<int>(std::clamp<long long>(dsp::roundHalfAway(48.0 * sampleRate / 48000.0), 24, 192));
}

void DeclipStage::prepare(double sampleRate) {
  prepareCommon(sampleRate);
  lookAhead_ = lookAheadFor(sampleRate);
  longestPlateau_ = longestPlateauFor(sampleRate);
  mixCoefficient_ = dsp::onePoleCoefficient(0.01, sampleRate);
  reset();
}

void DeclipStage::reset() {
  for (auto& p : pairs_) p = {0.0f, 0.0f};
  for (auto& p : refs_) p = {0.0f, 0.0f};
  counter_ = 0;
  mix_ = 0.0f;
  resting_ = false;
}

float DeclipStage::at(int channel, int64_t index) const {
  if (index < 0) return 0.0f;
  return pairs_[static_cast<size_t>(index % kRing)][static_cast<size_t>(channel)];
}

// Finds the flat run around sample a and, if the signal climbs into it and falls away after it,
// adds a half-sine arch on top. Too short or too long a run, or one without such slopes, is left
// alone. The result depends only on the ring, so neighbouring samples of one run agree on its
// extent and height.
float DeclipStage::repairSample(int channel, int64_t a, float threshold) const {
  const float v = at(channel, a);
  if (std::fabs(v) < threshold) return v;
  const float s = v >= 0.0f ? 1.0f : -1.0f;
  const auto same = [&](int64_t q) { return std::fabs(at(channel, q) - v) < 0.0005f; };
  // processActive raises counter_ after the repair, so here it still names the newest sample. The
  // second loop's bound keeps a + j + 2, read below as f0, from passing it.
  const int64_t newest = static_cast<int64_t>(counter_);  // index of the sample just stored
  int64_t i = 0;
  while (i < longestPlateau_ && a - i - 1 >= 0 && same(a - i - 1)) ++i;
  int64_t j = 0;
  while (j < longestPlateau_ && a + j + 1 + 1 < newest && same(a + j + 1)) ++j;
  const int64_t r = i + j;
  // The run has r + 1 samples. Two or fewer are not taken for a plateau, and with a limit of 48
  // the longest run repaired is 47.
  if (r <= 1 || r + 1 >= longestPlateau_) return v;
  const float e1 = at(channel, a - i - 1), e0 = at(channel, a - i - 2);
  const float f1 = at(channel, a + j + 1), f0 = at(channel, a + j + 2);
  // Multiplying by the sign lets negative plateaus use the same tests: rise is positive when the
  // signal heads into the plateau, fall negative when it leaves.
  const float rise = (e1 - e0) * s;
  const float fall = (f0 - f1) * s;
  if (rise <= 0.0f || fall >= 0.0f) return v;
  // The gentler slope sets the height: slopes of 0.1 and 0.08 with r = 4 give 0.08 * 6 / 3 = 0.16.
  // The cap of 0.5 restrains long runs with steep edges.
  const float height =
      std::min(std::min(-fall, rise) * static_cast<float>(r + 2) / 3.0f, 0.5f);
  // With r = 4 the first sample (i = 0) gets sin(pi / 6), half the height, and the middle one (i =
  // 2) gets all of it.
  return v + s * height *
                 static_cast<float>(std::sin(std::numbers::pi * static_cast<double>(i + 1) /
                                             static_cast<double>(r + 2)));
}

void DeclipStage::processActive(float& L, float& R, float& refL, float& refR,
                                const StageControl& c) {
  clearNonFinite(*this, L, R, refL, refR);
  activeBlock(&L, &R, &refL, &refR, 1, c);
}

int DeclipStage::activeBlock(float* L, float* R, float* refL, float* refR, int n,
                             const StageControl& c) {
  const float strength = c.enabled ? clamp01(c.amount) : 0.0f;
  const float threshold = 0.99f - 0.5f * strength;
  float mix = mix_;
  for (int k = 0; k < n; ++k) {
    // One finite sample.
    const uint64_t i = counter_;
    pairs_[i % kRing] = {L[k], R[k]};
    refs_[i % kRing] = {refL[k], refR[k]};
    dsp::smoothToward(mix, strength, mixCoefficient_);
    if (!c.enabled) dsp::settleToZero(mix);
    const int64_t a = static_cast<int64_t>(i) - lookAhead_;
    std::array<float, 2> delayed{}, ref{};
    if (a >= 0) {
      delayed = pairs_[static_cast<size_t>(a % kRing)];
      ref = refs_[static_cast<size_t>(a % kRing)];
    }
    // The repair keeps no state of its own: with the mix at 0 it is not worked out, and the
    // output is the delayed sample plus the zero that the mix would add.
    resting_ = mix == 0.0f;
    float out[2];
    for (int ch = 0; ch < 2; ++ch) {
      const float d = delayed[static_cast<size_t>(ch)];
      out[ch] = resting_ ? d + 0.0f : d + mix * (repairSample(ch, a, threshold) - d);
      if (c.listen) out[ch] = d - out[ch];
    }
    counter_ = i + 1;
    if (!finite(out[0], out[1]) || !finite(ref[0], ref[1])) {
      reset();
      mix = mix_;
      L[k] = R[k] = refL[k] = refR[k] = 0.0f;
    } else {
      L[k] = out[0];
      R[k] = out[1];
      refL[k] = ref[0];
      refR[k] = ref[1];
    }
    if (!c.enabled && resting_) {  // the next sample rests
      mix_ = mix;
      return k + 1;
    }
  }
  mix_ = mix;
  return n;
}

}  // namespace sorvex
