#pragma once
// The engine behind one handle: the three networks in streaming form, the per-channel DSP
// state, the rings of past spectra and every setting that frame processing reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "libsieve/src/infer/frame_rings.h"
#include "libsieve/src/lib/model_archive.h"
#include "libsieve/src/lib/result.h"
#include "libsieve/src/transforms/frame_dsp.h"

namespace nn {
class Model;
class Plan;
}

namespace sieve {

enum class MaskReduction : uint8_t { None = 0, Max = 1, Mean = 2 };

struct EnhanceSettings {
  uint64_t channels = 1;
  float post_filter_beta = 0.0f;
  float atten_lim_db = 100.0f;
  float min_lsnr_db = -15.0f;
  float max_lsnr_stage1_db = 35.0f;
  float max_lsnr_stage2_db = 35.0f;
  MaskReduction mask_reduction = MaskReduction::Max;
  bool post_filter = false;
  // Weights of the networks' matrix products in half precision (sums stay single precision).
  bool half_weights = false;
};

// Which decoder stages a frame gets for its local SNR; a NaN passes every test.
struct StageDecision {
  bool stage1 = false;
  bool stage2 = false;
  bool zero_gains = false;  // below the lower bound: every band suppressed
};
StageDecision decide_stages(float lsnr, float min_lsnr_db, float max_lsnr_stage1_db,
                            float max_lsnr_stage2_db);

// Linear attenuation factor for a limit in dB (sign ignored): none at 100 dB or more, 1.0 (no
// reduction at all) below 0.01 dB, else 10^(-|db| / 20).
std::optional<float> atten_lim_factor(float db);

// Post-filter setting for a beta: (on, stored beta). A negative or NaN beta turns it off.
struct PostFilterSetting {
  bool on = false;
  float beta = 0.0f;
  bool refused = false;
};
PostFilterSetting post_filter_setting(float beta);

// exp(-(hop / sr) / tau) rounded to the fewest decimals (three or more) that keep it below 1.
Result<float> norm_alpha_from_tau(uint64_t sr, uint64_t hop_size, float tau);

// The result of one network run. The views stay valid until the next run.
struct NetworkOutput {
  bool has_gains = false;
  std::span<const float> gains;  // rows x gain_row_len
  size_t gain_rows = 0;
  size_t gain_row_len = 0;
  float lsnr = 0.0f;
  bool has_coefs = false;
  std::span<const float> coefs;  // [channels, nb_sv, sv_order, 2]
  // False when the local SNR, the gains or the coefficients hold a NaN or an infinity: some
  // state of the networks has become non-finite.
  bool finite = true;
};

// One network of a handle: the prepared model, shared (immutable) by every handle made from the
// same archive with the same settings, and the handle's own plan, which reads the model's one
// copy of the weights.
struct Network {
  std::shared_ptr<const nn::Model> model;
  std::unique_ptr<nn::Plan> plan;
  Network();
  Network(Network&&) noexcept;
  Network& operator=(Network&&) noexcept;
  ~Network();
};

class NetworkRuntime;

// One runtime's network run inside NetworkRuntime::run_models_together.
struct ModelRun {
  NetworkRuntime* runtime = nullptr;
  NetworkOutput out;
  StageDecision stages;
  std::optional<Error> error;  // the run failed; `out` is not to be used
};

// The sample rows of one frame: `noisy` holds noisy_rows rows of hop_size samples, `enh`
// enh_rows rows.
struct FrameIo {
  std::span<const float> noisy;
  size_t noisy_rows = 0;
  std::span<float> enh;
  size_t enh_rows = 0;
};

class NetworkRuntime {
 public:
  // Builds the runtime from the archive (consumed) and the settings, reset to a stream start.
  static Result<NetworkRuntime> create(ModelArchive archive, const EnhanceSettings& settings);

  NetworkRuntime(NetworkRuntime&&) noexcept;
  NetworkRuntime& operator=(NetworkRuntime&&) noexcept;
  ~NetworkRuntime();

  // Back to the start of a stream, as after create: rings, per-channel states, the networks'
  // carried state, tensors and the silence count. Settings are kept. Allocates nothing once
  // every channel has its state.
  Status reset();

  // Enhances one frame: `noisy` holds noisy_rows rows of hop_size samples, `enh` enh_rows rows.
  // Returns the frame's local SNR in dB. Allocates nothing. A frame whose samples or energy are
  // not finite is processed as silence; when a state carried to the next frame has become
  // non-finite all state is reset and the frame's output is silence. The output is always
  // finite.
  Result<float> process_frame(std::span<const float> noisy, size_t noisy_rows,
                              std::span<float> enh, size_t enh_rows);

  // One frame each of two distinct runtimes made from one archive with the same settings (two
  // streams of one model), each with exactly the result and the state changes of its own
  // process_frame: every network that both frames reach runs for both in one pass, reading
  // each weight once (nn::runTogether). Allocates nothing.
  static std::pair<Result<float>, Result<float>> process_frame_pair(NetworkRuntime& a, FrameIo fa,
                                                                    NetworkRuntime& b, FrameIo fb);

  // Features, encoder, stage decision, decoders of the frame's stages.
  Result<NetworkOutput> run_models();

  // run_models for one or two runtimes at once, each as its own run_models would: every network
  // that both need runs for both side by side (nn::runTogether). A failure ends only the run
  // concerned; more than two runs all fail.
  static void run_models_together(std::span<ModelRun> runs);

  // Copies one frame's spectrum (channels x n_freqs interleaved complex values) in.
  Status set_input_spectrum(std::span<const float> spectrum);

  // Setters of the interface; they log what they do.
  void set_atten_lim(float db);
  void set_post_filter_beta(float beta);

  // Fields read by frame processing and by callers.
  std::vector<float> spectrum;   // [channels, 1, 1, n_freqs, 2]
  std::vector<float> feat_erb;   // [channels, 1, 1, nb_erb]
  std::vector<float> feat_spec;  // [channels, 1, nb_sv, 2]
  Network encoder;
  Network erb_decoder;
  Network sv_decoder;
  std::vector<FrameDspState> dsp_states;
  SpectrumRing mask_ring;
  SpectrumRing filter_ring;
  std::optional<float> atten_lim;
  uint64_t lookahead = 0;
  uint64_t sv_lookahead = 0;
  uint64_t conv_lookahead = 0;
  uint64_t sr = 0;
  uint64_t channels = 0;
  uint64_t fft_size = 0;
  uint64_t hop_size = 0;
  uint64_t nb_erb = 0;
  uint64_t min_nb_erb_freqs = 0;
  uint64_t nb_sv = 0;
  uint64_t n_freqs = 0;
  uint64_t sv_order = 0;
  uint64_t skip_counter = 0;
  float post_filter_beta = 0.0f;
  float norm_alpha = 0.0f;
  float min_lsnr_db = 0.0f;
  float max_lsnr_stage1_db = 0.0f;
  float max_lsnr_stage2_db = 0.0f;
  bool post_filter = false;
  MaskReduction mask_reduction = MaskReduction::Max;

  // Frames held by the rings after a reset.
  size_t mask_ring_frames() const { return sv_order + conv_lookahead; }
  size_t filter_ring_frames() const;

 private:
  NetworkRuntime() = default;
  Result<FrameDspState> build_dsp_state() const;

  // Creation in three parts. prepare_networks: the three networks (shared with every handle of
  // the same archive and settings) with plans of their own. read_sizes: the signal settings,
  // attenuation limit, model type and look-ahead from the configuration, sizes checked.
  // allocate: tensors, rings and the first per-channel state.
  struct Networks {
    Network encoder;
    Network erb_decoder;
    Network sv_decoder;
  };
  static Result<Networks> prepare_networks(ModelArchive& archive, const IniSection& sievenet,
                                           const IniSection& sv, const EnhanceSettings& settings);
  Status read_sizes(const IniDocument& cfg, const IniSection& sievenet, const IniSection& sv,
                    const EnhanceSettings& settings);
  Status allocate();
  size_t spectrum_size() const { return channels * n_freqs * 2; }

  // A frame poisoned some state: everything reset, the output silent.
  float recover(std::span<float> enh);

  // Frame processing in two halves around the network run. begin_frame: the level test, the
  // analysis and the rings; a result when the frame ends there (skipped, passed through,
  // recovered or failed), nothing when it goes on to the networks. end_frame: mask, deep
  // filter, post filter, limit and synthesis with the networks' output.
  std::optional<Result<float>> begin_frame(FrameIo& io);
  Result<float> end_frame(const FrameIo& io, const NetworkOutput& out);

  // The steps of one network run (run_models_together).
  Status encoder_inputs();
  Status read_lsnr(ModelRun& run) const;
  void erb_decoder_inputs();
  Status read_gains(NetworkOutput& out) const;
  void sv_decoder_inputs();
  Status read_coefs(NetworkOutput& out) const;

  std::vector<float> zero_gains_;  // [channels, nb_erb]
  std::vector<float> silence_;     // [channels, hop_size] zeros
};

}  // namespace sieve
