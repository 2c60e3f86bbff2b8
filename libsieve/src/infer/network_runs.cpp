// One run of the networks on the current frame's spectrum.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "libsieve/src/infer/network_runtime.h"
#include "libsieve/src/logging/log.h"
#include "platform/nn/nn.h"

namespace sieve {
namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

// Copies as many values as both sides hold and does not report a mismatch. check_links compares
// the sizes once at creation, which is what makes this enough at run time.
void copy_view(const nn::TensorView& from, std::span<float> to) {
  const auto values = from.f32();
  std::copy_n(values.begin(), std::min(values.size(), to.size()), to.begin());
}

}  // namespace

// Works on the spectrum member, so the caller fills that first. A call advances the networks'
// streaming state, so a frame gets one call only. The gains and coefs in the result are views, not
// copies; use them before the networks run again.
Result<NetworkOutput> NetworkRuntime::run_models() {
  const size_t k = channels;
  auto* spec = reinterpret_cast<const Complex*>(spectrum.data());
  auto* fspec = reinterpret_cast<Complex*>(feat_spec.data());

  // 1. Features, channel by channel.
  for (size_t c = 0; c < k && c < dsp_states.size(); ++c) {
    std::span<const Complex> row(spec + c * n_freqs, n_freqs);
    erb_features(dsp_states[c], row, norm_alpha, std::span<float>(feat_erb).subspan(c * nb_erb, nb_erb));
    Status st = complex_features(dsp_states[c], row, norm_alpha,
                                 std::span<Complex>(fspec + c * nb_sv, nb_sv));
    if (!st) return st.error();
  }

  NetworkOutput out;
  try {
    // 2. Encoder: feat_erb as it is, feat_spec with (real, imaginary) moved to planes.
    nn::Plan& enc = *encoder.plan;
    std::span<float> in_erb = enc.input(0);
    std::copy_n(feat_erb.begin(), std::min(feat_erb.size(), in_erb.size()), in_erb.begin());
    std::span<float> in_spec = enc.input(1);
    if (in_spec.size() != k * 2 * nb_sv) return Error{"encoder input feat_spec has the wrong size"};
    for (size_t c = 0; c < k; ++c) {
      float* re = in_spec.data() + c * 2 * nb_sv;
      // The real parts fill the first nb_sv values of a channel, the imaginary parts the next:
      // with nb_sv 96, bin 3 goes to indices 3 and 99.
      float* im = re + nb_sv;
      for (size_t f = 0; f < nb_sv; ++f) {
        re[f] = fspec[c * nb_sv + f].real();
        im[f] = fspec[c * nb_sv + f].imag();
      }
    }
    enc.run();

    // 3. Local SNR from the last output.
    const nn::TensorView lsnr_view = enc.output(enc.outputCount() - 1);
    if (lsnr_view.type != nn::DataType::Float32 || lsnr_view.size == 0) {
      return Error{"the encoder's lsnr output is empty or not of 32-bit floats"};
    }
    // A NaN is not refused here; the finite test at the end catches it.
    out.lsnr = lsnr_view.f32()[0];

    // 4. Stages.
    const StageDecision d =
        decide_stages(out.lsnr, min_lsnr_db, max_lsnr_stage1_db, max_lsnr_stage2_db);

    // 5. Trace.
    SV_TRACE("Enhancing frame with lsnr " + logging::format_fixed(out.lsnr, 1, 5) +
             " dB. Applying stage 1: " + flag(d.stage1) + " and stage 2: " + flag(d.stage2) +
             ".");

    // 6. Gains.
    if (d.stage1) {
      nn::Plan& erb = *erb_decoder.plan;
      // Inputs 0 to 4 take encoder outputs 4 to 0, the order in which create lists this decoder's
      // input facts.
      copy_view(enc.output(4), erb.input(0));  // emb
      copy_view(enc.output(3), erb.input(1));  // e3
      copy_view(enc.output(2), erb.input(2));  // e2
      copy_view(enc.output(1), erb.input(3));  // e1
      copy_view(enc.output(0), erb.input(4));  // e0
      erb.run();
      const nn::TensorView mask = erb.output(erb.outputCount() - 1);
      if (mask.shape.size() != 4 || mask.shape[1] != 1 || mask.shape[2] != 1) {
        return Error{"the ERB decoder's mask is not of shape [rows, 1, 1, bands]"};
      }
      out.gains = mask.f32();
      out.gain_rows = static_cast<size_t>(mask.shape[0]);
      out.gain_row_len = static_cast<size_t>(mask.shape[3]);
      // process_frame cuts the gains into rows of gain_row_len, so one row of 32 bands has to come
      // with exactly 32 values.
      if (out.gain_rows * out.gain_row_len != out.gains.size()) {
        return Error{"the ERB decoder's mask has an inconsistent size"};
      }
      out.has_gains = true;
    } else if (d.zero_gains) {
      // Zero gains still count as gains, so the frame is masked to silence instead of left
      // unmasked, and the ERB decoder does not run for it.
      out.gains = zero_gains_;
      out.gain_rows = k;
      out.gain_row_len = nb_erb;
      out.has_gains = true;
    }

    // 7. Coefficients.
    if (d.stage2) {
      nn::Plan& df = *sv_decoder.plan;
      copy_view(enc.output(4), df.input(0));  // emb
      copy_view(enc.output(5), df.input(1));  // c0
      df.run();
      const nn::TensorView coefs = df.output(df.outputCount() - 1);
      // One channel, 96 bins and order 5 give 1 * 96 * 5 * 2 = 960 floats. The callers index the
      // coefficients without a bounds check, so the count has to match exactly.
      const size_t expected = k * nb_sv * sv_order * 2;
      if (coefs.size != expected) {
        return Error{"the SV decoder yields " + std::to_string(coefs.size) +
                     " coefficient values, expected " + std::to_string(expected)};
      }
      out.coefs = coefs.f32();
      out.has_coefs = true;
    }
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  // Non-finite values are flagged rather than returned as an error, so that the caller can reset
  // the stream and go on.
  out.finite = std::isfinite(out.lsnr) && (!out.has_gains || all_finite(out.gains)) &&
               (!out.has_coefs || all_finite(out.coefs));
  return out;
}

}  // namespace sieve
