/*
 * Computes and caches what the tone plot shows: the spectra of the latest ring samples before and
 * after the EQ and cut stages, and the response of those stages. makeToneKey reduces the
 * parameters to a small array of floats, which update compares with the cached one. A new sample
 * count alone redoes the spectra, while a changed key redoes the response too. Both computations
 * run private stages built from the cached key and share one FFT buffer, so they must run one
 * after the other. The level readers only convert cached bins to dB, so update has to come first.
 */
#include "editor/editor_style.h"
#include "editor/tone_view.h"

#include <algorithm>
#include <cmath>

#include "engine/stages/tone_shaping.h"
#include "params/param_table.h"
#include "params/settings_snapshot.h"

namespace sorvex {

namespace {

// These index ToneKey, and the tests read the key by number (9 is the mix, 10 and 11 the listens),
// so the order matters.
enum KeyField { kFs, kLowDb, kMidDb, kHighDb, kShape, kLowCut, kHighCut, kLowHz, kHighHz, kW,
                kEqListen, kCutListen };

// Fresh EQ and cut instances designed for the key's settings, resting at their targets so that
// nothing ramps.
struct ToneStages {
  EqStage eq;
  CutStage cut;
  EqSettings eqSettings;
  CutSettings cutSettings;
  float w = 0.0f;

  ToneStages(const ToneKey& k, bool listen) {
    const double fs = k[kFs];
    // Shape off disables the EQ and both cuts and designs the bands at 0 dB, but leaves w as the
    // key has it.
    const bool shape = k[kShape] != 0.0f;
    eqSettings.enabled = shape;
    eqSettings.lowDb = k[kLowDb];
    eqSettings.midDb = k[kMidDb];
    eqSettings.highDb = k[kHighDb];
    eqSettings.listenBand = listen ? static_cast<int>(k[kEqListen]) : -1;
    cutSettings.lowEnabled = shape && k[kLowCut] != 0.0f;
    cutSettings.highEnabled = shape && k[kHighCut] != 0.0f;
    cutSettings.lowHz = k[kLowHz];
    cutSettings.highHz = k[kHighHz];
    cutSettings.listenCut = listen ? static_cast<int>(k[kCutListen]) : -1;
    w = k[kW];

    const auto design = [&](float db) {
      return shape ? std::clamp(db, -EqStage::kMaxGainDb, EqStage::kMaxGainDb) : 0.0f;
    };
    eq.prepare(fs);
    eq.setSmoothedGains(design(k[kLowDb]), design(k[kMidDb]), design(k[kHighDb]));
    eq.updateCoefficients();
    cut.prepare(fs);
    cut.setSmoothedFrequencies(std::clamp(k[kLowHz], CutStage::kLowCutMinHz, CutStage::kLowCutMaxHz),
                               std::clamp(k[kHighHz], CutStage::kHighCutMinHz, CutStage::kHighCutMaxHz));
    cut.setSmoothedEnables(cutSettings.lowEnabled ? 1.0f : 0.0f, cutSettings.highEnabled ? 1.0f : 0.0f);
    cut.updateCoefficients(true);
  }

  // One stereo sample: what the chain's shape mix (or the listened band or cut) gives.
  void process(float& L, float& R) {
    // The stages overwrite L and R, so the dry pair the mix needs is saved first. The cut stage
    // receives the EQ's output.
    const float dryL = L, dryR = R;
    float bandL, bandR, cutL, cutR;
    eq.process(L, R, eqSettings, bandL, bandR);
    cut.process(L, R, cutSettings, cutL, cutR);
    if (eqSettings.listenBand >= 0 && eqSettings.listenBand <= 2) {
      L = w * bandL;
      R = w * bandR;
    } else if (cutSettings.listenCut == 0 || cutSettings.listenCut == 1) {
      L = w * cutL;
      R = w * cutR;
    } else {
      // With dry 1, a wet value of 3.98 and w = 0.5 this gives 1 + 0.5 * 2.98 = 2.49, about +7.9
      // dB; w = 0 returns the dry sample.
      L = dryL + w * (L - dryL);
      R = dryR + w * (R - dryR);
    }
  }
};

// The transform of the FFT's data, bins 0 ... 2048 kept.
void keepBins(dsp::RadixFft& fft, std::vector<std::complex<float>>& out) {
  fft.transform(false);
  const std::complex<double>* d = fft.data();
  // The callers' input is real, so the bins above 2048 would only mirror these as conjugates.
  for (int b = 0; b < ToneView::kBins; ++b) out[b] = std::complex<float>(d[b]);
}

}  // namespace

ToneKey makeToneKey(const double* values, int listenStage, double sampleRate) {
  const auto value = [&](int p) { return static_cast<float>(values[p]); };
  const auto on = [&](int p) { return value(p) > 0.5f; };
  ToneKey k{};
  k[kFs] = static_cast<float>(sampleRate);
  // A band that is off counts 0 dB, so turning its knob leaves the key equal and recomputes
  // nothing. The cut frequencies below are kept even when their cut is off.
  k[kLowDb] = on(kEqLowOn) ? value(kEqLow) : 0.0f;
  k[kMidDb] = on(kEqMidOn) ? value(kEqMid) : 0.0f;
  k[kHighDb] = on(kEqHighOn) ? value(kEqHigh) : 0.0f;
  k[kShape] = on(kShapeOn) ? 1.0f : 0.0f;
  k[kLowCut] = on(kLowCutOn) ? 1.0f : 0.0f;
  k[kHighCut] = on(kHighCutOn) ? 1.0f : 0.0f;
  k[kLowHz] = value(kLowCutHz);
  k[kHighHz] = value(kHighCutHz);
  k[kW] = on(kShapeMixOn) ? value(kShapeMix) / 100.0f : 0.0f;
  const bool band = listenStage >= kListenEqLow && listenStage <= kListenEqHigh;
  const bool cut = listenStage == kListenLowCut || listenStage == kListenHighCut;
  k[kEqListen] = band ? static_cast<float>(listenStage - kListenEqLow) : -1.0f;
  k[kCutListen] = cut ? static_cast<float>(listenStage - kListenLowCut) : -1.0f;
  return k;
}

// The factor 0.48 stays below half the rate: 32000 gives 15360, while 44100 would give 21168 and
// is capped at 20000.
float toneMaxFrequency(float sampleRate) { return std::min(0.48f * sampleRate, 20000.0f); }

ToneView::ToneView() : fft_(kFftLog2), response_(kBins), scratch_(4 * kInput) {
  for (auto& s : spectrum_) s.assign(kBins, {});
}

void ToneView::update(const ToneKey& key, const MeterHistory& ring) {
  if (!(key[kFs] > 0.0f)) return;
  // Read once and passed on, so the samples analysed and the count remembered in analysed_ belong
  // together even if the writer advances meanwhile.
  const uint64_t count = ring.sampleCount.load(std::memory_order_acquire);
  const bool sameKey = keyValid_ && key == key_;
  if (sameKey && count == analysed_) return;
  // Stored before computing, because both computations design their stages from key_.
  key_ = key;
  computeSpectra(ring, count);
  if (!sameKey) computeResponse();
}

void ToneView::computeSpectra(const MeterHistory& ring, uint64_t count) {
  float* dryL = scratch_.data();
  float* dryR = dryL + kInput;
  float* outL = dryR + kInput;
  float* outR = outL + kInput;
  // Masking equals a modulo only while kSize is a power of two.
  constexpr uint64_t kMask = MeterHistory::kSize - 1;
  for (int i = 0; i < kInput; ++i) {
    // Signed, because the index is negative while fewer than kInput samples exist; those places
    // read as zeros.
    const int64_t at = static_cast<int64_t>(count) - kInput + i;
    dryL[i] = at < 0 ? 0.0f : ring.timbreL[static_cast<uint64_t>(at) & kMask].load(std::memory_order_relaxed);
    dryR[i] = at < 0 ? 0.0f : ring.timbreR[static_cast<uint64_t>(at) & kMask].load(std::memory_order_relaxed);
  }

  // The after spectrum follows a listened band or cut; computeResponse passes false and always
  // shows the whole mix.
  ToneStages stages(key_, true);
  for (int i = 0; i < kInput; ++i) {
    outL[i] = dryL[i];
    outR[i] = dryR[i];
    stages.process(outL[i], outR[i]);
  }

  // The first half only settles the filters; the second half is windowed and transformed.
  const float* sources[4] = {dryL, dryR, outL, outR};
  // The order is before left, before right, after left, after right, and binLevel picks its pairs
  // by it. The FFT works in place, so its data is refilled for each source.
  for (int s = 0; s < 4; ++s) {
    std::complex<double>* d = fft_.data();
    for (int j = 0; j < kFftSize; ++j) {
      const double hann = 0.5 - 0.5 * std::cos(2.0 * kPi * j / kFftSize);
      d[j] = {hann * sources[s][kFftSize + j], 0.0};
    }
    keepBins(fft_, spectrum_[s]);
  }
  analysed_ = count;
  ++spectra_;
}

void ToneView::computeResponse() {
  ToneStages stages(key_, false);
  std::complex<double>* d = fft_.data();
  // No window here: the Hann window is zero at sample 0 and would erase the impulse.
  for (int i = 0; i < kFftSize; ++i) {
    const float impulse = i == 0 ? 1.0f : 0.0f;
    float L = impulse, R = impulse;
    // Without a listen the stages already give delta + w (y - delta).
    stages.process(L, R);
    d[i] = {L, 0.0};
  }
  keepBins(fft_, response_);
  keyValid_ = true;
  ++responses_;
}

float ToneView::binLevel(Series s, int bin) const {
  double power = 0.0;
  switch (s) {
    case Series::kBefore:
    case Series::kAfter: {
      const int first = s == Series::kBefore ? 0 : 2;
      // The Hann window sums to 2048, and a sine splits between two mirrored bins: amplitude 0.25
      // on a bin centre gives 256, and 256 / 1024 = 0.25, about -12 dB. Bin 0 has no mirror.
      const double scale = bin == 0 ? 1.0 / 2048.0 : 1.0 / 1024.0;
      power = 0.5 * (std::norm(spectrum_[first][bin]) + std::norm(spectrum_[first + 1][bin])) *
              scale * scale;
      break;
    }
    case Series::kResponse:
      power = std::norm(response_[bin]);
      break;
  }
  // The floor of 1e-12 puts silence at -120 dB and keeps zero out of the logarithm.
  return static_cast<float>(10.0 * std::log10(std::max(power, 1e-12)));
}

float ToneView::levelAt(Series s, float f) const {
  if (!(key_[kFs] > 0.0f)) return -120.0f;
  const float p = f * kFftSize / key_[kFs];
  // 1000 Hz at 48000 is bin 85.33, so bins 85 and 86 are blended in dB with r = 0.33. Stopping at
  // kBins - 2 keeps q + 1 a valid bin.
  const int q = std::clamp(static_cast<int>(p), 0, kBins - 2);
  const float r = std::clamp(p - static_cast<float>(q), 0.0f, 1.0f);
  const float a = binLevel(s, q);
  return a + (binLevel(s, q + 1) - a) * r;
}

}  // namespace sorvex
