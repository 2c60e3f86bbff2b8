#include "engine/stages/wind_dereverb.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/dsp/smoothing.h"

namespace sorvex {

namespace {

bool finite(float a, float b) { return std::isfinite(a) && std::isfinite(b); }

float norm2(std::complex<float> v) { return v.real() * v.real() + v.imag() * v.imag(); }

}  // namespace

// ---- Shared frame ----

SpectralFrame::SpectralFrame()
    : window_(kSize), record_(kRing) {
  for (auto& s : spectrum) s.assign(kBins, {0.0f, 0.0f});
  for (auto& r : input_) r.assign(kRing, 0.0f);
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
  for (auto& r : input_) std::fill(r.begin(), r.end(), 0.0f);
  for (auto& r : output_) std::fill(r.begin(), r.end(), 0.0f);
  std::fill(record_.begin(), record_.end(), dsp::ChainFrame{});
  counter_ = 0;
  mix_ = 0.0f;
}

bool SpectralFrame::step(float& L, float& R, float& refL, float& refR, float mixTarget,
                         bool listen, bool& bad) {
  const uint64_t c = counter_;
  const size_t k = static_cast<size_t>(c % kRing);
  input_[0][k] = L;
  input_[1][k] = R;
  record_[k] = {L, R, refL, refR};
  dsp::ChainFrame delayed{};
  if (c >= static_cast<uint64_t>(kLatency)) delayed = record_[static_cast<size_t>((c - kLatency) % kRing)];
  mix_ += mixCoefficient_ * (mixTarget - mix_);
  float outL = delayed.l + mix_ * (output_[0][k] - delayed.l);
  float outR = delayed.r + mix_ * (output_[1][k] - delayed.r);
  output_[0][k] = 0.0f;
  output_[1][k] = 0.0f;
  if (listen) {
    outL = delayed.l - outL;
    outR = delayed.r - outR;
  }
  bad = !finite(outL, outR) || !finite(delayed.refL, delayed.refR);
  L = outL;
  R = outR;
  refL = delayed.refL;
  refR = delayed.refR;
  return !bad && (c + 1) % kHop == 0;
}

template <typename Sample>
void SpectralFrame::analysePair(int64_t h, Sample sample, std::complex<float>* a,
                                std::complex<float>* b) {
  // Both real frames in one complex transform: z = a + i b.
  std::complex<double>* z = fft_.data();
  const int64_t first = h - (kSize - 1);
  for (int i = 0; i < kSize; ++i) {
    const int64_t index = first + i;
    const double w = window_[static_cast<size_t>(i)];
    if (index < 0) {
      z[i] = {0.0, 0.0};
    } else {
      z[i] = {sample(index, 0) * w, sample(index, 1) * w};
    }
  }
  fft_.transform(false);
  for (int k = 0; k < kBins; ++k) {
    const std::complex<double> zk = z[k];
    const std::complex<double> zn = std::conj(z[(kSize - k) % kSize]);
    const std::complex<double> sum = zk + zn, diff = zk - zn;
    a[k] = {static_cast<float>(0.5 * sum.real()), static_cast<float>(0.5 * sum.imag())};
    b[k] = {static_cast<float>(0.5 * diff.imag()), static_cast<float>(-0.5 * diff.real())};
  }
}

void SpectralFrame::analyseInput(int64_t h, std::complex<float>* left, std::complex<float>* right) {
  analysePair(
      h,
      [this](int64_t index, int which) {
        return static_cast<double>(input_[which][static_cast<size_t>(index % kRing)]);
      },
      left, right);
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
  const size_t start = static_cast<size_t>(h + 1);
  for (int i = 0; i < kSize; ++i) {
    const size_t k = (start + static_cast<size_t>(i)) % kRing;
    const double g = window_[static_cast<size_t>(i)] * 0.6666667f;
    output_[0][k] += static_cast<float>(z[i].real() * g);
    output_[1][k] += static_cast<float>(z[i].imag() * g);
  }
}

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
  for (auto& r : reference_) std::fill(r.begin(), r.end(), std::complex<float>{});
  std::fill(gains_.begin(), gains_.end(), 1.0f);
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
  bool bad = false;
  const bool hop = frame_.step(L, R, refL, refR, target, c.listen, bad);
  if (hop) processHop(frame_.lastIndex());
  frame_.advance();
  if (bad || !std::isfinite(probability_)) {
    reset();
    L = R = refL = refR = 0.0f;
  }
}

void WindStage::processHop(int64_t h) {
  constexpr int kBins = SpectralFrame::kBins;
  const double fs = frame_.sampleRate();
  const double binHz = fs / SpectralFrame::kSize;
  auto& sL = frame_.spectrum[0];
  auto& sR = frame_.spectrum[1];
  frame_.analyseInput(h, sL.data(), sR.data());
  frame_.analysePair(
      h,
      [this](int64_t index, int which) {
        const dsp::ChainFrame& f = frame_.record(index);
        return static_cast<double>(which == 0 ? f.refL : f.refR);
      },
      reference_[0].data(), reference_[1].data());

  double logSum = 0.0, flatSum = 0.0, low = 0.0, mid = 0.0;
  int flatCount = 0;
  for (int k = 0; k < kBins; ++k) {
    const size_t b = static_cast<size_t>(k);
    power_[b] = 0.5f * (norm2(sL[b]) + norm2(sR[b]));
    const double pr = 0.5 * (static_cast<double>(norm2(reference_[0][b])) + norm2(reference_[1][b]));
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
    const double b = std::clamp((low / (mid + low + 1e-12) - 0.05) * 4.0, 0.0, 1.0);
    score = a * b;
  }
  {
    const double p = probability_;
    const double tau = score > p ? 0.04 : 0.3;
    probability_ = static_cast<float>(p + (score - p) * (1.0 - std::exp(-512.0 / (fs * tau))));
  }

  for (int k = 0; k < kBins; ++k) {
    const size_t b = static_cast<size_t>(k);
    const double f = k * binHz;
    double sum = 0.0;
    int m = 0;
    for (int j = std::max(1, k - 3); j <= std::min(kBins - 1, k + 3); ++j) {
      if (j == k) continue;
      sum += power_[static_cast<size_t>(j)];
      ++m;
    }
    const double mean = sum / std::max(m, 1);
    const double u = f < 150.0 ? 1.0 : std::clamp((800.0 - f) / 650.0, 0.0, 1.0);
    const double v = f < 70.0 ? 0.0 : std::clamp((power_[b] / (mean + 1e-12) - 1.5) * 0.5, 0.0, 1.0);
    const float target = static_cast<float>(std::exp(-4.6 * probability_ * u * (1.0 - v)));
    gains_[b] += 0.45f * (target - gains_[b]);
    sL[b] *= gains_[b];
    sR[b] *= gains_[b];
  }
  frame_.synthesise(h, sL.data(), sR.data());
}

// ---- De-reverb ----

DereverbStage::DereverbStage()
    : predictors_(2 * SpectralFrame::kBins),
      history_(2 * kHistory * SpectralFrame::kBins, {0.0f, 0.0f}) {
  for (Predictor& p : predictors_) resetPredictor(p);
}

void DereverbStage::resetPredictor(Predictor& p) {
  for (int j = 0; j < kTaps; ++j) p.wRe[j] = p.wIm[j] = 0.0;
  for (int i = 0; i < kTaps * kTaps; ++i) {
    p.pRe[i] = (i % (kTaps + 1) == 0) ? 100.0 : 0.0;
    p.pIm[i] = 0.0;
  }
  p.errorPower = 1e-6;
  p.latePower = 0.0;
  p.gain = 1.0f;
}

void DereverbStage::prepare(double sampleRate) {
  prepareCommon(sampleRate);
  frame_.prepare(sampleRate);
  lateCoefficient_ = std::exp(-512.0 / (0.12 * sampleRate));
  reset();
}

void DereverbStage::reset() {
  frame_.clear();
  hopCount_ = 0;
  for (Predictor& p : predictors_) resetPredictor(p);
  std::fill(history_.begin(), history_.end(), std::complex<float>{});
}

void DereverbStage::process(float& L, float& R, float& refL, float& refR, const StageControl& c) {
  probe_.record(c.enabled, c.amount, c.listen);
  if (!finite(L, R) || !finite(refL, refR)) {
    // A value that is not finite never enters the frames: the stage starts over on silence.
    reset();
    L = R = refL = refR = 0.0f;
  }
  const float target = c.enabled ? std::clamp(c.amount, 0.0f, 1.0f) : 0.0f;
  bool bad = false;
  const bool hop = frame_.step(L, R, refL, refR, target, c.listen, bad);
  if (hop) processHop(frame_.lastIndex());
  frame_.advance();
  if (bad) {
    reset();
    L = R = refL = refR = 0.0f;
  }
}

// Built twice, for AVX2 and for the baseline, and chosen by the processor at load time. No
// fused multiply-add is allowed in either (the AVX2 target does not include it), and nothing
// is reassociated, so both give the same results to the bit.
__attribute__((target_clones("avx2", "default")))
std::complex<float> DereverbStage::adaptBin(Predictor& p, std::complex<float> xf,
                                            const std::complex<double>* y) {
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
      const double pr = p.pRe[r * kTaps + j], pi = p.pIm[r * kTaps + j];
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
    // floating point carries exactly. So the upper triangle is worked out and mirrored.
    const double scale = 1.0 / kLambda;
    for (int r = 0; r < kTaps; ++r) {
      for (int j = r; j < kTaps; ++j) {
        // (pi pi^H)_rj = pi_r conj(pi_j)
        const double outerRe = piRe[r] * piRe[j] + piIm[r] * piIm[j];
        const double outerIm = piIm[r] * piRe[j] - piRe[r] * piIm[j];
        double& pr = p.pRe[r * kTaps + j];
        double& pi = p.pIm[r * kTaps + j];
        pr = (pr - outerRe * inv) * scale;
        pi = (pi - outerIm * inv) * scale;
        p.pRe[j * kTaps + r] = pr;
        p.pIm[j * kTaps + r] = r == j ? pi : -pi;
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
  double gain = std::clamp(std::min(g1, g2), 0.2, 1.0);
  if (!std::isfinite(gain)) {
    resetPredictor(p);
    gain = 1.0;
  }
  p.gain += 0.5f * (static_cast<float>(gain) - p.gain);
  return xf * p.gain;
}

void DereverbStage::processHop(int64_t h) {
  constexpr int kBins = SpectralFrame::kBins;
  const double binHz = frame_.sampleRate() / SpectralFrame::kSize;
  auto& spectrum = frame_.spectrum;
  frame_.analyseInput(h, spectrum[0].data(), spectrum[1].data());
  const size_t slot = static_cast<size_t>(hopCount_ % kHistory);
  for (int ch = 0; ch < 2; ++ch) {
    std::complex<float>* history = history_.data() + static_cast<size_t>(ch) * kHistory * kBins;
    for (int k = 0; k < kBins; ++k) {
      const size_t b = static_cast<size_t>(k);
      const std::complex<float> x = spectrum[ch][b];
      history[slot * kBins + b] = x;
      const double f = k * binHz;
      if (hopCount_ < 11 || f < 60.0 || f > 10000.0 || norm2(x) < 1e-14f) continue;
      std::complex<double> y[kTaps];
      for (int j = 0; j < kTaps; ++j) {
        const size_t old = static_cast<size_t>((hopCount_ - 3 - static_cast<uint64_t>(j)) % kHistory);
        y[j] = history[old * kBins + b];
      }
      Predictor& p = predictors_[static_cast<size_t>(ch * kBins + k)];
      spectrum[ch][b] = adaptBin(p, x, y);
    }
  }
  frame_.synthesise(h, spectrum[0].data(), spectrum[1].data());
  ++hopCount_;
}

}  // namespace sorvex
