// One frame through the enhancer: silence skipping, analysis, the spectrum rings, the network
// run, ERB mask, deep filter, post filter, attenuation limit and synthesis.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "libsieve/src/infer/network_runtime.h"
#include "libsieve/src/logging/log.h"

namespace sieve {
namespace {

// Splits a frame into begin_frame, which may already settle it, a network run, and end_frame,
// which turns the networks' output into samples; process_frame does this for one runtime and
// process_frame_pair for two around a shared run. The skip counter, the current spectrum and two
// rings live in the runtime and link these steps. The mask ring is changed in place, while the
// filter ring keeps unmasked spectra for the deep filter and the noisy reference. Non-finite
// values lead to recover, which resets the runtime.
constexpr float kSilenceMeanSquare = 1e-7f;
constexpr uint64_t kSilentFramesBeforeSkip = 5;
constexpr float kSkippedLsnr = -15.0f;
constexpr float kPassThroughLsnr = 35.0f;

Complex* as_complex(std::span<float> s) { return reinterpret_cast<Complex*>(s.data()); }
const Complex* as_complex(std::span<const float> s) {
  return reinterpret_cast<const Complex*>(s.data());
}

}  // namespace

Result<float> NetworkRuntime::process_frame(std::span<const float> noisy, size_t noisy_rows,
                                            std::span<float> enh, size_t enh_rows) {
  FrameIo io{noisy, noisy_rows, enh, enh_rows};
  if (auto done = begin_frame(io)) return std::move(*done);
  auto run = run_models();
  if (!run) return run.error();
  return end_frame(io, run.value());
}

std::pair<Result<float>, Result<float>> NetworkRuntime::process_frame_pair(NetworkRuntime& a,
                                                                           FrameIo fa,
                                                                           NetworkRuntime& b,
                                                                           FrameIo fb) {
  if (&a == &b) {
    const Error same{"a runtime cannot run beside itself"};
    return {same, same};
  }
  NetworkRuntime* rt[2] = {&a, &b};
  FrameIo io[2] = {fa, fb};
  std::optional<Result<float>> done[2];
  ModelRun runs[2];
  // Frames that still need the networks are packed at the front of runs, and index remembers where
  // each came from: if a is skipped and b is not, n is 1 and index[0] is 1.
  size_t index[2] = {};
  size_t n = 0;
  for (size_t i = 0; i < 2; ++i) {
    done[i] = rt[i]->begin_frame(io[i]);
    if (done[i]) continue;
    runs[n].runtime = rt[i];
    index[n++] = i;
  }
  run_models_together(std::span<ModelRun>(runs, n));
  for (size_t j = 0; j < n; ++j) {
    const size_t i = index[j];
    if (runs[j].error) done[i] = *runs[j].error;
    else done[i] = rt[i]->end_frame(io[i], runs[j].out);
  }
  return {std::move(*done[0]), std::move(*done[1])};
}

// A returned value, result or error, means the frame is finished; nullopt means the caller must
// run the networks and then end_frame. io is a reference because replacing the input can also
// change the row count that end_frame reads.
std::optional<Result<float>> NetworkRuntime::begin_frame(FrameIo& io) {
  std::span<const float>& noisy = io.noisy;
  size_t& noisy_rows = io.noisy_rows;
  const std::span<float> enh = io.enh;
  const size_t enh_rows = io.enh_rows;
  const size_t h = hop_size;
  if (noisy_rows == 0 || enh_rows == 0 || noisy.size() != noisy_rows * h ||
      enh.size() != enh_rows * h) {
    return Error{"frame arrays do not hold whole rows of hop_size samples"};
  }
  if (mask_ring.size() < sv_order || filter_ring.size() != filter_ring_frames() ||
      filter_ring.size() < sv_order) {
    return Error{"spectrum rings are not initialised"};
  }

  // 1. Level test. A frame with a NaN, an infinity or samples too large to square is silence.
  float sum_sq = 0.0f;
  float peak = 0.0f;
  for (float x : noisy) {
    sum_sq += x * x;
    const float a = std::fabs(x);
    if (a > peak) peak = a;  // false for NaN
  }
  // One sample of 2e19 is enough to get here: its square, 4e38, exceeds the largest float.
  if (!std::isfinite(sum_sq)) {
    noisy_rows = std::min<size_t>(noisy_rows, channels);
    noisy = std::span<const float>(silence_).first(noisy_rows * h);
    sum_sq = 0.0f;
  }
  const float mean_sq = sum_sq / static_cast<float>(noisy.size());
  // A mean square of 1e-7 is -70 dB relative to 1.0. The counter also moves in end_frame, where
  // gains set it to 0 and their absence adds one. Starting from 0, three quiet frames without
  // gains bring it to 6, and the fourth makes it 7 and is skipped before the rings advance.
  if (mean_sq < kSilenceMeanSquare) {
    ++skip_counter;
    if (skip_counter > kSilentFramesBeforeSkip) {
      std::fill(enh.begin(), enh.end(), 0.0f);
      return kSkippedLsnr;
    }
  } else {
    skip_counter = 0;
  }

  // 2. Clipping notice.
  if (peak > 0.9999f) {
    SV_WARN("Possible clipping detected (" + logging::format_fixed(peak, 3) + ").");
  }

  // 3. Ring advance, part 1.
  mask_ring.pop_front();
  filter_ring.pop_front();

  // 4. Analysis.
  Complex* spec = reinterpret_cast<Complex*>(spectrum.data());
  for (size_t c = 0; c < noisy_rows && c < channels && c < dsp_states.size(); ++c) {
    Status st = frame_analysis(noisy.subspan(c * h, h), std::span<Complex>(spec + c * n_freqs, n_freqs),
                               dsp_states[c]);
    if (!st) return st.error();
  }

  // 5. Ring advance, part 2.
  mask_ring.push_back(spectrum);
  filter_ring.push_back(spectrum);

  // Samples large enough to overflow the transform poison the analysis and the rings.
  bool finite = all_finite(std::as_const(filter_ring).at(filter_ring.size() - 1));
  for (size_t c = 0; c < channels && c < dsp_states.size(); ++c) finite = finite && dsp_states[c].finite();

  // 6. Pass-through: a limit that allows no reduction.
  if (atten_lim && *atten_lim == 1.0f) {
    for (size_t r = 0; r < enh_rows; ++r) {
      const size_t src = noisy_rows == 1 ? 0 : std::min(r, noisy_rows - 1);
      std::copy_n(noisy.begin() + src * h, h, enh.begin() + r * h);
    }
    if (!finite) recover({});
    return kPassThroughLsnr;
  }
  if (!finite) return recover(enh);
  // 7. Network run: the caller's.
  return std::nullopt;
}

Result<float> NetworkRuntime::end_frame(const FrameIo& io, const NetworkOutput& out) {
  const size_t h = hop_size;
  const size_t noisy_rows = io.noisy_rows;
  const std::span<float> enh = io.enh;
  const size_t enh_rows = io.enh_rows;
  if (!out.finite) return recover(enh);
  Complex* spec = reinterpret_cast<Complex*>(spectrum.data());

  // 8. ERB mask on the frame t - conv_lookahead.
  std::span<float> m = mask_ring.at(sv_order - 1);
  Complex* mc = as_complex(m);
  if (out.has_gains) {
    const auto& widths = dsp_states[0].erb_widths;
    for (size_t c = 0; c < channels; ++c) {
      std::span<const float> g;
      if (out.gain_rows < noisy_rows) {
        g = out.gains;  // read from the start: in effect the first row
      } else if (c < out.gain_rows) {
        g = out.gains.subspan(c * out.gain_row_len, out.gain_row_len);
      }
      apply_band_gains(std::span<Complex>(mc + c * n_freqs, n_freqs), g, widths);
    }
    skip_counter = 0;
  } else {
    ++skip_counter;
  }

  // 9. Output spectrum.
  std::copy(m.begin(), m.end(), spectrum.begin());

  // 10. Deep filter on the low bins.
  if (out.has_coefs) {
    const Complex* w = as_complex(out.coefs);
    for (size_t c = 0; c < channels; ++c) {
      // The low bins are rebuilt from the unmasked filter ring, which discards the ERB mask there;
      // bins from nb_sv up keep it.
      std::fill(spec + c * n_freqs, spec + c * n_freqs + nb_sv, Complex(0.0f, 0.0f));
    }
    const size_t pairs = std::min<size_t>(sv_order, filter_ring.size());
    for (size_t kk = 0; kk < pairs; ++kk) {
      const Complex* x = as_complex(std::as_const(filter_ring).at(kk));
      for (size_t c = 0; c < channels; ++c) {
        Complex* y = spec + c * n_freqs;
        const Complex* xc = x + c * n_freqs;
        const Complex* wc = w + c * nb_sv * sv_order;
        // Tap kk = 0 weighs the oldest frame. With an order of 5, bin 2 and tap 3 use the
        // channel's coefficient 2 * 5 + 3 = 13.
        for (size_t f = 0; f < nb_sv; ++f) y[f] += xc[f] * wc[f * sv_order + kk];
      }
    }
  }

  // 11. Noisy reference, frame t - lookahead.
  const size_t ref_index = filter_ring.size() - lookahead - 1;
  const Complex* ref = as_complex(std::as_const(filter_ring).at(ref_index));
  const size_t total = channels * n_freqs;

  // 12. Post filter within the range of stage 1.
  if (post_filter && !(out.lsnr < min_lsnr_db) && !(out.lsnr > max_lsnr_stage1_db)) {
    sieve::post_filter(std::span<const Complex>(ref, total), std::span<Complex>(spec, total),
                       post_filter_beta);
  }

  // 13. Attenuation limit.
  if (atten_lim) {
    const float f = *atten_lim;
    // Mixes the reference back in: with f = 0.1, a bin suppressed to 0 whose reference is 2
    // becomes 0.2, which is 20 dB below the noisy level.
    for (size_t i = 0; i < total; ++i) spec[i] = spec[i] * (1.0f - f) + ref[i] * f;
  }

  // 14. Synthesis.
  for (size_t c = 0; c < dsp_states.size() && c < channels && c < enh_rows; ++c) {
    Status st = frame_synthesis(std::span<Complex>(spec + c * n_freqs, n_freqs),
                                enh.subspan(c * h, h), dsp_states[c]);
    if (!st) return st.error();
  }
  // Tested before returning, so that a non-finite value left by the synthesis is not carried into
  // the next frame.
  if (!all_finite(enh) || !dsp_states[0].finite()) return recover(enh);
  for (size_t c = 1; c < channels && c < dsp_states.size(); ++c) {
    if (!dsp_states[c].finite()) return recover(enh);
  }
  return out.lsnr;
}

// With an empty span no output is cleared and only the reset takes effect, which the pass-through
// relies on.
float NetworkRuntime::recover(std::span<float> enh) {
  SV_WARN("Non-finite values in the enhancer's state; the stream starts again.");
  std::fill(enh.begin(), enh.end(), 0.0f);
  (void)reset();  // fails only while channel states are still being built, never after create
  return kSkippedLsnr;
}

}  // namespace sieve
