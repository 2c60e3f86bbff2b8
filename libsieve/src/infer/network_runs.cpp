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

// Copies the smaller of the two counts, so a mismatch cannot write past the network's input; a
// shorter source leaves the rest of `to` as it was. The links checked at creation have equal
// counts, so for them whole tensors are copied.
void copy_view(const nn::TensorView& from, std::span<float> to) {
  const auto values = from.f32();
  std::copy_n(values.begin(), std::min(values.size(), to.size()), to.begin());
}

}  // namespace

Status NetworkRuntime::encoder_inputs() {
  const size_t k = channels;
  // The interleaved floats are viewed as complex pairs, so the offsets below count bins, not
  // floats: with n_freqs 481, channel 1 starts at pair 481, which is float 962.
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

  // 2. Encoder inputs: feat_erb as it is, feat_spec with (real, imaginary) moved to planes.
  nn::Plan& enc = *encoder.plan;
  std::span<float> in_erb = enc.input(0);
  std::copy_n(feat_erb.begin(), std::min(feat_erb.size(), in_erb.size()), in_erb.begin());
  std::span<float> in_spec = enc.input(1);
  // The loop below writes by computed index, without the min that bounds the feat_erb copy, so the
  // size has to match exactly: 1 channel with nb_sv 96 needs 192 values.
  if (in_spec.size() != k * 2 * nb_sv) return Error{"encoder input feat_spec has the wrong size"};
  for (size_t c = 0; c < k; ++c) {
    // With nb_sv 3, channel 0 has its real parts at 0 to 2 and its imaginary parts at 3 to 5;
    // channel 1 starts at 6.
    float* re = in_spec.data() + c * 2 * nb_sv;
    float* im = re + nb_sv;
    for (size_t f = 0; f < nb_sv; ++f) {
      re[f] = fspec[c * nb_sv + f].real();
      im[f] = fspec[c * nb_sv + f].imag();
    }
  }
  return Status::success();
}

Status NetworkRuntime::read_lsnr(ModelRun& run) const {
  // 3. Local SNR from the last output.
  const nn::Plan& enc = *encoder.plan;
  const nn::TensorView lsnr_view = enc.output(enc.outputCount() - 1);
  if (lsnr_view.type != nn::DataType::Float32 || lsnr_view.size == 0) {
    return Error{"the encoder's lsnr output is empty or not of 32-bit floats"};
  }
  // Only the first value is read, so one local SNR decides the stages for every channel of the
  // frame.
  run.out.lsnr = lsnr_view.f32()[0];

  // 4. Stages.
  run.stages = decide_stages(run.out.lsnr, min_lsnr_db, max_lsnr_stage1_db, max_lsnr_stage2_db);

  // 5. Trace.
  SV_TRACE("Enhancing frame with lsnr " + logging::format_fixed(run.out.lsnr, 1, 5) +
           " dB. Applying stage 1: " + flag(run.stages.stage1) + " and stage 2: " +
           flag(run.stages.stage2) + ".");
  return Status::success();
}

// Copies straight from the encoder plan's outputs, so it must run after the encoder and before
// that plan runs again. The index pairs repeat the table in check_links; change both together.
void NetworkRuntime::erb_decoder_inputs() {
  const nn::Plan& enc = *encoder.plan;
  nn::Plan& erb = *erb_decoder.plan;
  copy_view(enc.output(4), erb.input(0));  // emb
  copy_view(enc.output(3), erb.input(1));  // e3
  copy_view(enc.output(2), erb.input(2));  // e2
  copy_view(enc.output(1), erb.input(3));  // e1
  copy_view(enc.output(0), erb.input(4));  // e0
}

Status NetworkRuntime::read_gains(NetworkOutput& out) const {
  // 6. Gains of stage 1.
  const nn::Plan& erb = *erb_decoder.plan;
  const nn::TensorView mask = erb.output(erb.outputCount() - 1);
  if (mask.shape.size() != 4 || mask.shape[1] != 1 || mask.shape[2] != 1) {
    return Error{"the ERB decoder's mask is not of shape [rows, 1, 1, bands]"};
  }
  out.gains = mask.f32();
  out.gain_rows = static_cast<size_t>(mask.shape[0]);
  out.gain_row_len = static_cast<size_t>(mask.shape[3]);
  // Rows times bands has to cover the view exactly, so that a reader can index by row: 2 rows of
  // 32 bands need 64 values. On either error has_gains stays false.
  if (out.gain_rows * out.gain_row_len != out.gains.size()) {
    return Error{"the ERB decoder's mask has an inconsistent size"};
  }
  out.has_gains = true;
  return Status::success();
}

void NetworkRuntime::sv_decoder_inputs() {
  const nn::Plan& enc = *encoder.plan;
  nn::Plan& df = *sv_decoder.plan;
  copy_view(enc.output(4), df.input(0));  // emb
  copy_view(enc.output(5), df.input(1));  // c0
}

Status NetworkRuntime::read_coefs(NetworkOutput& out) const {
  // 7. Coefficients of stage 2.
  const nn::Plan& df = *sv_decoder.plan;
  const nn::TensorView coefs = df.output(df.outputCount() - 1);
  // Two floats per complex coefficient: 1 channel, nb_sv 96 and sv_order 5 give 1 * 96 * 5 * 2 =
  // 960.
  const size_t expected = channels * nb_sv * sv_order * 2;
  if (coefs.size != expected) {
    return Error{"the SV decoder yields " + std::to_string(coefs.size) +
                 " coefficient values, expected " + std::to_string(expected)};
  }
  out.coefs = coefs.f32();
  out.has_coefs = true;
  return Status::success();
}

namespace {

// Runs one network for every run that has not failed and that `need` selects: `prepare` fills
// the network's inputs, the plans run (two of them side by side, sharing each read of the
// weights), and `read` takes the outputs. A failure ends the run concerned.
template <class Need, class Prepare, class Read>
void run_network(std::span<ModelRun> runs, Network NetworkRuntime::*network, Need need,
                 Prepare prepare, Read read) {
  // Two places are enough because run_models_together turns away a larger span first.
  ModelRun* who[2] = {};
  size_t n = 0;
  for (ModelRun& r : runs) {
    // A run that failed in an earlier pass is skipped, so its first error is kept.
    if (r.error || !need(r)) continue;
    try {
      Status st = prepare(r);
      if (!st) {
        // The run does not enter `who`, so a partner goes on alone through the n == 1 branch.
        r.error = st.error();
        continue;
      }
    } catch (const std::exception& e) {
      r.error = Error{e.what()};
      continue;
    }
    who[n++] = &r;
  }
  try {
    if (n == 2) {
      nn::runTogether(*(who[0]->runtime->*network).plan, *(who[1]->runtime->*network).plan);
    } else if (n == 1) {
      (who[0]->runtime->*network).plan->run();
    }
  } catch (const std::exception& e) {
    // The exception is not tied to one of two joint runs, so both take the error and neither has
    // its outputs read.
    for (size_t i = 0; i < n; ++i) who[i]->error = Error{e.what()};
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    try {
      Status st = read(*who[i]);
      if (!st) who[i]->error = st.error();
    } catch (const std::exception& e) {
      who[i]->error = Error{e.what()};
    }
  }
}

}  // namespace

void NetworkRuntime::run_models_together(std::span<ModelRun> runs) {
  if (runs.size() > 2) {
    for (ModelRun& r : runs) r.error = Error{"at most two runtimes run their networks together"};
    return;
  }
  auto all = [](const ModelRun&) { return true; };
  // The encoder goes first: its local SNR sets the stages that select the decoder runs, and both
  // decoders copy their inputs from its outputs.
  run_network(
      runs, &NetworkRuntime::encoder, all, [](ModelRun& r) { return r.runtime->encoder_inputs(); },
      [](ModelRun& r) { return r.runtime->read_lsnr(r); });
  run_network(
      runs, &NetworkRuntime::erb_decoder, [](const ModelRun& r) { return r.stages.stage1; },
      [](ModelRun& r) {
        r.runtime->erb_decoder_inputs();
        return Status::success();
      },
      [](ModelRun& r) { return r.runtime->read_gains(r.out); });
  run_network(
      runs, &NetworkRuntime::sv_decoder, [](const ModelRun& r) { return r.stages.stage2; },
      [](ModelRun& r) {
        r.runtime->sv_decoder_inputs();
        return Status::success();
      },
      [](ModelRun& r) { return r.runtime->read_coefs(r.out); });
  for (ModelRun& r : runs) {
    if (r.error) continue;
    NetworkOutput& out = r.out;
    NetworkRuntime& rt = *r.runtime;
    // The ERB decoder did not run, yet has_gains is set: the gains point at the runtime's own
    // zeros, one row per channel whatever the mask reduction is.
    if (!r.stages.stage1 && r.stages.zero_gains) {
      out.gains = rt.zero_gains_;
      out.gain_rows = rt.channels;
      out.gain_row_len = rt.nb_erb;
      out.has_gains = true;
    }
    // 8. The encoder outputs that no decoder took are dropped.
    out.finite = std::isfinite(out.lsnr) && (!out.has_gains || all_finite(out.gains)) &&
                 (!out.has_coefs || all_finite(out.coefs));
  }
}

Result<NetworkOutput> NetworkRuntime::run_models() {
  ModelRun run;
  run.runtime = this;
  // The local run serves as a span of one. The views in its result point into the runtime's plans
  // and zero_gains_, so they outlive `run`.
  run_models_together({&run, 1});
  if (run.error) return *run.error;
  return run.out;
}

}  // namespace sieve
