#include "engine/dsp/stft_processor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace sorvex::dsp {

namespace {

constexpr double kPi = 3.141592653589793238462643383279;

// a mod m for a signed a and m > 0, in 0 to m - 1.
uint64_t wrapIndex(int64_t a, uint64_t m) {
  const int64_t mm = static_cast<int64_t>(m);
  // The remainder takes the sign of a: for a = -924 and m = 1500 it is -924, and adding m gives
  // 576.
  int64_t r = a % mm;
  if (r < 0) r += mm;
  return static_cast<uint64_t>(r);
}

// Calls run(j, slot, count) for the positions j in [from, to), which sit in a ring of `size`
// slots starting at slot `start` (position from): runs that never cross the ring's end nor the
// position `split`, in order.
template <typename Run>
void forEachRun(uint64_t start, uint64_t size, uint64_t from, uint64_t to, uint64_t split,
                Run&& run) {
  uint64_t slot = start;
  for (uint64_t j = from; j < to;) {
    uint64_t end = std::min(to, j + (size - slot));
    if (j < split) end = std::min(end, split);
    run(j, slot, end - j);
    slot += end - j;
    if (slot == size) slot = 0;
    j = end;
  }
}

// The elementwise kernels of the window passes, over restrict rows so that they vectorise with
// the same arithmetic, value by value.
void windowRun(float* __restrict out, const float* __restrict x, const float* __restrict w,
               uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out[i] = x[i] * w[i];
}

void windowRunNegated(float* __restrict out, const float* __restrict x,
                      const float* __restrict w, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out[i] = -(x[i] * w[i]);
}

void addWindowed(float* __restrict acc, const float* __restrict x, const float* __restrict w,
                 uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) acc[i] += x[i] * w[i];
}

void addWindowedNegated(float* __restrict acc, const float* __restrict x,
                        const float* __restrict w, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) acc[i] += -x[i] * w[i];
}

void accumulateProducts(float* __restrict acc, const float* __restrict a,
                       const float* __restrict s, float scale, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) acc[i] += a[i] * s[i] * scale;
}

void divideAndClear(float* __restrict out, float* __restrict ring, const float* __restrict sums,
                    uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    out[i] = ring[i] / sums[i];
    ring[i] = 0.0f;
  }
}

}  // namespace

// e is n / 4 rounded up, f a power of two and g the smallest multiplier that covers e. For n =
// 1100, e = 275, f grows to 64, g = 5 and the size is 4 * 64 * 5 = 1280.
uint64_t StftProcessor::fastSize(uint64_t n) {
  const uint64_t e = ((n + 1) / 2 + 1) / 2;
  uint64_t f = 1;
  const uint64_t start = std::min<uint64_t>(e, 16);
  while (f < start) f *= 2;
  while (8 * f < e) f *= 2;
  uint64_t g = (e + f - 1) / f;
  // 7 is not an offered multiplier. n = 400 gives e = 100, f = 16 and g = 7, so the size becomes
  // 512 instead of 448.
  if (g == 7) g = 8;
  return 4 * f * g;
}

double StftProcessor::besselI0(double x) {
  double term = 1.0, sum = 0.0;
  int k = 0;
  do {
    sum += term;
    ++k;
    // Each term follows from the last by (x / 2)^2 / k^2. This ratio only falls as k grows, so
    // once a term is down to 1e-4 the later ones are smaller still.
    term *= x * x / (4.0 * k * k);
  } while (term > 1e-4);
  return sum;
}

void StftProcessor::configure(uint64_t inputChannels, uint64_t outputChannels,
                              uint64_t blockSamples, uint64_t extraHistory, uint64_t interval,
                              uint64_t fftSizeRequest) {
  if (blockSamples == 0) {
    throw std::invalid_argument("StftProcessor: a block of 0 samples cannot be transformed");
  }
  // Both argument checks run before any member is written, so a rejected call leaves the earlier
  // configuration intact. A block of 1 to 3 samples has a default hop of 0 and needs an explicit
  // interval.
  const uint64_t hop = interval != 0 ? interval : blockSamples / 4;
  if (hop == 0) {
    throw std::invalid_argument("StftProcessor: a block of " + std::to_string(blockSamples) +
                                " samples has no default interval; give one");
  }
  inputChannels_ = inputChannels;
  outputChannels_ = outputChannels;
  blockSamples_ = blockSamples;
  fftSize_ = fastSize(fftSizeRequest != 0 ? fftSizeRequest : blockSamples);
  fft_.setSize(fftSize_);
  binCount_ = fftSize_ / 2;
  inputLength_ = extraHistory + blockSamples;
  inputRing_.assign(inputChannels * inputLength_, 0.0f);
  outputRing_.assign(outputChannels * blockSamples, 0.0f);
  windowSum_.assign(blockSamples, 0.0f);
  spectrum_.assign(std::max(inputChannels, outputChannels) * binCount_, Complex{});
  timeBuffer_.assign(std::max(blockSamples, fftSize_), 0.0f);
  analysisWindow_.assign(blockSamples, 0.0f);
  synthesisWindow_.assign(blockSamples, 0.0f);
  setInterval(hop);
  reset(1.0f);
}

void StftProcessor::setInterval(uint64_t interval) {
  if (interval == 0) {
    throw std::invalid_argument("StftProcessor: the interval must be at least 1 sample");
  }
  interval_ = interval;
  const uint64_t N = blockSamples_;
  // Before configure there is no window to build, so only the hop is stored.
  if (N == 0) return;
  std::vector<float>& w = synthesisWindow_;

  // Kaiser window, its shape chosen for the overlap ratio.
  const double r = static_cast<double>(N) / static_cast<double>(interval);
  double s = std::max(0.0, 3.0 - r) * 0.25 + 8.0 / ((r + 3.0) * (r + 3.0)) + r;
  // A shape of at least 2 keeps the square root below real; at exactly 2 beta is 0 and the window
  // starts out flat. A ratio of 4 gives s = 4.163 and beta of about 5.74.
  s = std::max(2.0, s);
  beta_ = kPi * std::sqrt(s * s * 0.25 - 1.0);
  const double norm = 1.0 / besselI0(beta_);
  for (uint64_t i = 0; i < N; ++i) {
    // The odd-length term puts x = 0 at index N / 2 for both parities: N = 4 gives -1, -0.5, 0,
    // 0.5 and N = 5 has 0 at index 2.
    const double x =
        static_cast<double>(2 * i + (N % 2)) / static_cast<double>(N) - 1.0;
    w[i] = static_cast<float>(besselI0(beta_ * std::sqrt(std::max(0.0, 1.0 - x * x))) * norm);
  }

  // Perfect reconstruction: on every residue class of the hop the squares sum to 1.
  for (uint64_t j = 0; j < interval && j < N; ++j) {
    double sum = 0.0;
    // Analysis and synthesis use the same window, so a sample's total weight over the overlapping
    // frames is this sum of squares. No window value is 0, so the division below is defined.
    for (uint64_t k = j; k < N; k += interval) sum += static_cast<double>(w[k]) * w[k];
    const double c = std::sqrt(sum);
    const double scale = 1.0 / c;
    for (uint64_t k = j; k < N; k += interval) {
      w[k] = static_cast<float>(w[k] * scale);
    }
  }
  analysisWindow_ = synthesisWindow_;  // same size: copies, no allocation

  uint64_t peak = N / 2;
  for (uint64_t i = 0; i < N; ++i) {
    // The strict comparison keeps the centre when other samples tie with it.
    if (w[i] > w[peak]) peak = i;
  }
  analysisPeak_ = peak;
  synthesisPeak_ = peak;
}

void StftProcessor::reset(float weight) {
  inputPosition_ = blockSamples_;
  std::fill(inputRing_.begin(), inputRing_.end(), 0.0f);
  resetOutput(weight);
}

void StftProcessor::resetOutput(float weight) {
  outputPosition_ = 0;
  std::fill(outputRing_.begin(), outputRing_.end(), 0.0f);
  std::fill(spectrum_.begin(), spectrum_.end(), Complex{});
  std::fill(windowSum_.begin(), windowSum_.end(), 0.0f);
  addWindowProducts();
  // The steady-state sum of all earlier frames.
  for (int64_t i = static_cast<int64_t>(blockSamples_) - static_cast<int64_t>(interval_) - 1;
       i >= 0; --i) {
    windowSum_[i] += windowSum_[i + interval_];
  }
  for (float& v : windowSum_) v = v * weight + 1e-30f;
  // The first interval belongs to frames already finished. Moving past it leaves only the tails
  // that the next frame will complete.
  moveOutput(interval_);
}

void StftProcessor::writeInput(const float* const* channels, uint64_t count) {
  if (inputLength_ == 0) return;
  const uint64_t keep = blockSamples_ + interval_;
  const uint64_t skip = count > keep ? count - keep : 0;
  const uint64_t written = count - skip;
  const uint64_t start = inputPosition_ % inputLength_;
  for (uint64_t c = 0; c < inputChannels_; ++c) {
    float* ring = inputRing_.data() + c * inputLength_;
    const float* src = channels[c] + skip;
    forEachRun(start, inputLength_, 0, written, 0, [&](uint64_t j, uint64_t slot, uint64_t n) {
      std::copy(src + j, src + j + n, ring + slot);
    });
  }
  inputPosition_ = (inputPosition_ + written) % inputLength_;
}

void StftProcessor::analyse(uint64_t channel, uint64_t offset) {
  analyse(channel, offset, inputRing_.data(), inputPosition_);
}

void StftProcessor::analyse(uint64_t channel, uint64_t offset, const float* ring,
                            uint64_t position) {
  const uint64_t N = fftSize_, m = analysisPeak_, block = blockSamples_, len = inputLength_;
  const float* history = ring + channel * len;
  float* tb = timeBuffer_.data();
  // Oldest sample of the block, as a ring index; the ring length is not a power of two, so the
  // index is reduced as a signed value.
  const uint64_t start = wrapIndex(static_cast<int64_t>(position) - static_cast<int64_t>(offset) -
                                       static_cast<int64_t>(block),
                                   len);
  // Rotated so that the window peak sits at time 0; the samples before the peak wrap to the end
  // of the buffer with their sign flipped, as the half-bin frequencies require. In runs that
  // neither cross the peak nor the ring's end.
  forEachRun(start, len, 0, block, m, [&](uint64_t j, uint64_t slot, uint64_t count) {
    const float* h = history + slot;
    const float* w = analysisWindow_.data() + j;
    if (j >= m) {
      windowRun(tb + (j - m), h, w, count);
    } else {
      windowRunNegated(tb + (N - m + j), h, w, count);
    }
  });
  std::fill(tb + (block - m), tb + (N - m), 0.0f);
  fft_.forward(tb, spectrum(channel));
}

void StftProcessor::synthesise(uint64_t channel) {
  if (channel == 0) addWindowProducts();
  const uint64_t N = fftSize_, g = synthesisPeak_, block = blockSamples_;
  float* tb = timeBuffer_.data();
  fft_.inverse(spectrum(channel), tb);
  float* ring = outputRing_.data() + channel * block;
  // Overlap-added from the output position in runs that neither cross the peak nor the ring's
  // end; the samples before the peak come from the end of the buffer, sign flipped.
  forEachRun(outputPosition_ % block, block, 0, block, g,
             [&](uint64_t j, uint64_t slot, uint64_t count) {
               const float* w = synthesisWindow_.data() + j;
               if (j >= g) {
                 addWindowed(ring + slot, tb + (j - g), w, count);
               } else {
                 addWindowedNegated(ring + slot, tb + (N - g + j), w, count);
               }
             });
}

void StftProcessor::addWindowProducts() {
  const int64_t block = static_cast<int64_t>(blockSamples_);
  const int64_t delta =
      static_cast<int64_t>(synthesisPeak_) - static_cast<int64_t>(analysisPeak_);
  const float scale = static_cast<float>(fftSize_);
  const int64_t first = std::max<int64_t>(0, delta);
  const int64_t end = std::min(block, block + delta);
  if (end <= first) return;
  const uint64_t from = static_cast<uint64_t>(first);
  forEachRun((outputPosition_ + from) % blockSamples_, blockSamples_, from,
             static_cast<uint64_t>(end), from, [&](uint64_t j, uint64_t slot, uint64_t count) {
               const int64_t i = static_cast<int64_t>(j);
               accumulateProducts(windowSum_.data() + slot, analysisWindow_.data() + (i - delta),
                                  synthesisWindow_.data() + i, scale, count);
             });
}

void StftProcessor::moveOutput(uint64_t count) {
  const uint64_t block = blockSamples_;
  if (block == 0) return;
  uint64_t slot = outputPosition_ % block;
  const uint64_t clear = std::min(count, block);
  for (uint64_t t = 0; t < clear; ++t) {
    for (uint64_t c = 0; c < outputChannels_; ++c) outputRing_[c * block + slot] = 0.0f;
    // A tiny floor instead of 0 lets readOutput divide an empty slot and get 0.
    windowSum_[slot] = 1e-30f;
    if (++slot == block) slot = 0;
  }
  outputPosition_ = (outputPosition_ + count) % block;
}

void StftProcessor::readOutput(float* out, float* ring, float* sums, uint64_t* position) const {
  const uint64_t block = blockSamples_;
  const uint64_t pos = *position;
  for (uint64_t c = 0; c < outputChannels_; ++c) {
    out[c] = ring[c * block + pos] / sums[pos];
    ring[c * block + pos] = 0.0f;
  }
  // Reset only after the channel loop, because every channel divides by the same sum.
  sums[pos] = 1e-30f;
  *position = pos + 1 == block ? 0 : pos + 1;
}

void StftProcessor::readOutputs(float* const* out, uint64_t count, float* ring, float* sums,
                                uint64_t* position) const {
  const uint64_t block = blockSamples_;
  const uint64_t pos = *position;
  forEachRun(pos, block, 0, count, 0, [&](uint64_t j, uint64_t slot, uint64_t n) {
    for (uint64_t c = 0; c < outputChannels_; ++c) {
      divideAndClear(out[c] + j, ring + c * block + slot, sums + slot, n);
    }
    std::fill(sums + slot, sums + slot + n, 1e-30f);
  });
  *position = (pos + count) % block;
}

}  // namespace sorvex::dsp
