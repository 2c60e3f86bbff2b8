#include "engine/stages/wind_dereverb.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/dsp/cpu_features.h"
#include "engine/dsp/smoothing.h"

namespace sorvex {

namespace {

bool finite(float a, float b) { return std::isfinite(a) && std::isfinite(b); }

float norm2(std::complex<float> v) { return v.real() * v.real() + v.imag() * v.imag(); }

// Two floats into the low half of a register (the high half 0); __m64 may alias them.
__m128 loadTwo(const float* p) {
  return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
}

}  // namespace

// ---- Shared frame ----

SpectralFrame::SpectralFrame()
    : window_(kSize), record_(kRing) {
  for (auto& s : spectrum) s.assign(kBins, {0.0f, 0.0f});
  for (auto& r : output_) r.assign(kRing, 0.0f);
  for (int i = 0; i < kSize; ++i)
    window_[static_cast<size_t>(i)] =
        static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kSize));
}

void SpectralFrame::prepare(double sampleRate) {
  sampleRate_ = sampleRate;
  mixCoefficient_ = dsp::onePoleCoefficient(0.03, sampleRate);
  clear();
}

void SpectralFrame::clear() {
  for (auto& s : spectrum) std::fill(s.begin(), s.end(), std::complex<float>{});
  for (auto& r : output_) std::fill(r.begin(), r.end(), 0.0f);
  std::fill(record_.begin(), record_.end(), dsp::ChainFrame{});
  counter_ = 0;
  mix_ = 0.0f;
  idle_ = false;
  heard_ = false;
  holdUntil_ = 0;
}

bool SpectralFrame::restart() {
  idle_ = false;
  // The rings hold what the hops before the idle stretch left; the record ring is
  // current, so the next hop analyses a whole frame of real input.
  for (auto& s : spectrum) std::fill(s.begin(), s.end(), std::complex<float>{});
  for (auto& r : output_) std::fill(r.begin(), r.end(), 0.0f);
  // The first hop runs at h0, the next index with (h0 + 1) a multiple of the hop; the sample
  // h0 + 1 + 3 x hop is the first that no frame from before h0 overlaps.
  const uint64_t h0 = counter_ + (kHop - 1 - counter_ % kHop);
  holdUntil_ = h0 + 1 + (kSize - kHop);
  return true;
}

[[gnu::always_inline]] inline
bool SpectralFrame::step(float& L, float& R, float& refL, float& refR, float mixTarget,
                         bool listen, bool& bad) {
  const uint64_t c = counter_;
  const size_t k = static_cast<size_t>(c % kRing);
  record_[k] = {L, R, refL, refR};
  if (!heard_) heard_ = L != 0.0f || R != 0.0f || refL != 0.0f || refR != 0.0f;
  dsp::ChainFrame delayed{};
  if (c >= static_cast<uint64_t>(kLatency)) delayed = record_[static_cast<size_t>((c - kLatency) % kRing)];
  float outL, outR;
  if (idle_) {
    // The mix is exactly 0 and stays there: the crossfade gives the delayed input.
    outL = delayed.l;
    outR = delayed.r;
  } else {
    if (c >= holdUntil_) {
      const float before = mix_;
      mix_ += mixCoefficient_ * (mixTarget - mix_);
      // A fade toward 0 stalls near 1e-35 (the step flushes to 0, or rounds to 0 among
      // denormals) instead of reaching 0; where it can move no further it is 0.
      if (mixTarget == 0.0f && mix_ == before) mix_ = 0.0f;
    }
    outL = delayed.l + mix_ * (output_[0][k] - delayed.l);
    outR = delayed.r + mix_ * (output_[1][k] - delayed.r);
    output_[0][k] = 0.0f;
    output_[1][k] = 0.0f;
    // From here on no hop's result would be heard until the target rises again, and resume
    // then starts the frames afresh.
    if (mix_ == 0.0f && mixTarget == 0.0f && heard_) idle_ = true;
  }
  if (listen) {
    outL = delayed.l - outL;
    outR = delayed.r - outR;
  }
  bad = !finite(outL, outR) || !finite(delayed.refL, delayed.refR);
  L = outL;
  R = outR;
  refL = delayed.refL;
  refR = delayed.refR;
  return !bad && !idle_ && (c + 1) % kHop == 0;
}

int SpectralFrame::stepRun(float* L, float* R, float* refL, float* refR, int n, float mixTarget,
                           bool listen, bool& hopDue) {
  const uint64_t c0 = counter_;
  // Up to the next sample a hop follows: the rings (whole numbers of hops) do not wrap within
  // the run, and the delayed records are all before the first input or all after it.
  const int m = std::min({n, kRun, kHop - static_cast<int>(c0 % kHop)});
  if (m <= 0) return 0;
  if (idle_ ? mixTarget != 0.0f : mixTarget == 0.0f) return 0;  // resumes, or may go idle
  const bool held = c0 + static_cast<uint64_t>(m) <= holdUntil_;
  if (!idle_ && !held) {
    if (c0 < holdUntil_) return 0;
    const float next = mix_ + mixCoefficient_ * (mixTarget - mix_);
    if (std::bit_cast<uint32_t>(next) != std::bit_cast<uint32_t>(mix_)) return 0;
  }
  for (int j = 0; j < m; ++j) {
    if (!finite(L[j], R[j]) || !finite(refL[j], refR[j])) return 0;
  }
  // The outputs first, so that nothing changes where one is not finite.
  const size_t k0 = static_cast<size_t>(c0 % kRing);
  const dsp::ChainFrame* delayed =
      c0 >= static_cast<uint64_t>(kLatency) ? &record_[static_cast<size_t>((c0 - kLatency) % kRing)]
                                            : nullptr;
  const float mix = mix_;
  dsp::ChainFrame out[kRun];
  bool ok = true;
  for (int j = 0; j < m; ++j) {
    const dsp::ChainFrame d = delayed != nullptr ? delayed[j] : dsp::ChainFrame{};
    float outL = d.l, outR = d.r;
    if (!idle_) {
      outL = d.l + mix * (output_[0][k0 + j] - d.l);
      outR = d.r + mix * (output_[1][k0 + j] - d.r);
    }
    if (listen) {
      outL = d.l - outL;
      outR = d.r - outR;
    }
    ok &= finite(outL, outR) && finite(d.refL, d.refR);
    out[j] = {outL, outR, d.refL, d.refR};
  }
  if (!ok) return 0;
  for (int j = 0; j < m; ++j) {
    record_[k0 + j] = {L[j], R[j], refL[j], refR[j]};
    heard_ = heard_ || L[j] != 0.0f || R[j] != 0.0f || refL[j] != 0.0f || refR[j] != 0.0f;
    L[j] = out[j].l;
    R[j] = out[j].r;
    refL[j] = out[j].refL;
    refR[j] = out[j].refR;
  }
  if (!idle_) {
    std::fill_n(output_[0].begin() + static_cast<std::ptrdiff_t>(k0), m, 0.0f);
    std::fill_n(output_[1].begin() + static_cast<std::ptrdiff_t>(k0), m, 0.0f);
  }
  counter_ = c0 + static_cast<uint64_t>(m - 1);
  hopDue = !idle_ && (c0 + static_cast<uint64_t>(m)) % kHop == 0;
  return m;
}

void SpectralFrame::analysePair(int64_t h, int pair, std::complex<float>* a,
                                std::complex<float>* b) {
  // Both real frames in one complex transform: z = a + i b, each value the two floats of the
  // pair widened exactly and multiplied by the window, as (double) a w and (double) b w.
  static_assert(sizeof(dsp::ChainFrame) == 4 * sizeof(float), "a record is l, r, refL, refR");
  double* zd = reinterpret_cast<double*>(fft_.data());
  const int64_t first = h - (kSize - 1);
  const int from = static_cast<int>(std::clamp<int64_t>(-first, 0, kSize));
  for (int i = 0; i < from; ++i) _mm_storeu_pd(zd + 2 * i, _mm_setzero_pd());
  for (int i = from; i < kSize; ++i) {
    __m128 record;
    std::memcpy(&record, &record_[static_cast<size_t>(first + i) % kRing], sizeof record);
    const __m128 two = pair == 0 ? record : _mm_movehl_ps(record, record);
    const __m128d w = _mm_set1_pd(window_[static_cast<size_t>(i)]);
    _mm_storeu_pd(zd + 2 * i, _mm_mul_pd(_mm_cvtps_pd(two), w));
  }
  const std::complex<double>* z = fft_.data();
  fft_.transform(false);
  for (int k = 0; k < kBins; ++k) {
    const std::complex<double> zk = z[k];
    const std::complex<double> zn = std::conj(z[(kSize - k) % kSize]);
    const std::complex<double> sum = zk + zn, diff = zk - zn;
    a[k] = {static_cast<float>(0.5 * sum.real()), static_cast<float>(0.5 * sum.imag())};
    b[k] = {static_cast<float>(0.5 * diff.imag()), static_cast<float>(-0.5 * diff.real())};
  }
}

bool SpectralFrame::referenceIsInput(int64_t h) const {
  for (int64_t index = std::max<int64_t>(h - (kSize - 1), 0); index <= h; ++index) {
    const dsp::ChainFrame& f = record(index);
    if (f.refL != f.l || f.refR != f.r) return false;
  }
  return true;
}

void SpectralFrame::analyseInput(int64_t h, std::complex<float>* left, std::complex<float>* right) {
  analysePair(h, 0, left, right);
}

void SpectralFrame::analyseReference(int64_t h, std::complex<float>* left,
                                     std::complex<float>* right) {
  analysePair(h, 1, left, right);
}

void SpectralFrame::synthesise(int64_t h, const std::complex<float>* left,
                               const std::complex<float>* right) {
  // Both real resyntheses in one inverse transform: Z = A + i B over the full spectrum, rebuilt
  // by conjugate symmetry (bins 0 and 1024 of a real signal are real).
  std::complex<double>* z = fft_.data();
  for (int k = 0; k < kBins; ++k) {
    double ar = left[k].real(), ai = left[k].imag();
    double br = right[k].real(), bi = right[k].imag();
    if (k == 0 || k == kBins - 1) ai = bi = 0.0;
    z[k] = {ar - bi, ai + br};
    if (k > 0 && k < kBins - 1) z[kSize - k] = {ar + bi, br - ai};  // conj(A) + i conj(B)
  }
  fft_.transform(true);
  // Overlap-added in at most two runs, split where the ring wraps, two values at a time: each
  // output sample is out + (float) (z g) with g = (double) (w 0.6666667f), as one at a time.
  const double* zd = reinterpret_cast<const double*>(z);
  const size_t start = static_cast<size_t>(h + 1);
  for (int i = 0; i < kSize;) {
    const size_t at = (start + static_cast<size_t>(i)) % kRing;
    const int run = static_cast<int>(std::min<size_t>(static_cast<size_t>(kSize - i), kRing - at));
    float* outL = output_[0].data() + at;
    float* outR = output_[1].data() + at;
    const float* w = window_.data() + i;
    const double* zi = zd + 2 * i;
    int q = 0;
    for (; q + 2 <= run; q += 2) {
      const __m128 w2 = loadTwo(w + q);
      const __m128d g = _mm_cvtps_pd(_mm_mul_ps(w2, _mm_set1_ps(0.6666667f)));
      const __m128d z0 = _mm_loadu_pd(zi + 2 * q), z1 = _mm_loadu_pd(zi + 2 * q + 2);
      const __m128 l = _mm_cvtpd_ps(_mm_mul_pd(_mm_unpacklo_pd(z0, z1), g));
      const __m128 r = _mm_cvtpd_ps(_mm_mul_pd(_mm_unpackhi_pd(z0, z1), g));
      _mm_storel_pi(reinterpret_cast<__m64*>(outL + q), _mm_add_ps(loadTwo(outL + q), l));
      _mm_storel_pi(reinterpret_cast<__m64*>(outR + q), _mm_add_ps(loadTwo(outR + q), r));
    }
    for (; q < run; ++q) {
      const double g = w[q] * 0.6666667f;
      outL[q] += static_cast<float>(zi[2 * q] * g);
      outR[q] += static_cast<float>(zi[2 * q + 1] * g);
    }
    i += run;
  }
}

namespace {

// The block form of either spectral stage: runs of samples through the frame's stepRun where it
// may, each followed by its hop when due, and the stage's one-sample form elsewhere;
// afterRun(last) checks what a run's hop left, last being the run's last sample.
struct BlockArrays {  // the working pair and the reference pair of a block
  float *L, *R, *refL, *refR;
};
template <typename Stage, typename AfterRun>
void processInRuns(Stage& stage, SpectralFrame& frame, StageProbe& probe, BlockArrays x, int n,
                   const StageControl& c, float target, AfterRun afterRun) {
  for (int i = 0; i < n;) {
    bool hop = false;
    const int m = frame.stepRun(x.L + i, x.R + i, x.refL + i, x.refR + i, n - i, target,
                                c.listen, hop);
    if (m == 0) {
      stage.process(x.L[i], x.R[i], x.refL[i], x.refR[i], c);
      ++i;
      continue;
    }
    for (int j = 0; j < m; ++j) probe.record(c.enabled, c.amount, c.listen);
    if (hop) stage.processHop(frame.lastIndex());
    frame.advance();
    i += m;
    afterRun(i - 1);
  }
}

}  // namespace

// ---- Wind ----

WindStage::WindStage() : gains_(SpectralFrame::kBins, 1.0f), power_(SpectralFrame::kBins, 0.0f) {
  for (auto& r : reference_) r.assign(SpectralFrame::kBins, {0.0f, 0.0f});
}

void WindStage::prepare(double sampleRate) {
  prepareCommon(sampleRate);
  frame_.prepare(sampleRate);
  reset();
}

void WindStage::reset() {
  frame_.clear();
  restartHops();
}

void WindStage::restartHops() {
  for (auto& r : reference_) std::fill(r.begin(), r.end(), std::complex<float>{});
  std::fill(gains_.begin(), gains_.end(), 1.0f);
  std::fill(power_.begin(), power_.end(), 0.0f);
  probability_ = 0.0f;
}

void WindStage::process(float& L, float& R, float& refL, float& refR, const StageControl& c) {
  probe_.record(c.enabled, c.amount, c.listen);
  if (!finite(L, R) || !finite(refL, refR)) {
    // A value that is not finite never enters the frames: the stage starts over on silence.
    reset();
    L = R = refL = refR = 0.0f;
  }
  const float target = c.enabled ? std::sqrt(std::clamp(c.amount, 0.0f, 1.0f)) : 0.0f;
  if (frame_.resume(target)) restartHops();
  bool bad = false;
  const bool hop = frame_.step(L, R, refL, refR, target, c.listen, bad);
  if (hop) processHop(frame_.lastIndex());
  frame_.advance();
  if (bad || !std::isfinite(probability_)) {
    reset();
    L = R = refL = refR = 0.0f;
  }
}

void WindStage::process(float* L, float* R, float* refL, float* refR, int n,
                        const StageControl& c) {
  const float target = c.enabled ? std::sqrt(std::clamp(c.amount, 0.0f, 1.0f)) : 0.0f;
  processInRuns(*this, frame_, probe_, {L, R, refL, refR}, n, c, target, [&](int last) {
    if (!std::isfinite(probability_)) {  // as the one-sample form after such a hop
      reset();
      L[last] = R[last] = refL[last] = refR[last] = 0.0f;
    }
  });
}

double WindStage::windExponent(int k, double f) const {
  constexpr int kBins = SpectralFrame::kBins;
  double sum = 0.0;
  int m = 0;
  for (int j = std::max(1, k - 3); j <= std::min(kBins - 1, k + 3); ++j) {
    if (j == k) continue;
    sum += power_[static_cast<size_t>(j)];
    ++m;
  }
  const double mean = sum / std::max(m, 1);
  const double u = f < 150.0 ? 1.0 : std::clamp((800.0 - f) / 650.0, 0.0, 1.0);
  const double rise = power_[static_cast<size_t>(k)] / (mean + 1e-12);
  const double v = f < 70.0 ? 0.0 : std::clamp((rise - 1.5) * 0.5, 0.0, 1.0);
  return -4.6 * probability_ * u * (1.0 - v);
}

void WindStage::processHop(int64_t h) {
  constexpr int kBins = SpectralFrame::kBins;
  const double fs = frame_.sampleRate();
  const double binHz = fs / SpectralFrame::kSize;
  auto& sL = frame_.spectrum[0];
  auto& sR = frame_.spectrum[1];
  frame_.analyseInput(h, sL.data(), sR.data());
  // Where the reference is the input (no stage before this one changed it), its spectra are
  // the input's, made the same way; the detector reads only their powers.
  const bool referenceIsInput = frame_.referenceIsInput(h);
  if (!referenceIsInput) {
    frame_.analyseReference(h, reference_[0].data(), reference_[1].data());
  }
  const std::complex<float>* refL = referenceIsInput ? sL.data() : reference_[0].data();
  const std::complex<float>* refR = referenceIsInput ? sR.data() : reference_[1].data();

  bool finitePowers = true;
  for (size_t b = 0; b < static_cast<size_t>(kBins); ++b) {
    power_[b] = 0.5f * (norm2(sL[b]) + norm2(sR[b]));
    finitePowers &= std::isfinite(power_[b]);
  }
  // The detector reads the reference up to 4 kHz.
  double logSum = 0.0, flatSum = 0.0, low = 0.0, mid = 0.0;
  int flatCount = 0;
  for (int k = 0; k < kBins && k * binHz < 4000.0; ++k) {
    const size_t b = static_cast<size_t>(k);
    const double pr = 0.5 * (static_cast<double>(norm2(refL[b])) + norm2(refR[b]));
    const double f = k * binHz;
    if (f >= 45.0 && f <= 450.0) {
      logSum += std::log(std::max(pr, 1e-12));
      flatSum += pr;
      ++flatCount;
    }
    if (f >= 20.0 && f < 250.0) low += pr;
    if (f >= 250.0 && f < 4000.0) mid += pr;
  }
  double flatness = 0.0;
  if (flatCount > 0) flatness = std::exp(logSum / flatCount) / (flatSum / flatCount + 1e-12);
  double score = 0.0;
  if (low >= 1e-8) {
    const double flatFloor = 0.03 + 0.06 * std::max(fs / 48000.0 - 1.0, 0.0);
    const double a = std::clamp((flatness - flatFloor) / 0.15, 0.0, 1.0);
    // The low share tells wind from voice: a low voice carries up to about 0.8 of its power
    // below 250 Hz (the sample voice's 99th percentile is 0.79), rumble 0.9 and more. Counting
    // shares from 0.05 on took clean voiced speech for wind (3-4 dB out of 62-500 Hz at 100 %);
    // the flatness cannot tell them apart (voice is flatter over 45-450 Hz than sloped rumble).
    const double b = std::clamp((low / (mid + low + 1e-12) - 0.8) * 10.0, 0.0, 1.0);
    score = a * b;
  }
  {
    const double p = probability_;
    const double tau = score > p ? 0.04 : 0.3;
    probability_ = static_cast<float>(p + (score - p) * (1.0 - std::exp(-512.0 / (fs * tau))));
  }

  // Most bins (from 800 Hz up, or every bin while no wind is seen) have an exponent of exactly
  // 0, whose exponential is exactly 1: there u or the probability is 0 and 1 - v is finite
  // whenever the powers and the probability are (a probability that is not finite resets the
  // stage after this hop anyway). Those bins skip the neighbours' mean.
  const bool zeroAbove800 = finitePowers && std::isfinite(probability_);
  const bool noWind = zeroAbove800 && probability_ == 0.0f;
  for (int k = 0; k < kBins; ++k) {
    const size_t b = static_cast<size_t>(k);
    const double f = k * binHz;
    const bool zero = noWind || (zeroAbove800 && f >= 800.0);
    const double exponent = zero ? 0.0 : windExponent(k, f);
    const float target = exponent == 0.0 ? 1.0f : static_cast<float>(std::exp(exponent));
    gains_[b] += 0.45f * (target - gains_[b]);
    sL[b] *= gains_[b];
    sR[b] *= gains_[b];
  }
  frame_.synthesise(h, sL.data(), sR.data());
}

// ---- De-reverb ----

DereverbStage::DereverbStage()
    : predictors_(2 * kBlocks),
      history_(2 * kHistory * kMaxSpacing * SpectralFrame::kBins, {0.0f, 0.0f}),
      lateWeights_(kBlocks * kLanes, 0.0),
      errorWeights_(kBlocks * kLanes, 0.0) {
  restartHops(false);
}

DereverbStage::Predictor DereverbStage::PredictorBlock::lane(int l) const {
  Predictor p;
  for (int j = 0; j < kTaps; ++j) {
    p.wRe[j] = wRe[j][l];
    p.wIm[j] = wIm[j][l];
  }
  for (int i = 0; i < kPacked; ++i) {
    p.pRe[i] = pRe[i][l];
    p.pIm[i] = pIm[i][l];
  }
  p.errorPower = errorPower[l];
  p.latePower = latePower[l];
  p.gain = gain[l];
  return p;
}

void DereverbStage::PredictorBlock::setLane(int l, const Predictor& p) {
  for (int j = 0; j < kTaps; ++j) {
    wRe[j][l] = p.wRe[j];
    wIm[j][l] = p.wIm[j];
  }
  for (int i = 0; i < kPacked; ++i) {
    pRe[i][l] = p.pRe[i];
    pIm[i][l] = p.pIm[i];
  }
  errorPower[l] = p.errorPower;
  latePower[l] = p.latePower;
  gain[l] = p.gain;
}

int DereverbStage::tapSpacingAt(double sampleRate) {
  return static_cast<int>(std::clamp(std::lround(sampleRate / 48000.0), 1L, long{kMaxSpacing}));
}

double DereverbStage::lateBelowAt(double sampleRate) {
  return kLateBelow * std::min(sampleRate / kFullLateFrom, 1.0);
}

DereverbStage::CutWeights DereverbStage::cutWeightsAt(double hz, double sampleRate) {
  const double t = std::clamp((hz - kFadeFrom) / (kFadeTo - kFadeFrom), 0.0, 1.0);
  const double below = lateBelowAt(sampleRate);
  return {below + (1.0 - below) * t, t};
}

void DereverbStage::resetPredictor(Predictor& p) {
  for (int j = 0; j < kTaps; ++j) p.wRe[j] = p.wIm[j] = 0.0;
  for (int i = 0; i < kPacked; ++i) p.pRe[i] = p.pIm[i] = 0.0;
  for (int r = 0; r < kTaps; ++r) p.pRe[packedIndex(r, r)] = 100.0;
  p.errorPower = 1e-6;
  p.latePower = 0.0;
  p.gain = 1.0f;
}

void DereverbStage::prepare(double sampleRate) {
  prepareCommon(sampleRate);
  frame_.prepare(sampleRate);
  lateCoefficient_ = std::exp(-512.0 / (0.12 * sampleRate));
  tapSpacing_ = tapSpacingAt(sampleRate);
  historySlots_ = static_cast<size_t>(kHistory * tapSpacing_);
  warmUp_ = static_cast<uint64_t>((3 + kTaps - 1) * tapSpacing_ + 1);
  for (int k = 0; k < SpectralFrame::kBins; ++k) {
    const CutWeights w = cutWeightsAt(k * sampleRate / SpectralFrame::kSize, sampleRate);
    lateWeights_[static_cast<size_t>(k)] = w.late;
    errorWeights_[static_cast<size_t>(k)] = w.error;
  }
  // Bin 1's main lobe reaches down to 0 Hz; from 122.9 kHz up, where the bin itself stands
  // above 60 Hz, cutting it would cut the octave below the stage's range. So bin 2 is the
  // lowest adapted at any rate (below that rate the 60 Hz limit comes first). The bins are
  // found with the very product the hops once tested, bin by bin.
  const double binHz = sampleRate / SpectralFrame::kSize;
  firstAdapted_ = SpectralFrame::kBins;
  lastAdapted_ = -1;
  for (int k = 2; k < SpectralFrame::kBins; ++k) {
    const double f = k * binHz;
    if (f < 60.0 || f > 10000.0) continue;
    firstAdapted_ = std::min(firstAdapted_, k);
    lastAdapted_ = k;
  }
  reset();
}

void DereverbStage::reset() {
  frame_.clear();
  restartHops(false);
}

void DereverbStage::restartHops(bool spread) {
  hopCount_ = 0;
  spreadReset_ = spread;
  if (!spread) {
    Predictor rest;
    resetPredictor(rest);
    for (PredictorBlock& b : predictors_)
      for (int l = 0; l < kLanes; ++l) b.setLane(l, rest);
  }
  // Only the slots of the current spacing are read; each channel's start depends on it.
  std::fill_n(history_.begin(), 2 * historySlots_ * SpectralFrame::kBins, std::complex<float>{});
}

void DereverbStage::process(float& L, float& R, float& refL, float& refR, const StageControl& c) {
  probe_.record(c.enabled, c.amount, c.listen);
  if (!finite(L, R) || !finite(refL, refR)) {
    // A value that is not finite never enters the frames: the stage starts over on silence.
    reset();
    L = R = refL = refR = 0.0f;
  }
  const float target = c.enabled ? std::clamp(c.amount, 0.0f, 1.0f) : 0.0f;
  if (frame_.resume(target)) restartHops(true);
  bool bad = false;
  const bool hop = frame_.step(L, R, refL, refR, target, c.listen, bad);
  if (hop) processHop(frame_.lastIndex());
  frame_.advance();
  if (bad) {
    reset();
    L = R = refL = refR = 0.0f;
  }
}

void DereverbStage::process(float* L, float* R, float* refL, float* refR, int n,
                            const StageControl& c) {
  const float target = c.enabled ? std::clamp(c.amount, 0.0f, 1.0f) : 0.0f;
  processInRuns(*this, frame_, probe_, {L, R, refL, refR}, n, c, target, [](int) {});
}

namespace {

// A bin whose power has risen by more than this factor since the last hop is at an onset.
constexpr double kOnsetRise = 2.0;

// The bin's smoothed gain after a hop: halfway from the last toward the cut, or at an onset the
// cut itself when it is the higher. Shared by adaptBin and adaptFour, so both round alike.
float smoothedGain(float last, double cut, std::complex<float> x, std::complex<float> previous) {
  const double xr = x.real(), xi = x.imag(), pr = previous.real(), pi = previous.imag();
  const bool onset = xr * xr + xi * xi > kOnsetRise * (pr * pr + pi * pi);
  const float g = static_cast<float>(cut);
  return onset && g > last ? g : last + 0.5f * (g - last);
}

}  // namespace

std::complex<float> DereverbStage::adaptBin(Predictor& p, std::complex<float> xf,
                                            const std::complex<double>* y,
                                            const CutWeights& weights,
                                            std::complex<float> previous) {
  constexpr double kLambda = 0.995;
  const double xr = xf.real(), xi = xf.imag();
  // Prediction h = sum conj(w_j) y_j and error e = x - h.
  double hr = 0.0, hi = 0.0;
  for (int j = 0; j < kTaps; ++j) {
    hr += p.wRe[j] * y[j].real() + p.wIm[j] * y[j].imag();
    hi += p.wRe[j] * y[j].imag() - p.wIm[j] * y[j].real();
  }
  const double er = xr - hr, ei = xi - hi;
  const double e2 = er * er + ei * ei;
  p.errorPower = 0.9 * p.errorPower + 0.1 * e2;

  // pi = P y and d = lambda max(sigma, 1e-8) + Re(y^H pi), floored at 1e-10.
  double piRe[kTaps], piIm[kTaps];
  double quad = 0.0;
  for (int r = 0; r < kTaps; ++r) {
    double sr = 0.0, si = 0.0;
    for (int j = 0; j < kTaps; ++j) {
      // Below the diagonal, the conjugate of the entry above it.
      const int at = r <= j ? packedIndex(r, j) : packedIndex(j, r);
      const double pr = p.pRe[at], pi = r <= j ? p.pIm[at] : -p.pIm[at];
      sr += pr * y[j].real() - pi * y[j].imag();
      si += pr * y[j].imag() + pi * y[j].real();
    }
    piRe[r] = sr;
    piIm[r] = si;
    quad += y[r].real() * sr + y[r].imag() * si;
  }
  double d = kLambda * std::max(p.errorPower, 1e-8) + quad;
  d = std::max(d, 1e-10);
  if (std::isfinite(d)) {
    const double inv = 1.0 / d;
    for (int j = 0; j < kTaps; ++j) {
      // w_j += (pi_j / d) conj(e)
      const double gr = piRe[j] * inv, gi = piIm[j] * inv;
      p.wRe[j] += gr * er + gi * ei;
      p.wIm[j] += gi * er - gr * ei;
    }
    // P stays exactly Hermitian: it starts so, and the update of entry (j, r) is made of the
    // same products as that of (r, j), with the imaginary part's operands negated, which
    // floating point carries exactly. So only the upper triangle is worked out.
    const double scale = 1.0 / kLambda;
    for (int r = 0; r < kTaps; ++r) {
      for (int j = r; j < kTaps; ++j) {
        // (pi pi^H)_rj = pi_r conj(pi_j)
        const double outerRe = piRe[r] * piRe[j] + piIm[r] * piIm[j];
        const double outerIm = piIm[r] * piRe[j] - piRe[r] * piIm[j];
        double& pr = p.pRe[packedIndex(r, j)];
        double& pi = p.pIm[packedIndex(r, j)];
        pr = (pr - outerRe * inv) * scale;
        pi = (pi - outerIm * inv) * scale;
      }
    }
  }
  // A diverged matrix, or an error power that went infinite (after an infinite input it would
  // otherwise freeze the predictor for good), starts the bin afresh.
  const double p00 = p.pRe[0];
  if (!std::isfinite(p00) || !std::isfinite(p.pIm[0]) || p00 > 1e8 ||
      !std::isfinite(p.errorPower)) {
    resetPredictor(p);
  }

  p.latePower = lateCoefficient_ * p.latePower + (1.0 - lateCoefficient_) * (hr * hr + hi * hi);
  const double x2 = xr * xr + xi * xi;
  const double g1 = std::sqrt(std::max(1.0 - 0.65 * p.latePower / std::max(x2, 1e-9), 0.04));
  const double g2 = std::sqrt(e2) / std::max(std::sqrt(x2), 1e-9);
  const double late = 1.0 - weights.late * (1.0 - std::clamp(g1, 0.2, 1.0));
  const double error = 1.0 - weights.error * (1.0 - std::clamp(g2, 0.2, 1.0));
  double gain = std::min(late, error);
  if (!std::isfinite(gain)) {
    resetPredictor(p);
    gain = 1.0;
  }
  p.gain = smoothedGain(p.gain, gain, xf, previous);
  return xf * p.gain;
}

namespace {

// The wide builds of adaptLanes are GCC's: clang asks every function that passes a register
// along, the shared template included, to carry the target itself, so a clang build adapts one
// bin at a time (the same bits); its stand-ins write no lane. In the wide builds nothing is
// contracted (see cpu_features.h).
#if defined(__clang__)
constexpr bool kWideBuilds = false;
unsigned adaptAvx512(DereverbStage::PredictorBlock&, const DereverbStage::BlockInput&, unsigned,
                     double, double*) {
  return 0;
}
unsigned adaptAvx2(DereverbStage::PredictorBlock&, const DereverbStage::BlockInput&, unsigned,
                   double, double*) {
  return 0;
}
#else
constexpr bool kWideBuilds = true;
SORVEX_EXACT_VECTORS_BEGIN

// The operations adaptLanes needs on a register of lanes, for AVX2 (four doubles, a mask of
// all bits set or clear per lane) and AVX-512 (eight, a bit per lane). Each carries its target
// and is inlined once adaptLanes is inlined into a function of that target. max(a, b) and
// min(a, b) are (a > b) ? a : b and (a < b) ? a : b, as MAXPD and MINPD are, NaN included.
struct Avx2Lanes {
  [[maybe_unused]] static constexpr int kWidth = 4;
  using V = __m256d;
  using Mask = __m256d;
#define SORVEX_T __attribute__((target("avx2")))
  SORVEX_T static inline V load(const double* p) { return _mm256_load_pd(p); }
  SORVEX_T static inline V set(double a) { return _mm256_set1_pd(a); }
  SORVEX_T static inline V zero() { return _mm256_setzero_pd(); }
  SORVEX_T static inline V add(V a, V b) { return _mm256_add_pd(a, b); }
  SORVEX_T static inline V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  SORVEX_T static inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  SORVEX_T static inline V div(V a, V b) { return _mm256_div_pd(a, b); }
  SORVEX_T static inline V sqrt(V a) { return _mm256_sqrt_pd(a); }
  SORVEX_T static inline V max(V a, V b) { return _mm256_max_pd(a, b); }
  SORVEX_T static inline V min(V a, V b) { return _mm256_min_pd(a, b); }
  SORVEX_T static inline V negate(V a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
  // v - v is 0 exactly when v is finite.
  SORVEX_T static inline Mask finite(V a) {
    return _mm256_cmp_pd(_mm256_sub_pd(a, a), _mm256_setzero_pd(), _CMP_EQ_OQ);
  }
  SORVEX_T static inline Mask atMost(V a, double b) {
    return _mm256_cmp_pd(a, _mm256_set1_pd(b), _CMP_LE_OQ);
  }
  SORVEX_T static inline Mask both(Mask a, Mask b) { return _mm256_and_pd(a, b); }
  SORVEX_T static inline Mask lanes(unsigned bits) {
    const __m256i bit = _mm256_set_epi64x(8, 4, 2, 1);
    const __m256i set = _mm256_and_si256(_mm256_set1_epi64x(bits), bit);
    return _mm256_castsi256_pd(_mm256_cmpeq_epi64(set, bit));
  }
  SORVEX_T static inline unsigned bits(Mask m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
  SORVEX_T static inline void store(double* p, Mask keep, V v) {
    _mm256_maskstore_pd(p, _mm256_castpd_si256(keep), v);
  }
  SORVEX_T static inline void storeAll(double* p, V v) { _mm256_storeu_pd(p, v); }
#undef SORVEX_T
};

// (The zero-masked forms of max, min and sqrt give the same values on every lane; the plain
// forms start from an undefined register, which GCC 12 reports as used uninitialised.)
struct Avx512Lanes {
  [[maybe_unused]] static constexpr int kWidth = 8;
  using V = __m512d;
  using Mask = __mmask8;
#define SORVEX_T __attribute__((target("avx512f")))
  SORVEX_T static inline V load(const double* p) { return _mm512_load_pd(p); }
  SORVEX_T static inline V set(double a) { return _mm512_set1_pd(a); }
  SORVEX_T static inline V zero() { return _mm512_setzero_pd(); }
  SORVEX_T static inline V add(V a, V b) { return _mm512_add_pd(a, b); }
  SORVEX_T static inline V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  SORVEX_T static inline V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  SORVEX_T static inline V div(V a, V b) { return _mm512_div_pd(a, b); }
  SORVEX_T static inline V sqrt(V a) { return _mm512_maskz_sqrt_pd(0xFF, a); }
  SORVEX_T static inline V max(V a, V b) { return _mm512_maskz_max_pd(0xFF, a, b); }
  SORVEX_T static inline V min(V a, V b) { return _mm512_maskz_min_pd(0xFF, a, b); }
  SORVEX_T static inline V negate(V a) {
    return _mm512_castsi512_pd(
        _mm512_xor_epi64(_mm512_castpd_si512(a), _mm512_set1_epi64(INT64_MIN)));
  }
  SORVEX_T static inline Mask finite(V a) {
    return _mm512_cmp_pd_mask(_mm512_sub_pd(a, a), _mm512_setzero_pd(), _CMP_EQ_OQ);
  }
  SORVEX_T static inline Mask atMost(V a, double b) {
    return _mm512_cmp_pd_mask(a, _mm512_set1_pd(b), _CMP_LE_OQ);
  }
  SORVEX_T static inline Mask both(Mask a, Mask b) { return static_cast<Mask>(a & b); }
  SORVEX_T static inline Mask lanes(unsigned bits) { return static_cast<Mask>(bits); }
  SORVEX_T static inline unsigned bits(Mask m) { return m; }
  SORVEX_T static inline void store(double* p, Mask keep, V v) { _mm512_mask_store_pd(p, keep, v); }
  SORVEX_T static inline void storeAll(double* p, V v) { _mm512_storeu_pd(p, v); }
#undef SORVEX_T
};

// adaptBin for T::kWidth lanes of a block at once, from lane lane0 on, one per lane of the
// registers: the same operations in the same order on every value (no fused multiply-add, and
// std::max, std::min and std::clamp written as the comparisons they are), so the same results
// to the bit. Every rare case (a divisor that is not finite, a predictor to start afresh, a
// gain that is not finite) is known before anything is stored, so a lane that meets one is left
// untouched for adaptBin, as are the lanes not in `active` (bit l for lane lane0 + l). The
// others' predictors are written back field by field with masked stores, their combined cuts
// into cut. Returns the lanes written. It and its lambdas are always inlined, so that the
// operations of T, which carry T's target, are inlined into the build of that target.
#define SORVEX_INLINE __attribute__((always_inline))
template <typename T>
[[gnu::always_inline]] inline unsigned adaptLanes(DereverbStage::PredictorBlock& b, int lane0,
                                                  const DereverbStage::BlockInput& in,
                                                  unsigned active, double late, double* cut) {
  using V = typename T::V;
  using D = DereverbStage;
  constexpr int kTaps = D::kTaps;
  constexpr double kLambda = 0.995;
  const auto load = [lane0](const double* row) SORVEX_INLINE { return T::load(row + lane0); };
  // std::max(a, c) is (a < c) ? c : a, which max(c, a) is for every a.
  const auto maxWith = [](V a, double c) SORVEX_INLINE { return T::max(T::set(c), a); };

  const V xr = load(in.xr), xi = load(in.xi);
  V yr[kTaps], yi[kTaps];
  for (int j = 0; j < kTaps; ++j) {
    yr[j] = load(in.yr[j]);
    yi[j] = load(in.yi[j]);
  }
  // Prediction h = sum conj(w_j) y_j and error e = x - h.
  V hr = T::zero(), hi = T::zero();
  for (int j = 0; j < kTaps; ++j) {
    const V wr = load(b.wRe[j]), wi = load(b.wIm[j]);
    hr = T::add(hr, T::add(T::mul(wr, yr[j]), T::mul(wi, yi[j])));
    hi = T::add(hi, T::sub(T::mul(wr, yi[j]), T::mul(wi, yr[j])));
  }
  const V er = T::sub(xr, hr), ei = T::sub(xi, hi);
  const V e2 = T::add(T::mul(er, er), T::mul(ei, ei));
  const V errorPower = T::add(T::mul(T::set(0.9), load(b.errorPower)), T::mul(T::set(0.1), e2));

  // pi = P y and d = lambda max(sigma, 1e-8) + Re(y^H pi), floored at 1e-10.
  V piRe[kTaps], piIm[kTaps];
  V quad = T::zero();
  for (int r = 0; r < kTaps; ++r) {
    V sr = T::zero(), si = T::zero();
    for (int j = 0; j < kTaps; ++j) {
      // Below the diagonal, the conjugate of the entry above it.
      const int at = r <= j ? D::packedIndex(r, j) : D::packedIndex(j, r);
      const V pr = load(b.pRe[at]), pi = r <= j ? load(b.pIm[at]) : T::negate(load(b.pIm[at]));
      sr = T::add(sr, T::sub(T::mul(pr, yr[j]), T::mul(pi, yi[j])));
      si = T::add(si, T::add(T::mul(pr, yi[j]), T::mul(pi, yr[j])));
    }
    piRe[r] = sr;
    piIm[r] = si;
    quad = T::add(quad, T::add(T::mul(yr[r], sr), T::mul(yi[r], si)));
  }
  const V d = maxWith(T::add(T::mul(T::set(kLambda), maxWith(errorPower, 1e-8)), quad), 1e-10);
  const V inv = T::div(T::set(1.0), d);
  const V scale = T::set(1.0 / kLambda);
  // Entry (r, j) of P after the update, (P - pi pi^H / d) / lambda, where (pi pi^H)_rj is
  // pi_r conj(pi_j).
  const auto updatedRe = [&](int r, int j) SORVEX_INLINE {
    const V outerRe = T::add(T::mul(piRe[r], piRe[j]), T::mul(piIm[r], piIm[j]));
    return T::mul(T::sub(load(b.pRe[D::packedIndex(r, j)]), T::mul(outerRe, inv)), scale);
  };
  const auto updatedIm = [&](int r, int j) SORVEX_INLINE {
    const V outerIm = T::sub(T::mul(piIm[r], piRe[j]), T::mul(piRe[r], piIm[j]));
    return T::mul(T::sub(load(b.pIm[D::packedIndex(r, j)]), T::mul(outerIm, inv)), scale);
  };

  // The rare cases, all known before anything is stored.
  const V p00 = updatedRe(0, 0);
  auto ok = T::both(T::finite(d), T::finite(p00));
  ok = T::both(ok, T::finite(updatedIm(0, 0)));
  ok = T::both(ok, T::atMost(p00, 1e8));
  ok = T::both(ok, T::finite(errorPower));
  const V latePower = T::add(T::mul(T::set(late), load(b.latePower)),
                             T::mul(T::set(1.0 - late), T::add(T::mul(hr, hr), T::mul(hi, hi))));
  const V x2 = T::add(T::mul(xr, xr), T::mul(xi, xi));
  const V g1 = T::sqrt(maxWith(
      T::sub(T::set(1.0), T::div(T::mul(T::set(0.65), latePower), maxWith(x2, 1e-9))), 0.04));
  const V g2 = T::div(T::sqrt(e2), maxWith(T::sqrt(x2), 1e-9));
  // std::clamp(v, lo, hi) is (v < lo) ? lo : (hi < v) ? hi : v, which max(lo, min(hi, v)) is,
  // a NaN included; std::min(a, b) is (b < a) ? b : a, which min(b, a) is.
  const auto clampCut = [](V v) SORVEX_INLINE { return T::max(T::set(0.2), T::min(T::set(1.0), v)); };
  const V one = T::set(1.0);
  const V lateCut = T::sub(one, T::mul(load(in.lateWeight), T::sub(one, clampCut(g1))));
  const V errorCut = T::sub(one, T::mul(load(in.errorWeight), T::sub(one, clampCut(g2))));
  const V gain = T::min(errorCut, lateCut);
  ok = T::both(ok, T::finite(gain));
  const auto keep = T::both(ok, T::lanes(active));
  const auto store = [&](double* row, V v) SORVEX_INLINE { T::store(row + lane0, keep, v); };

  for (int j = 0; j < kTaps; ++j) {
    // w_j += (pi_j / d) conj(e)
    const V gr = T::mul(piRe[j], inv), gi = T::mul(piIm[j], inv);
    store(b.wRe[j], T::add(load(b.wRe[j]), T::add(T::mul(gr, er), T::mul(gi, ei))));
    store(b.wIm[j], T::add(load(b.wIm[j]), T::sub(T::mul(gi, er), T::mul(gr, ei))));
  }
  // P stays exactly Hermitian (see adaptBin), so only the upper triangle is worked out.
  for (int r = 0; r < kTaps; ++r) {
    for (int j = r; j < kTaps; ++j) {
      const int at = D::packedIndex(r, j);
      store(b.pIm[at], updatedIm(r, j));
      store(b.pRe[at], updatedRe(r, j));
    }
  }
  store(b.errorPower, errorPower);
  store(b.latePower, latePower);
  T::storeAll(cut, gain);
  return T::bits(keep);
}

#undef SORVEX_INLINE

// The builds of adaptLanes: the whole block in one pass of AVX-512, or in two of AVX2.
__attribute__((target("avx512f"))) unsigned adaptAvx512(DereverbStage::PredictorBlock& b,
                                                       const DereverbStage::BlockInput& in,
                                                       unsigned active, double late,
                                                       double* cut) {
  return adaptLanes<Avx512Lanes>(b, 0, in, active, late, cut);
}

__attribute__((target("avx2"))) unsigned adaptAvx2(DereverbStage::PredictorBlock& b,
                                                   const DereverbStage::BlockInput& in,
                                                   unsigned active, double late, double* cut) {
  unsigned written = 0;
  for (int lane0 = 0; lane0 < DereverbStage::kLanes; lane0 += 4) {
    const unsigned four = (active >> lane0) & 0xFu;
    if (four != 0) written |= adaptLanes<Avx2Lanes>(b, lane0, in, four, late, cut + lane0) << lane0;
  }
  return written;
}

SORVEX_EXACT_VECTORS_END
#endif

}  // namespace

std::complex<float> DereverbStage::adaptLane(PredictorBlock& block, int l, const BlockInput& in) {
  Predictor p = block.lane(l);
  std::complex<double> y[kTaps];
  for (int j = 0; j < kTaps; ++j) y[j] = {in.yr[j][l], in.yi[j][l]};
  const std::complex<float> out =
      adaptBin(p, in.x[l], y, {in.lateWeight[l], in.errorWeight[l]}, in.previous[l]);
  block.setLane(l, p);
  return out;
}

bool DereverbStage::runs(LaneBuild build) {
  switch (build) {
    case LaneBuild::kOneByOne: return true;
    case LaneBuild::kAvx2: return kWideBuilds && dsp::kHaveAvx2;
    case LaneBuild::kAvx512: return kWideBuilds && dsp::kHaveAvx512;
  }
  return false;
}

DereverbStage::LaneBuild DereverbStage::widestBuild() {
  return runs(LaneBuild::kAvx512) ? LaneBuild::kAvx512
         : runs(LaneBuild::kAvx2) ? LaneBuild::kAvx2
                                  : LaneBuild::kOneByOne;
}

void DereverbStage::adaptBlock(PredictorBlock& block, const BlockInput& in, unsigned active,
                               std::complex<float>* out, LaneBuild build) {
  unsigned written = 0;
  double cut[kLanes];
  switch (build) {
    case LaneBuild::kOneByOne: break;
    case LaneBuild::kAvx2: written = adaptAvx2(block, in, active, lateCoefficient_, cut); break;
    case LaneBuild::kAvx512: written = adaptAvx512(block, in, active, lateCoefficient_, cut); break;
  }
  for (int l = 0; l < kLanes; ++l) {
    if (((active >> l) & 1u) == 0) continue;
    if (((written >> l) & 1u) == 0) {
      out[l] = adaptLane(block, l, in);
      continue;
    }
    block.gain[l] = smoothedGain(block.gain[l], cut[l], in.x[l], in.previous[l]);
    out[l] = in.x[l] * block.gain[l];
  }
}

void DereverbStage::gatherBlock(int first, const std::complex<float>* spectrum,
                                const std::complex<float>* history, const size_t* tapSlot,
                                size_t lastSlot, BlockInput& in) const {
  // Bins past the last read as 0; every other block is whole, and its rows go two values at a
  // time: (re0, im0, re1, im1) to (re0, re1, im0, im1), each pair widened exactly to doubles.
  const int count = std::min(kLanes, SpectralFrame::kBins - first);
  const size_t b = static_cast<size_t>(first);
  const auto split = [count](const std::complex<float>* row, double* re, double* im) {
    const float* v = reinterpret_cast<const float*>(row);
    if (count == kLanes) {
      for (int l = 0; l < kLanes; l += 2) {
        const __m128 pair = _mm_loadu_ps(v + 2 * l);
        const __m128 parts = _mm_shuffle_ps(pair, pair, _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_pd(re + l, _mm_cvtps_pd(parts));
        _mm_storeu_pd(im + l, _mm_cvtps_pd(_mm_movehl_ps(parts, parts)));
      }
      return;
    }
    for (int l = 0; l < kLanes; ++l) {
      re[l] = l < count ? v[2 * l] : 0.0f;
      im[l] = l < count ? v[2 * l + 1] : 0.0f;
    }
  };
  for (int l = 0; l < kLanes; ++l) {
    in.x[l] = l < count ? spectrum[b + static_cast<size_t>(l)] : std::complex<float>{};
    in.previous[l] = l < count ? history[lastSlot + b + static_cast<size_t>(l)] : std::complex<float>{};
  }
  split(spectrum + b, in.xr, in.xi);
  for (int j = 0; j < kTaps; ++j) split(history + tapSlot[j] + b, in.yr[j], in.yi[j]);
  std::copy_n(lateWeights_.begin() + static_cast<ptrdiff_t>(b), kLanes, in.lateWeight);
  std::copy_n(errorWeights_.begin() + static_cast<ptrdiff_t>(b), kLanes, in.errorWeight);
}

void DereverbStage::processHop(int64_t h) {
  constexpr int kBins = SpectralFrame::kBins;
  auto& spectrum = frame_.spectrum;
  frame_.analyseInput(h, spectrum[0].data(), spectrum[1].data());
  if (spreadReset_ && hopCount_ < kWarmUp) {
    Predictor rest;
    resetPredictor(rest);
    const size_t n = 2 * static_cast<size_t>(kBins), part = static_cast<size_t>(hopCount_);
    for (size_t i = part * n / kWarmUp; i < (part + 1) * n / kWarmUp; ++i) {
      const int ch = static_cast<int>(i / kBins), k = static_cast<int>(i % kBins);
      block(ch, k).setLane(k % kLanes, rest);
    }
    spreadReset_ = hopCount_ + 1 < kWarmUp;
  }
  const uint64_t slots = historySlots_;
  const size_t slot = static_cast<size_t>(hopCount_ % slots);
  // The history slots of the taps, the same for every bin.
  size_t tapSlot[kTaps];
  for (int j = 0; j < kTaps; ++j) {
    const uint64_t back = static_cast<uint64_t>((3 + j) * tapSpacing_);
    tapSlot[j] = static_cast<size_t>((hopCount_ + slots - back) % slots) * kBins;
  }
  const size_t lastSlot = static_cast<size_t>((hopCount_ + slots - 1) % slots) * kBins;
  for (int ch = 0; ch < 2; ++ch) {
    std::complex<float>* history = history_.data() + static_cast<size_t>(ch) * slots * kBins;
    std::complex<float>* s = spectrum[ch].data();
    std::copy(s, s + kBins, history + slot * kBins);
    if (hopCount_ < warmUp_) continue;
    // Every bin is independent of the others: they go a block at a time, each with the lanes
    // of its bins in range whose value is not all but silent.
    for (int first = firstAdapted_ - firstAdapted_ % kLanes; first <= lastAdapted_; first += kLanes) {
      unsigned active = 0;
      for (int l = 0; l < kLanes; ++l) {
        const int k = first + l;
        if (k >= firstAdapted_ && k <= lastAdapted_ && !(norm2(s[k]) < 1e-14f)) active |= 1u << l;
      }
      if (active == 0) continue;
      BlockInput in;
      gatherBlock(first, s, history, tapSlot, lastSlot, in);
      std::complex<float> out[kLanes];
      adaptBlock(block(ch, first), in, active, out);
      for (int l = 0; l < kLanes; ++l)
        if ((active >> l) & 1u) s[first + l] = out[l];
    }
  }
  frame_.synthesise(h, spectrum[0].data(), spectrum[1].data());
  ++hopCount_;
}

}  // namespace sorvex
