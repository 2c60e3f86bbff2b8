#include "engine/dsp/formant_shifter.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/dsp/complex_math.h"
#include "engine/dsp/cpu_features.h"
#include "engine/dsp/envelope_sweep.h"

namespace sorvex::dsp {

namespace {

constexpr float kTwoPiF = 6.2831855f;
constexpr uint64_t kForceHop = ~uint64_t{0};

// Nearest integer of a single-precision value, halves away from zero.
int roundToInt(float x) { return static_cast<int>(std::lround(x)); }

}  // namespace

void SpectralShifter::configure(int channels, int blockSamples, int intervalSamples,
                                bool splitComputation) {
  if (channels < 1) {
    throw std::invalid_argument("SpectralShifter: needs at least one channel, not " +
                                std::to_string(channels));
  }
  if (blockSamples < 1 || intervalSamples < 1) {
    throw std::invalid_argument("SpectralShifter: block " + std::to_string(blockSamples) +
                                " and interval " + std::to_string(intervalSamples) +
                                " must both be at least 1 sample");
  }
  split_ = splitComputation;
  skipped_ = false;
  channels_ = channels;
  const uint64_t ch = static_cast<uint64_t>(channels);
  const uint64_t interval = static_cast<uint64_t>(intervalSamples);
  stft_.configure(ch, ch, static_cast<uint64_t>(blockSamples), interval + 1, 0, 0);
  stft_.setInterval(interval);
  stft_.reset(0.1f);
  analysisRing_.assign(stft_.inputRing().size(), 0.0f);
  shadowRing_.assign(stft_.outputRing().size(), 0.0f);
  shadowSums_.assign(stft_.windowSum().size(), 0.0f);
  snapshotInput();
  snapshotOutput();
  binCount_ = static_cast<int>(stft_.binCount());
  const size_t perBin = ch * stft_.binCount();
  for (auto* v : {&input_, &previous_, &output_, &targetValue_}) v->assign(perBin, Complex{});
  for (auto* v : {&energy_, &targetEnergy_}) v->assign(perBin, 0.0f);
  clearHop();
  envelope_.resize(stft_.binCount() + 2, 0.0f);
  bridgeSum_.assign(stft_.binCount() + 1, 0.0);
  const float stepAngle =
      kTwoPiF * static_cast<float>(stft_.interval()) / static_cast<float>(stft_.fftSize());
  const float startAngle = 0.5f * stepAngle;
  Complex rotor{std::cos(startAngle), std::sin(startAngle)};
  const Complex advance{std::cos(stepAngle), std::sin(stepAngle)};
  rotors_.resize(stft_.binCount());
  for (Complex& r : rotors_) {
    r = rotor;
    rotor = cmul(rotor, advance);
  }
  binCentres_.resize(stft_.binCount());
  gains_.assign(stft_.binCount(), 0.0f);
  for (size_t k = 0; k < binCentres_.size(); ++k) {
    binCentres_[k] = (static_cast<float>(k) + 0.5f) / static_cast<float>(stft_.fftSize());
  }
  hopShare_.resize(interval);
  for (uint64_t j = 0; j < interval; ++j) {
    hopShare_[j] = static_cast<float>(j + 1) / static_cast<float>(interval);
  }
  inputPointers_.assign(ch, nullptr);
  outputPointers_.assign(ch, nullptr);
}

void SpectralShifter::reset() {
  stft_.reset(0.1f);
  restartProcessing();
}

void SpectralShifter::restartProcessing() {
  skipped_ = false;
  snapshotInput();
  snapshotOutput();
  clearBins();
  std::fill(targetEnergy_.begin(), targetEnergy_.end(), 0.0f);
  std::fill(targetValue_.begin(), targetValue_.end(), Complex{});
  std::fill(envelope_.begin(), envelope_.end(), 0.0f);
  clearHop();
  silentSamples_ = 0;
  active_ = true;
  lastInputPosition_ = -1;
  randomState_ = 42;
  processingSteps_ = 0;
  weightedPosition_ = 0.0f;
  fundamentalWeight_ = 0.0f;
  fundamentalBin_ = 0.0f;
}

void SpectralShifter::clearBins() {
  for (auto* v : {&input_, &previous_, &output_}) std::fill(v->begin(), v->end(), Complex{});
  std::fill(energy_.begin(), energy_.end(), 0.0f);
}

void SpectralShifter::snapshotInput() {
  analysisPosition_ = stft_.inputPosition();
  std::copy(stft_.inputRing().begin(), stft_.inputRing().end(), analysisRing_.begin());
}

void SpectralShifter::snapshotOutput() {
  // Only the slots that are read before the next snapshot: one interval from the output
  // position, in each channel's row and in the sums, in at most two runs around the ring.
  const uint64_t block = stft_.blockSamples();
  const uint64_t count = std::min(stft_.interval(), block);
  const uint64_t from = stft_.outputPosition();
  shadowPosition_ = from;
  const uint64_t first = std::min(count, block - from);
  const auto copySlots = [&](const float* source, float* target) {
    std::copy(source + from, source + from + first, target + from);
    std::copy(source, source + (count - first), target);
  };
  for (uint64_t c = 0; c < stft_.outputChannels(); ++c) {
    copySlots(stft_.outputRing().data() + c * block, shadowRing_.data() + c * block);
  }
  copySlots(stft_.windowSum().data(), shadowSums_.data());
}

void SpectralShifter::clearHop() {
  samplesSinceHop_ = kForceHop;
  totalSteps_ = 0;
  stepsDone_ = 0;
  newSpectra_ = false;
  twoAnalyses_ = false;
  shiftActive_ = false;
  timeFactor_ = 0.0f;
}

int SpectralShifter::latency() const {
  return static_cast<int>(stft_.blockSamples() - stft_.analysisPeak() +
                          (split_ ? stft_.interval() : 0) + stft_.synthesisPeak());
}

void SpectralShifter::writeInput(const float* const* inputs, int from, int to) {
  if (to <= from) return;
  for (int c = 0; c < channels_; ++c) inputPointers_[c] = inputs[c] + from;
  stft_.writeInput(inputPointers_.data(), static_cast<uint64_t>(to - from));
}

void SpectralShifter::skip(const float* const* inputs, int inCount) {
  writeInput(inputs, 0, inCount);
  skipped_ = true;
}

void SpectralShifter::process(const float* const* inputs, int inCount, float* const* outputs,
                              int outCount) {
  if (skipped_) {
    stft_.resetOutput(0.1f);
    restartProcessing();
    // The ring has no gap: the first hop's advance is one interval, as between two hops.
    // With -1 (as after configure) the advance would be wrong and the phase error would stay.
    lastInputPosition_ = -static_cast<int>(stft_.interval());
  }
  const int A = channels_;
  const uint64_t block = stft_.blockSamples();
  const uint64_t interval = stft_.interval();

  // Quiet-input bypass.
  float energy = 0.0f;
  for (int c = 0; c < A; ++c) {
    for (int i = 0; i < inCount; ++i) energy += inputs[c][i] * inputs[c][i];
  }
  if (!(energy < 1e-15f)) {  // NaN counts as sound
    silentSamples_ = 0;
    active_ = true;
  } else if (silentSamples_ >= 2 * block) {
    if (active_) {
      active_ = false;
      clearHop();
      clearBins();
    }
    for (int c = 0; c < A; ++c) {
      for (int i = 0; i < outCount; ++i) {
        outputs[c][i] = inCount < 1 ? 0.0f : inputs[c][i % inCount];
      }
    }
    writeInput(inputs, 0, inCount);
    return;
  } else {
    silentSamples_ += static_cast<uint64_t>(std::max(inCount, 0));
  }

  // In runs of samples up to the next hop start: the hop start when due, the steps due by the
  // run's last sample, then the run's output. With split, the output comes from the snapshot,
  // which no step touches, so running the steps first gives the same samples; without it, all
  // steps run before the hop's first sample, as they must.
  int written = 0;
  for (int i = 0; i < outCount;) {
    if (samplesSinceHop_ >= interval) {
      const int p = roundToInt(static_cast<float>(i) * static_cast<float>(inCount) /
                               static_cast<float>(outCount));
      writeInput(inputs, written, p);
      written = std::max(written, p);
      startHop(p);
    }
    const uint64_t untilHop = interval - samplesSinceHop_;
    const int end = static_cast<int>(std::min(static_cast<uint64_t>(outCount), i + untilHop));
    runStepsDueBy(samplesSinceHop_ + static_cast<uint64_t>(end - i - 1));
    samplesSinceHop_ += static_cast<uint64_t>(end - i);
    for (int c = 0; c < A; ++c) outputPointers_[c] = outputs[c] + i;
    const uint64_t count = static_cast<uint64_t>(end - i);
    if (split_) {
      stft_.readOutputs(outputPointers_.data(), count, shadowRing_.data(), shadowSums_.data(),
                        &shadowPosition_);
    } else {
      stft_.readOutputs(outputPointers_.data(), count);
    }
    i = end;
  }

  // Remaining input into the ring.
  writeInput(inputs, written, inCount);
  lastInputPosition_ -= inCount;
}

void SpectralShifter::startHop(int inputPosition) {
  const int A = channels_;
  const uint64_t interval = stft_.interval();
  const int advance = inputPosition - lastInputPosition_;
  lastInputPosition_ = inputPosition;
  samplesSinceHop_ = 0;
  totalSteps_ = 0;
  stepsDone_ = 0;
  snapshotInput();
  if (split_) {
    snapshotOutput();
    stft_.moveOutput(interval);
  }
  newSpectra_ = advance > 0;
  if (newSpectra_) {
    twoAnalyses_ = std::abs(advance - static_cast<int>(interval)) >= 2;
    totalSteps_ += static_cast<uint64_t>(A + 1) * (twoAnalyses_ ? 2 : 1);
  }
  shiftActive_ = !(frequencyFactor == 1.0f);
  timeFactor_ = static_cast<float>(interval) / static_cast<float>(advance < 2 ? 1 : advance);
  processingSteps_ = (newSpectra_ ? 1 : 0) + static_cast<uint64_t>(A) +
                     (newSpectra_ ? static_cast<uint64_t>(A) : 0) + (shiftActive_ ? 3 : 0) + 9;
  totalSteps_ += processingSteps_ + static_cast<uint64_t>(A) + 1;
}

void SpectralShifter::runStepsDueBy(uint64_t sample) {
  // Called before the run's samples are counted: samplesSinceHop_ is the run's first sample.
  uint64_t target;
  if (split_) {
    // Spread evenly: by sample s of the hop, (s + 1) / interval of its steps (sample is below
    // the interval).
    const float due = (static_cast<float>(totalSteps_) + 0.999f) * hopShare_[sample];
    target = std::min(totalSteps_, static_cast<uint64_t>(due));
  } else {
    // Every step before the hop's first sample.
    target = samplesSinceHop_ == 0 ? totalSteps_ : stepsDone_;
  }
  while (stepsDone_ < target) runStep(stepsDone_++);
}

bool SpectralShifter::analysisPass(uint64_t& s, uint64_t back, Complex* Rows::*into) {
  const uint64_t A = static_cast<uint64_t>(channels_);
  if (s < A) {
    stft_.analyse(s, back, analysisRing_.data(), analysisPosition_);
    return true;
  }
  if (s == A) {
    for (int c = 0; c < channels_; ++c) {
      const Complex* row = stft_.spectrum(c);
      std::copy(row, row + binCount_, rows(c).*into);
    }
    return true;
  }
  s -= A + 1;
  return false;
}

void SpectralShifter::runStep(uint64_t s) {
  const uint64_t interval = stft_.interval();
  if (newSpectra_) {
    if (twoAnalyses_ && analysisPass(s, interval, &Rows::previous)) return;
    if (analysisPass(s, 0, &Rows::input)) return;
  }
  if (s < processingSteps_) {
    processStep(s);
    return;
  }
  s -= processingSteps_;
  if (s == 0) {
    for (int c = 0; c < channels_; ++c) {
      const Complex* output = rows(c).output;
      std::copy(output, output + binCount_, stft_.spectrum(c));
    }
    return;
  }
  s -= 1;
  if (s < stft_.outputChannels()) stft_.synthesise(s);
}

void SpectralShifter::processStep(uint64_t step) {
  const int A = channels_;
  const int n = binCount_;
  int s = static_cast<int>(step);

  // A hop with new spectra keeps one step per channel where the bins used to be turned by their
  // centres' phase steps (the advance below does that now): the envelope steps read the factor
  // of the block they run in, so every later step stays at the sample it always ran at.
  if (newSpectra_) {
    if (s < A) return;
    s -= A;
  }

  if (s == 0) {
    measureInputEnergy();
    return;
  }
  int u;
  if (shiftActive_) {
    if (s <= 3) {
      formantStep(s - 1);
      return;
    }
    u = s - 4;
  } else {
    u = s - 1;
  }

  if (u < A) {
    advanceOutput(rows(u), n);
    return;
  }
  if (u < A + 8) {
    lockChunk(u - A);
    return;
  }
  if (u == A + 8 && newSpectra_) {
    std::copy(input_.begin(), input_.end(), previous_.begin());
  }
}

// The per-bin kernels read the rows as interleaved (re, im) floats through restrict
// parameters: the rows of one channel are disjoint arrays, and saying so lets the compiler run
// several bins per vector register with the same arithmetic, bin by bin.
namespace {

float* floats(SpectralShifter::Complex* z) { return reinterpret_cast<float*>(z); }
const float* floats(const SpectralShifter::Complex* z) { return reinterpret_cast<const float*>(z); }

void binEnergies(const float* __restrict input, float* __restrict energy, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    energy[i] = input[2 * i] * input[2 * i] + input[2 * i + 1] * input[2 * i + 1];
  }
}

// output = last output turned by this hop's phase change, cmulConj(cmul(output, input),
// previous), over the larger of the two energies; the targets take this hop's energy and input.
// With kTurn (a hop with new spectra), output and previous are first turned by each bin
// centre's phase step over one interval (rotor); the turned previous is not stored, as the hop
// replaces it by its input before anything reads it again. Elementwise with no fused
// multiply-add, so the AVX2 build (chosen at load time where the processor has it) gives the
// plain build's bits, eight bins at a time.
template <bool kTurn>
[[gnu::always_inline]] inline void advanceBinsBody(
    float* __restrict output, const float* __restrict input, const float* __restrict previous,
    const float* __restrict rotor, float* __restrict targetEnergy,
    const float* __restrict energy, float* __restrict targetValue, int n) {
  for (int k = 0; k < n; ++k) {
    const float last = targetEnergy[k];
    const float e = energy[k];
    targetEnergy[k] = e;
    float outR = output[2 * k], outI = output[2 * k + 1];
    float pr = previous[2 * k], pi = previous[2 * k + 1];
    if constexpr (kTurn) {
      const float rr = rotor[2 * k], ri = rotor[2 * k + 1];
      const float turnedR = outR * rr - outI * ri, turnedI = outR * ri + outI * rr;
      const float turnedPr = pr * rr - pi * ri, turnedPi = pr * ri + pi * rr;
      outR = turnedR;
      outI = turnedI;
      pr = turnedPr;
      pi = turnedPi;
    }
    const float ir = input[2 * k], ii = input[2 * k + 1];
    const float tr = outR * ir - outI * ii, ti = outR * ii + outI * ir;
    const float ar = tr * pr + ti * pi, ai = ti * pr - tr * pi;
    const float scale = std::max(e, last) + 1e-15f;
    output[2 * k] = ar / scale;
    output[2 * k + 1] = ai / scale;
    targetValue[2 * k] = ir;
    targetValue[2 * k + 1] = ii;
  }
}

template <bool kTurn>
__attribute__((target("avx2"))) void advanceBinsAvx2(float* output, const float* input,
                                                     const float* previous, const float* rotor,
                                                     float* targetEnergy, const float* energy,
                                                     float* targetValue, int n) {
  advanceBinsBody<kTurn>(output, input, previous, rotor, targetEnergy, energy, targetValue, n);
}

template <bool kTurn>
void advanceBinsPlain(float* output, const float* input, const float* previous,
                      const float* rotor, float* targetEnergy, const float* energy,
                      float* targetValue, int n) {
  advanceBinsBody<kTurn>(output, input, previous, rotor, targetEnergy, energy, targetValue, n);
}

}  // namespace

void SpectralShifter::measureInputEnergy() {
  binEnergies(floats(std::as_const(input_).data()), energy_.data(), energy_.size());
}

void SpectralShifter::advanceOutput(const Rows& b, int n) {
  const float* rotor = floats(std::as_const(rotors_).data());
  const auto advance = kHaveAvx2
                            ? (newSpectra_ ? advanceBinsAvx2<true> : advanceBinsAvx2<false>)
                            : (newSpectra_ ? advanceBinsPlain<true> : advanceBinsPlain<false>);
  advance(floats(b.output), floats(b.input), floats(b.previous), rotor, b.targetEnergy, b.energy,
          floats(b.targetValue), n);
}

float SpectralShifter::nextUniform() {
  // Minimal-standard generator in 32-bit arithmetic.
  const int32_t x = static_cast<int32_t>(randomState_);
  int32_t next = 48271 * (x % 44488) - 3399 * (x / 44488);
  if (next < 0) next += 2147483647;
  randomState_ = static_cast<uint32_t>(next);
  return static_cast<float>(static_cast<double>(next - 1) * (1.0 / 2147483648.0));
}

inline SpectralShifter::Complex SpectralShifter::interpolatedInput(const Complex* input,
                                                                  float x) const {
  const float fj = std::floor(x);
  const int j0 = static_cast<int>(fj);
  const float f = x - fj;
  const Complex a = j0 >= 0 && j0 < binCount_ ? input[j0] : Complex{};
  const Complex b = j0 + 1 >= 0 && j0 + 1 < binCount_ ? input[j0 + 1] : Complex{};
  return a + (b - a) * f;
}

void SpectralShifter::lockChunk(int chunk) {
  const int n = binCount_;
  const int A = channels_;
  const int v = roundToInt(static_cast<float>(stft_.fftSize()) /
                           static_cast<float>(stft_.interval()));
  const int lo = static_cast<int>(static_cast<int64_t>(chunk) * n / 8);
  const int hi = static_cast<int>(static_cast<int64_t>(chunk + 1) * n / 8);
  const float d = std::max(0.5f, timeFactor_);
  if (d == 1.0f && A <= 2) {
    lockWholeBins(lo, hi, v);
    return;
  }
  for (int k = lo; k < hi; ++k) {
    float gl = d, gh = d;
    if (d > 2.0f) {
      if (k >= 1) gl = (4.0f - d) + nextUniform() * (2.0f * d - 4.0f);
      if (k < n - 1) gh = (4.0f - d) + nextUniform() * (2.0f * d - 4.0f);
    }
    // ref = channel with the largest target energy at k (lowest index on ties).
    int ref = 0;
    for (int c = 1; c < A; ++c) {
      if (rows(c).targetEnergy[k] > rows(ref).targetEnergy[k]) ref = c;
    }
    const Rows b = rows(ref);
    const Complex* value = b.targetValue;
    const float fk = static_cast<float>(k);
    const float fv = static_cast<float>(v);
    // The inputs seen from the neighbours' positions. At whole-bin offsets of 1 (every hop that
    // advances by the interval) they are plain bins, which the interpolation would return too.
    Complex xLow1, xLowV, xHigh1, xHighV;
    if (gl == 1.0f && gh == 1.0f) {
      xLow1 = k >= 1 ? b.input[k - 1] : Complex{};
      xLowV = k >= v ? b.input[k - v] : Complex{};
      xHigh1 = xHighV = b.input[k];
    } else {
      xLow1 = interpolatedInput(b.input, fk - gl);
      xLowV = interpolatedInput(b.input, fk - gl * fv);
      xHigh1 = interpolatedInput(b.input, fk + 1.0f - gh);
      xHighV = interpolatedInput(b.input, fk + fv - gh * fv);
    }
    Complex e{};
    if (k >= 1) {
      e += cmulConj(cmul(b.output[k - 1], value[k]), xLow1);
      if (k >= v) e += cmulConj(cmul(b.output[k - v], value[k]), xLowV);
    }
    if (k < n - 1) {
      e += cmulConj(cmul(b.output[k + 1], xHigh1), value[k + 1]);
      if (k < n - v) e += cmulConj(cmul(b.output[k + v], xHighV), value[k + v]);
    }
    float power = cnorm(e);
    if (power <= 1e-15f) {
      e = value[k];
      power = cnorm(e) + 1e-15f;
    }
    b.output[k] = e * std::sqrt(b.targetEnergy[k] / power);
    for (int c = 0; c < A; ++c) {
      if (c == ref) continue;
      const Rows other = rows(c);
      Complex p = cmulConj(cmul(b.output[k], other.targetValue[k]), value[k]);
      float pp = cnorm(p);
      if (pp <= 1e-15f) {
        p = other.targetValue[k];
        pp = cnorm(p) + 1e-15f;
      }
      other.output[k] = p * std::sqrt(other.targetEnergy[k] / pp);
    }
  }
}

void SpectralShifter::lockWholeBins(int lo, int hi, int v) {
  // lockChunk's loop for gl = gh = 1 (every hop that advances by the interval) and one or two
  // channels: the neighbours' inputs are plain bins, and the output just written at k - 1 is
  // carried in a register rather than read back, since the next bin waits on it.
  const int n = binCount_;
  const bool stereo = channels_ == 2;
  const Rows first = rows(0);
  const Rows second = stereo ? rows(1) : first;
  Complex lastFirst = lo >= 1 ? first.output[lo - 1] : Complex{};
  Complex lastSecond = lo >= 1 ? second.output[lo - 1] : Complex{};
  for (int k = lo; k < hi; ++k) {
    // ref = channel with the larger target energy (the first on ties).
    const bool secondRef = stereo && second.targetEnergy[k] > first.targetEnergy[k];
    const Rows& b = secondRef ? second : first;
    const Rows& other = secondRef ? first : second;
    const Complex* value = b.targetValue;
    // An empty sum that starts from the first term: only the sign of a zero could differ, and
    // a zero sum is replaced below.
    Complex e{};
    if (k >= 1) {
      e = cmulConj(cmul(secondRef ? lastSecond : lastFirst, value[k]), b.input[k - 1]);
      if (k >= v) e += cmulConj(cmul(b.output[k - v], value[k]), b.input[k - v]);
    }
    if (k < n - 1) {
      e += cmulConj(cmul(b.output[k + 1], b.input[k]), value[k + 1]);
      if (k < n - v) e += cmulConj(cmul(b.output[k + v], b.input[k]), value[k + v]);
    }
    float power = cnorm(e);
    if (power <= 1e-15f) {
      e = value[k];
      power = cnorm(e) + 1e-15f;
    }
    const Complex out = e * std::sqrt(b.targetEnergy[k] / power);
    b.output[k] = out;
    Complex otherOut = out;
    if (stereo) {
      Complex p = cmulConj(cmul(out, other.targetValue[k]), value[k]);
      float pp = cnorm(p);
      if (pp <= 1e-15f) {
        p = other.targetValue[k];
        pp = cnorm(p) + 1e-15f;
      }
      otherOut = p * std::sqrt(other.targetEnergy[k] / pp);
      other.output[k] = otherOut;
    }
    lastFirst = secondRef ? otherOut : out;
    lastSecond = secondRef ? out : otherOut;
  }
}

namespace {

// Whether every x[k] is finite and >= 0: the value test of sweepsChunkable, without a branch.
bool finiteAndNonNegative(const float* x, int n) {
  int ok = 1;
  for (int k = 0; k < n; ++k) {
    ok &= (x[k] >= 0.0f) & (x[k] <= std::numeric_limits<float>::max());
  }
  return ok != 0;
}

}  // namespace

void SpectralShifter::formantStep(int step) {
  const int n = binCount_;
  float* env = envelope_.data();
  if (step == 0) {
    std::fill(envelope_.begin(), envelope_.end(), 0.0f);
    for (int c = 0; c < channels_; ++c) {
      const float* energy = rows(c).energy;
      for (int k = 0; k < n; ++k) env[k] += energy[k];
    }
    fundamentalBin_ = estimateFundamental(env, n, weightedPosition_, fundamentalWeight_);
    return;
  }
  if (step == 1) {
    // Envelope smoothing: four max-with-decay sweeps (decay c from the fundamental), then four
    // min-with-growth sweeps (1 / c), alternating direction.
    // Each pass carries on from the value the last one ended with.
    float c = 1.0f - 1.0f / (fundamentalBin_ * 0.5f + 1.0f);
    float e = 0.0f;
    // Values already found finite and non-negative stay so through decaying-max sweeps (each
    // is the larger of a value and a carry that only shrinks), so the second kind then checks
    // only its factor (the check over no values).
    // The values' check runs here branch-free (so it vectorises); the sweeps' own check then
    // looks at the factor only.
    bool valuesChecked = false;
    const auto sweeps = [&](SweepKind kind) {
      const bool chunked = (valuesChecked || finiteAndNonNegative(env, n)) &&
                           sweepsChunkable(env, 0, c, kind) && e >= 0.0f && std::isfinite(e);
      for (int pass = 0; pass < 4; ++pass) {
        const bool forward = pass % 2 != 0;
        e = chunked ? sweepChunked(env, n, c, e, forward, kind) : sweepSerial(env, n, c, e, forward, kind);
      }
      valuesChecked = chunked && kind == SweepKind::kDecayingMax && c <= 1.0f;
    };
    sweeps(SweepKind::kDecayingMax);
    // c = 0 (no fundamental): 1 / c is infinite, so only the first sweeps apply.
    if (!(c > 0.0f)) return;
    c = 1.0f / c;
    sweeps(SweepKind::kGrowingMin);
    bridgePartials();
    return;
  }
  shiftEnvelope();
}

namespace {

// The sum of count floats in double precision, in four running sums (so the adds overlap).
double sumAsDouble(const float* __restrict x, size_t count) {
  double lane[4] = {0.0, 0.0, 0.0, 0.0};
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    for (size_t j = 0; j < 4; ++j) lane[j] += static_cast<double>(x[i + j]);
  }
  for (; i < count; ++i) lane[i % 4] += static_cast<double>(x[i]);
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// gain[k] = envelope at the source position of bin k (linear between bins, 0 below bin 0)
// over envelope at k. centre[k] is (k + 0.5) / N.
void envelopeGains(const float* __restrict env, const float* __restrict centre,
                   float inverseFactor, float N, int n, float* __restrict gain) {
  // Four bins per register: the positions, their test and their whole and fractional parts in
  // lanes (a lane that fails the test reads bin 0 and gives 0), the envelope read lane by lane.
  const __m128 factor = _mm_set1_ps(inverseFactor), size = _mm_set1_ps(N);
  const __m128 half = _mm_set1_ps(0.5f), top = _mm_set1_ps(static_cast<float>(n));
  const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m128 src =
        _mm_sub_ps(_mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(centre + k), factor), size), half);
    const __m128 use = _mm_and_ps(_mm_cmpge_ps(src, _mm_setzero_ps()),
                                  _mm_cmplt_ps(_mm_and_ps(src, magnitude), infinity));
    const __m128 clamped = _mm_min_ps(src, top);
    const __m128i whole = _mm_and_si128(_mm_cvttps_epi32(clamped), _mm_castps_si128(use));
    const __m128 fraction = _mm_sub_ps(clamped, _mm_cvtepi32_ps(whole));
    alignas(16) int32_t j[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(j), whole);
    const __m128 e0 = _mm_setr_ps(env[j[0]], env[j[1]], env[j[2]], env[j[3]]);
    const __m128 e1 = _mm_setr_ps(env[j[0] + 1], env[j[1] + 1], env[j[2] + 1], env[j[3] + 1]);
    const __m128 g = _mm_add_ps(e0, _mm_mul_ps(_mm_sub_ps(e1, e0), fraction));
    _mm_storeu_ps(gain + k, _mm_and_ps(g, use));
  }
  for (; k < n; ++k) {
    float src = centre[k] * inverseFactor * N - 0.5f;
    float g = 0.0f;
    if (src >= 0.0f && std::isfinite(src)) {
      src = std::min(static_cast<float>(n), src);
      const int j0 = static_cast<int>(src);  // floor, as src >= 0
      const float fj = static_cast<float>(j0);
      g = env[j0] + (env[j0 + 1] - env[j0]) * (src - fj);
    }
    gain[k] = g;
  }
  for (int k = 0; k < n; ++k) gain[k] = gain[k] / (env[k] + 1e-30f);
}

// out[i] = (upper[i] - lower[i]) / width, rounded to float.
void meansOfRuns(const double* __restrict upper, const double* __restrict lower, int width,
                 float* __restrict out, int count) {
  for (int i = 0; i < count; ++i) out[i] = static_cast<float>((upper[i] - lower[i]) / width);
}

void scaleBins(float* __restrict x, const float* __restrict gain, int n) {
  for (int k = 0; k < n; ++k) x[k] *= gain[k];
}

}  // namespace

void SpectralShifter::shiftEnvelope() {
  // Gain for bin k: envelope interpolated at k / factor over envelope at k.
  const int n = binCount_;
  const double before = sumAsDouble(energy_.data(), energy_.size());
  envelopeGains(envelope_.data(), binCentres_.data(), inverseFactor,
                static_cast<float>(stft_.fftSize()), n, gains_.data());
  for (int c = 0; c < channels_; ++c) scaleBins(rows(c).energy, gains_.data(), n);
  const double after = sumAsDouble(energy_.data(), energy_.size());
  // The envelope moves; the frame's energy stays: what the shift takes from the partials it
  // lands between is given back to the whole frame.
  if (after > 1e-30 && before > 0.0) {
    const float keep = static_cast<float>(before / after);
    for (float& e : energy_) e *= keep;
  }
}

void SpectralShifter::bridgePartials() {
  // The hull still peaks at every partial and dips between them; a shift would read each
  // partial's flank (lower the higher the partial), so every shift would lose level and tilt the
  // spectrum down whichever way it goes. A running mean over one partial spacing takes the
  // ripple out and keeps what spans more than a spacing: the formants.
  const int n = binCount_;
  const int half = static_cast<int>(fundamentalBin_ * 0.5f);
  if (half < 1 || n < 1) return;
  float* env = envelope_.data();
  double* sum = bridgeSum_.data();  // prefix sums: sum[k] = env[0] + ... + env[k - 1]
  sum[0] = 0.0;
  for (int k = 0; k < n; ++k) sum[k + 1] = sum[k] + env[k];
  // Where the window fits whole (k - half >= 0, k + half + 1 <= n) its width is fixed, and the
  // means run as a pass the compiler vectorises; the ends as before.
  const int first = std::min(half, n), last = std::max(first, n - half - 1);
  const auto edge = [&](int from, int to) {
    for (int k = from; k < to; ++k) {
      const int lo = std::max(0, k - half), hi = std::min(n, k + half + 1);
      env[k] = static_cast<float>((sum[hi] - sum[lo]) / (hi - lo));
    }
  };
  edge(0, first);
  if (last > first) {
    meansOfRuns(sum + first + half + 1, sum + first - half, 2 * half + 1, env + first,
                last - first);
  }
  edge(last, n);
}

SpectralShifter::Peaks SpectralShifter::largestPeaks(const float* p, int n) {
  // Bins are taken 32 at a time: a branch-free pass marks the peaks above the smallest of the
  // three as it stood at the start of the stretch (it only grows, so no bin left out could
  // enter), and only the marked ones are then looked at in order, with the exact tests.
  int a = 0, b = 0, c = 0;
  for (int from = 1; from + 1 < n; from += 32) {
    const int to = std::min(from + 32, n - 1);
    const float least = p[c];
    uint32_t marked = 0;
    for (int k = from; k < to; ++k) {
      const bool candidate = (p[k - 1] <= p[k]) & (p[k] > p[k + 1]) & (p[k] > least);
      marked |= static_cast<uint32_t>(candidate) << (k - from);
    }
    for (; marked != 0; marked &= marked - 1) {
      const int k = from + std::countr_zero(marked);
      if (!(p[k] > p[c])) continue;
      if (!(p[k] > p[b])) {
        c = k;
      } else if (!(p[k] > p[a])) {
        c = b;
        b = k;
      } else {
        c = b;
        b = a;
        a = k;
      }
    }
  }
  return {a, b, c};
}

float SpectralShifter::estimateFundamental(const float* p, int n, float& weightedPosition,
                                           float& weight) {
  const Peaks peaks = largestPeaks(p, n);
  int a = peaks.a;
  const int b = peaks.b, c = peaks.c;
  const float d = p[a];
  const auto fold = [&a](int other) {
    const int diff = std::abs(a - other);
    if (a / 8 < diff && diff < 7 * a / 8) a %= diff;
  };
  if (static_cast<double>(p[b]) > 0.1 * static_cast<double>(d)) {
    fold(b);
    if (static_cast<double>(p[c]) > 0.01 * static_cast<double>(d)) fold(c);
  }
  weightedPosition += 0.25f * (static_cast<float>(a) * d - weightedPosition);
  weight += 0.25f * (d - weight);
  return weightedPosition / (weight + 1e-30f);
}

}  // namespace sorvex::dsp
