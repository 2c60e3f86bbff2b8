/*
 * Builds the engine behind one handle and puts its state back to the start of a stream. Creation
 * prepares three networks through a process-wide cache, reads and checks the signal sizes,
 * allocates tensors and rings, links the networks and ends with a reset. The order matters: the
 * tensors need the sizes, and the link check compares the encoder's inputs with the allocated
 * tensors. Prepared models are immutable and shared between handles, while plans, rings, DSP
 * states and tensors belong to one runtime. Exceptions thrown while networks are prepared, planned
 * or linked are turned into error results.
 */
#include "libsieve/src/infer/network_runtime.h"

#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <string>

#include "libsieve/src/lib/config_values.h"
#include "libsieve/src/logging/log.h"
#include "platform/nn/nn.h"

namespace sieve {

// These members are defined here because the header only forward-declares nn::Plan, and a
// unique_ptr needs the complete type to destroy what it holds.
Network::Network() = default;
Network::Network(Network&&) noexcept = default;
Network& Network::operator=(Network&&) noexcept = default;
Network::~Network() = default;

NetworkRuntime::NetworkRuntime(NetworkRuntime&&) noexcept = default;
NetworkRuntime& NetworkRuntime::operator=(NetworkRuntime&&) noexcept = default;
NetworkRuntime::~NetworkRuntime() = default;

// The result is the larger of sv_order and lookahead + 1. With lookahead 2, sv_order 5 gives 5
// frames, while sv_order 2 gives 3, as frame t - 2 and the current frame must both fit.
size_t NetworkRuntime::filter_ring_frames() const {
  // The ring must reach back to the noisy reference, frame t - lookahead, as well as hold the
  // sv_order frames of the deep filter.
  const uint64_t l = std::max(sv_order, lookahead);
  return l > lookahead ? l : lookahead + 1;
}

namespace {

constexpr const char* kSv = "sv";
constexpr const char* kSieveNet = "sievenet";
constexpr const char* kTrain = "train";

int64_t dim(uint64_t v) { return static_cast<int64_t>(v); }

nn::InputFact f32_fact(std::vector<nn::Dim> shape) {
  nn::InputFact f;
  f.type = nn::DataType::Float32;
  f.shape = std::move(shape);
  return f;
}

// A negative dimension counts as 0 and so makes the whole product 0; an empty shape gives 1. {2,
// 1, 1, 32} gives 64.
size_t element_count(const std::vector<int64_t>& shape) {
  size_t n = 1;
  for (int64_t d : shape) n *= static_cast<size_t>(d < 0 ? 0 : d);
  return n;
}

// The place of a fact in its vector is the index of the network input it describes, so the order
// of the lists below is part of their meaning.
struct NamedFact {
  const char* name;
  nn::InputFact fact;
};

void log_facts(const char* heading, const std::vector<NamedFact>& facts) {
  SV_DEBUG(std::string(heading));
  for (const auto& f : facts) SV_DEBUG(std::string(f.name) + " [" + f.fact.toString() + "]");
}

// Prepared networks of the process, by their bytes and everything their preparation reads, so
// that every handle of the same archive and settings shares one immutable model and its
// weights. An entry lives as long as a handle holds its model. Never destroyed: a handle may
// still be loading on a thread of its own while the process runs its exit handlers.
struct ModelCache {
  std::mutex mutex;  // held while a network is prepared, so that it is prepared once
  std::vector<std::pair<std::string, std::weak_ptr<const nn::Model>>> entries;
};

ModelCache& model_cache() {
  // The static pointer is initialised once even when several threads arrive together, and no
  // destructor runs for the object behind it.
  static ModelCache* cache = new ModelCache;
  return *cache;
}

std::string cache_key(const std::vector<uint8_t>& data, const char* what,
                      const std::vector<NamedFact>& facts,
                      const std::vector<std::string>& output_names, const std::string& edit_key) {
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  // Whatever changes the prepared model has to enter this key, or handles with different settings
  // would share one model. The archive's bytes enter as their length and hash; the facts carry the
  // channel count and band sizes.
  std::string key = std::string(what) + "|" + std::to_string(data.size()) + "|" +
                    std::to_string(std::hash<std::string_view>{}(bytes)) + "|" + edit_key;
  for (const auto& f : facts) key += std::string("|") + f.name + "=" + f.fact.toString();
  for (const auto& o : output_names) key += "|" + o;
  return key;
}

// Parses, types, simplifies and converts one network to its streaming form. `edit` runs on the
// streaming model before it is optimised.
template <class Edit>
Result<nn::Model> prepare(const std::vector<uint8_t>& data, const char* what,
                          const std::vector<NamedFact>& facts,
                          const std::vector<std::string>& output_names, const char* ready_text,
                          Edit edit);

// The prepared network from the process's cache, prepared now when no handle holds it.
// `edit_key` names what `edit` does.
template <class Edit>
Result<std::shared_ptr<const nn::Model>> shared_model(
    const std::vector<uint8_t>& data, const char* what, const std::vector<NamedFact>& facts,
    const std::vector<std::string>& output_names, const char* ready_text,
    const std::string& edit_key, Edit edit) {
  ModelCache& cache = model_cache();
  const std::string key = cache_key(data, what, facts, output_names, edit_key);
  // Held through prepare as well: a second handle of the same archive waits here and then finds
  // the finished entry. Handles that want a different network wait too.
  std::lock_guard<std::mutex> lock(cache.mutex);
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    // Dead entries are swept out on the way. erase already returns the next position, which is why
    // this branch skips the increment at the end of the loop.
    if (it->second.expired()) {
      it = cache.entries.erase(it);
      continue;
    }
    if (it->first == key) {
      // The last handle may let go between the expired test and this lock, which then yields null.
      // The loop moves on, the network is prepared anew, and the dead entry is erased by a later
      // call.
      if (auto model = it->second.lock()) {
        SV_INFO(std::string(ready_text));
        return model;
      }
    }
    ++it;
  }
  auto prepared = prepare(data, what, facts, output_names, ready_text, edit);
  // A failure leaves no entry behind, so the next handle tries the preparation again.
  if (!prepared) return prepared.error();
  auto model = std::make_shared<const nn::Model>(std::move(prepared.value()));
  // The cache keeps a weak reference only; the returned pointer is what holds the model alive.
  cache.entries.emplace_back(key, model);
  return model;
}

template <class Edit>
Result<nn::Model> prepare(const std::vector<uint8_t>& data, const char* what,
                          const std::vector<NamedFact>& facts,
                          const std::vector<std::string>& output_names, const char* ready_text,
                          Edit edit) {
  try {
    nn::Model model = nn::Model::load(data);
    std::vector<std::string> names;
    for (size_t i = 0; i < facts.size(); ++i) {
      // Facts are matched to inputs by position, and the names given afterwards follow the same
      // order.
      model.setInputFact(i, facts[i].fact);
      names.emplace_back(facts[i].name);
    }
    model.setInputNames(names);
    // An empty list keeps the outputs the network came with. The ERB decoder relies on this, as
    // its edit looks up "m" and selects the output itself.
    if (!output_names.empty()) model.setOutputNames(output_names);
    model.analyse();
    model.simplify();
    model.toStreaming(1);
    SV_INFO(std::string(ready_text));
    // The edit comes before optimise so that the nodes it adds are optimised with the rest of the
    // graph.
    edit(model);
    model.optimise();
    return model;
  } catch (const std::exception& e) {
    return Error{std::string("Could not prepare the ") + what + ": " + e.what()};
  }
}

Result<Network> make_plan(std::shared_ptr<const nn::Model> model, const char* what, bool half) {
  try {
    Network net;
    // The precision belongs to the plan and not to the model, so half_weights is no part of the
    // cache key and handles that differ in it can share a model. The plan is made before `model`
    // is moved away on the next line, since the pointer is null afterwards.
    net.plan = model->plan(half ? nn::WeightPrecision::Half : nn::WeightPrecision::Single);
    net.model = std::move(model);
    if (!net.plan) return Error{std::string("No execution plan for the ") + what};
    return net;
  } catch (const std::exception& e) {
    return Error{std::string("Could not build the execution plan of the ") + what + ": " +
                 e.what()};
  }
}

// Checks that a plan's output feeds another plan's input value for value.
Status check_link(const nn::Model& from, size_t out_index, const char* out_name,
                  const nn::Plan& to, size_t in_index, const char* what) {
  try {
    // Only the number of values is compared, not the shape: {1, 64, 1, 8} may feed {1, 1, 512}, as
    // both hold 512 values. Equal counts are what make the copies between the plans complete.
    const size_t produced = element_count(from.outputShape(out_index));
    // The index is tested before the input's shape is asked for.
    if (in_index >= to.inputCount()) {
      return Error{std::string("the ") + what + " has no input " + out_name};
    }
    const auto shape = to.inputShape(in_index);
    const size_t expected = element_count(std::vector<int64_t>(shape.begin(), shape.end()));
    if (produced != expected) {
      return Error{std::string("encoder output ") + out_name + " has " +
                   std::to_string(produced) + " values, the " + what + " expects " +
                   std::to_string(expected)};
    }
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  return {};
}

// Returns true when the product fits in size_t; on overflow *out holds the wrapped value and must
// not be used.
bool mul_fits(size_t a, size_t b, size_t* out) { return !__builtin_mul_overflow(a, b, out); }

}  // namespace

// Needs the signal sizes from read_sizes. Both normalisations are initialised here, so a state
// added later by reset starts like the first one.
Result<FrameDspState> NetworkRuntime::build_dsp_state() const {
  auto st = FrameDspState::create(sr, fft_size, hop_size, nb_erb, min_nb_erb_freqs);
  if (!st) return st.error();
  st->init_mean_norm();
  st->init_unit_norm(nb_sv);
  return st;
}

// The encoder's inputs take the feature tensors, and its outputs feed the decoders value for
// value.
static Status check_links(const nn::Model& enc, const NetworkRuntime& rt) {
  try {
    // The plans can be dereferenced without a test because make_plan refuses a null plan and
    // create moves the networks in before this call.
    const nn::Plan& ep = *rt.encoder.plan;
    const nn::Plan& erb = *rt.erb_decoder.plan;
    const nn::Plan& df = *rt.sv_decoder.plan;
    // Both are counted because the link sizes come from the model while the frame code reads the
    // plan's outputs. The frame code also takes lsnr as the last output, which is index 6 only
    // with exactly 7.
    if (enc.outputCount() != 7 || ep.outputCount() != 7) {
      return Error{"the encoder must have the 7 outputs e0, e1, e2, e3, emb, c0, lsnr"};
    }
    auto input_size = [](const nn::Plan& p, size_t i) {
      const auto shape = p.inputShape(i);
      return element_count(std::vector<int64_t>(shape.begin(), shape.end()));
    };
    // With 2 channels, nb_erb 32 and nb_sv 96 the encoder must take 2 * 32 = 64 and 2 * 96 * 2 =
    // 384 values.
    if (ep.inputCount() != 2 || input_size(ep, 0) != rt.feat_erb.size() ||
        input_size(ep, 1) != rt.feat_spec.size()) {
      return Error{"the encoder's inputs do not match the feature sizes"};
    }
    if (erb.inputCount() != 5) return Error{"the ERB decoder must have 5 inputs"};
    if (df.inputCount() != 2) return Error{"the SV decoder must have 2 inputs"};
    if (erb.outputCount() < 1 || df.outputCount() < 1) {
      return Error{"a decoder has no output"};
    }
    // Each row says which encoder output feeds which decoder input, and must agree with
    // erb_decoder_inputs and sv_decoder_inputs. emb is listed twice because both decoders take it.
    const struct {
      size_t out;
      const char* name;
      const nn::Plan* to;
      size_t in;
      const char* what;
    } links[] = {
        {4, "emb", &erb, 0, "ERB decoder"}, {3, "e3", &erb, 1, "ERB decoder"},
        {2, "e2", &erb, 2, "ERB decoder"},  {1, "e1", &erb, 3, "ERB decoder"},
        {0, "e0", &erb, 4, "ERB decoder"},  {4, "emb", &df, 0, "SV decoder"},
        {5, "c0", &df, 1, "SV decoder"},
    };
    for (const auto& l : links) {
      if (Status st = check_link(enc, l.out, l.name, *l.to, l.in, l.what); !st) return st;
    }
    if (element_count(enc.outputShape(6)) == 0) return Error{"the encoder's lsnr output is empty"};
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  return {};
}

namespace {

// The streaming axis, and a fixed dimension.
const nn::Dim S = nn::Dim::streaming();
nn::Dim F(uint64_t v) { return nn::Dim::fixed(dim(v)); }

// Step 2: the encoder.
Result<std::shared_ptr<const nn::Model>> prepare_encoder(ModelArchive& archive,
                                                         const IniSection& sv, uint64_t k) {
  SV_DEBUG("Start init encoder.");
  auto nb_erb = require_u64(sv, kSv, "nb_erb");
  if (!nb_erb) return nb_erb.error();
  auto nb_sv = require_u64(sv, kSv, "nb_sv");
  if (!nb_sv) return nb_sv.error();
  std::vector<NamedFact> facts = {
      {"feat_erb", f32_fact({F(k), F(1), S, F(nb_erb.value())})},
      {"feat_spec", f32_fact({F(k), F(2), S, F(nb_sv.value())})},
  };
  log_facts("Encoder input facts:", facts);
  // The order of these names fixes the output indices used elsewhere: emb is 4, c0 is 5 and lsnr
  // is 6. The edit key is empty because the edit does nothing.
  auto model = shared_model(archive.enc, "encoder", facts,
                            {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}, "Init encoder", "",
                            [](nn::Model&) {});
  // The bytes are given up whether or not the preparation worked, so one archive serves for a
  // single preparation.
  archive.enc = {};
  return model;
}

// Step 3: the ERB decoder, its output reduced over the channels as the settings ask.
Result<std::shared_ptr<const nn::Model>> prepare_erb_decoder(ModelArchive& archive,
                                                             const IniSection& sievenet,
                                                             const IniSection& sv, uint64_t k,
                                                             MaskReduction reduction) {
  SV_DEBUG("Start init ERB decoder.");
  auto nb_erb = require_u64(sv, kSv, "nb_erb");
  if (!nb_erb) return nb_erb.error();
  auto conv_ch = require_u64(sievenet, kSieveNet, "conv_ch");
  if (!conv_ch) return conv_ch.error();
  const uint64_t ch = conv_ch.value();
  const uint64_t ne = nb_erb.value();
  // With both values at most 2^20 their product is at most 2^40, so ch * ne below cannot wrap.
  if (ch > (uint64_t{1} << 20) || ne > (uint64_t{1} << 20)) {
    return Error{"conv_ch or nb_erb out of range"};
  }
  // The band axis shrinks with depth. For ch 64 and ne 32, e0 has 32 bands, e1 has 16, e2 and e3
  // have 8, and emb packs 64 * 8 = 512 values into one axis.
  std::vector<NamedFact> facts = {
      {"emb", f32_fact({F(k), S, F(ch * ne / 4)})},
      {"e3", f32_fact({F(k), F(ch), S, F(ne / 4)})},
      {"e2", f32_fact({F(k), F(ch), S, F(ne / 4)})},
      {"e1", f32_fact({F(k), F(ch), S, F(ne / 2)})},
      {"e0", f32_fact({F(k), F(ch), S, F(ne)})},
  };
  log_facts("ERB decoder input facts:", facts);
  // The channel count is part of the key because the mean's constant is built from it: a mean over
  // 2 channels gives "reduction 2 of 2".
  const std::string reduction_key =
      "reduction " + std::to_string(static_cast<int>(reduction)) + " of " + std::to_string(k);
  auto model = shared_model(
      archive.erb_dec, "ERB decoder", facts, {}, "Init ERB decoder", reduction_key,
      [&](nn::Model& m) {
        // Axis 0 is the channel axis, so Max and Mean leave one row of gains for all channels,
        // while None keeps a row for each.
        switch (reduction) {
          case MaskReduction::None:
            m.selectOutputs({"m"});
            break;
          case MaskReduction::Max:
            m.addReduce("reduce_mask_max", nn::Reduce::Max, "m", 0);
            m.selectOutputs({"reduce_mask_max"});
            break;
          case MaskReduction::Mean:
            // The mean is built as a sum times a constant 1 / k. For 2 channels with gains 0.4 and
            // 0.8 the sum 1.2 times 0.5 gives 0.6.
            m.addReduce("reduce_mask_sum", nn::Reduce::Sum, "m", 0);
            m.addConstant("ch", nn::Tensor::f32({1, 1, 1, 1}, {1.0f / static_cast<float>(k)}));
            m.addMul("reduce_mask_div_ch", "reduce_mask_sum", "ch");
            m.selectOutputs({"reduce_mask_div_ch"});
            break;
        }
      });
  archive.erb_dec = {};
  return model;
}

// Step 4: the deep-filter decoder.
Result<std::shared_ptr<const nn::Model>> prepare_sv_decoder(ModelArchive& archive,
                                                            const IniSection& sievenet,
                                                            const IniSection& sv, uint64_t k) {
  SV_DEBUG("Start init SV decoder.");
  auto nb_erb = require_u64(sv, kSv, "nb_erb");
  if (!nb_erb) return nb_erb.error();
  auto nb_sv = require_u64(sv, kSv, "nb_sv");
  if (!nb_sv) return nb_sv.error();
  auto conv_ch = require_u64(sievenet, kSieveNet, "conv_ch");
  if (!conv_ch) return conv_ch.error();
  // conv_ch and nb_erb are the values already bounded in prepare_erb_decoder, which
  // prepare_networks calls first, so their product does not wrap here. Keep that order or repeat
  // the test.
  std::vector<NamedFact> facts = {
      {"emb", f32_fact({F(k), S, F(conv_ch.value() * nb_erb.value() / 4)})},
      {"c0", f32_fact({F(k), F(conv_ch.value()), S, F(nb_sv.value())})},
  };
  log_facts("SV decoder input facts:", facts);
  // coefs is the one selected output, so the last output that read_coefs takes is this one.
  auto model = shared_model(archive.sv_dec, "SV decoder", facts, {"coefs"}, "Init SV decoder",
                            "", [](nn::Model&) {});
  archive.sv_dec = {};
  return model;
}

}  // namespace

Result<NetworkRuntime::Networks> NetworkRuntime::prepare_networks(ModelArchive& archive,
                                                                  const IniSection& sievenet,
                                                                  const IniSection& sv,
                                                                  const EnhanceSettings& settings) {
  // The first failure ends the creation, and the models prepared before it are released with their
  // last pointer.
  const uint64_t k = settings.channels;
  auto enc = prepare_encoder(archive, sv, k);
  if (!enc) return enc.error();
  auto erb = prepare_erb_decoder(archive, sievenet, sv, k, settings.mask_reduction);
  if (!erb) return erb.error();
  auto df = prepare_sv_decoder(archive, sievenet, sv, k);
  if (!df) return df.error();

  // 5. Execution plans and run states.
  const bool half = settings.half_weights;
  auto enc_plan = make_plan(enc.value(), "encoder", half);
  if (!enc_plan) return enc_plan.error();
  auto erb_plan = make_plan(erb.value(), "ERB decoder", half);
  if (!erb_plan) return erb_plan.error();
  auto df_plan = make_plan(df.value(), "SV decoder", half);
  if (!df_plan) return df_plan.error();
  return Networks{std::move(enc_plan.value()), std::move(erb_plan.value()),
                  std::move(df_plan.value())};
}

Status NetworkRuntime::read_sizes(const IniDocument& cfg, const IniSection& sievenet,
                                  const IniSection& sv, const EnhanceSettings& settings) {
  // 6. Signal settings.
  struct Key {
    const char* name;
    uint64_t* out;
  };
  // All six keys are required. sr and hop_size must be stored before norm_tau is converted to
  // norm_alpha further down.
  for (const Key& key : {Key{"sr", &sr}, Key{"hop_size", &hop_size}, Key{"fft_size", &fft_size},
                         Key{"min_nb_erb_freqs", &min_nb_erb_freqs}, Key{"nb_erb", &nb_erb},
                         Key{"nb_sv", &nb_sv}}) {
    auto v = require_u64(sv, kSv, key.name);
    if (!v) return v.error();
    *key.out = v.value();
  }
  auto order = require_u64_either(sv, kSv, sievenet, kSieveNet, "sv_order");
  if (!order) return order.error();
  sv_order = order.value();
  auto conv = require_u64(sievenet, kSieveNet, "conv_lookahead");
  if (!conv) return conv.error();
  conv_lookahead = conv.value();
  auto svl = require_u64_either(sv, kSv, sievenet, kSieveNet, "sv_lookahead");
  if (!svl) return svl.error();
  sv_lookahead = svl.value();
  // norm_alpha has priority, and norm_tau is required only when it is absent. With hop_size 480,
  // sr 48000 and tau 1, exp(-0.01) is about 0.99005, which is rounded to 0.990.
  if (sv.get("norm_alpha")) {
    auto alpha = require_f32(sv, kSv, "norm_alpha");
    if (!alpha) return alpha.error();
    norm_alpha = alpha.value();
  } else {
    auto tau = require_f32(sv, kSv, "norm_tau");
    if (!tau) return tau.error();
    auto alpha = norm_alpha_from_tau(sr, hop_size, tau.value());
    if (!alpha) return alpha.error();
    norm_alpha = alpha.value();
  }

  // 7. Attenuation limit.
  const float x = std::fabs(settings.atten_lim_db);
  // A limit of 20 dB gives the factor 0.1, and so does -20, which is why the log shows the
  // absolute value. At 100 dB or more there is no factor and nothing is logged.
  atten_lim = atten_lim_factor(settings.atten_lim_db);
  if (atten_lim && *atten_lim == 1.0f) {
    SV_WARN("Attenuation limit too strong. No noise reduction will be performed");
  } else if (atten_lim) {
    SV_INFO("Running with an attenuation limit of " + logging::format_float(x) + " dB");
  }

  // 8. Tensor sizes.
  if (fft_size < 2 || fft_size > (uint64_t{1} << 24)) return Error{"fft_size out of range"};
  // A real signal of fft_size samples has this many distinct bins: 960 gives 481.
  n_freqs = fft_size / 2 + 1;
  if (sv_order == 0) return Error{"sv_order must be at least 1"};
  if (nb_sv == 0 || nb_sv > n_freqs) {
    return Error{"nb_sv must be between 1 and the number of frequency bins"};
  }
  if (nb_erb == 0 || nb_erb > n_freqs) {
    return Error{"nb_erb must be between 1 and the number of frequency bins"};
  }

  // 9. Model type, only after the networks.
  auto train_r = require_section(cfg, kTrain);
  if (!train_r) return train_r.error();
  auto model_type = require_text(*train_r.value(), kTrain, "model");
  if (!model_type) return model_type.error();
  if (model_type.value() == "sievenet2") {
    return Error{"SieveNet2 models are deprecated. Please use version v0.3.1 for these models."};
  }
  if (model_type.value() != "sievenet3") {
    return Error{"Unsupported model type " + model_type.value()};
  }

  // 10. Look-ahead.
  lookahead = std::max(conv_lookahead, sv_lookahead);
  SV_INFO("Running with model type " + model_type.value() + " lookahead " +
          std::to_string(lookahead));
  // These bounds keep the ring lengths small: lookahead + sv_order is at most 2^17, so the sums in
  // the ring sizes cannot wrap.
  if (conv_lookahead > (uint64_t{1} << 16) || sv_lookahead > (uint64_t{1} << 16) ||
      sv_order > (uint64_t{1} << 16)) {
    return Error{"look-ahead or sv_order out of range"};
  }
  return {};
}

Status NetworkRuntime::allocate() {
  const uint64_t k = channels;
  // Uses channels and the sizes from read_sizes, so both must be set. reset clears the first three
  // tensors again but leaves zero_gains_ and silence_ alone.
  spectrum.assign(spectrum_size(), 0.0f);
  feat_erb.assign(k * nb_erb, 0.0f);
  feat_spec.assign(k * nb_sv * 2, 0.0f);
  zero_gains_.assign(k * nb_erb, 0.0f);
  silence_.assign(k * hop_size, 0.0f);

  // 11. Rings.
  const size_t entry = spectrum_size();
  size_t bytes = 0;
  const size_t mask_frames = mask_ring_frames();
  // Tests the frame count times the values per frame before a ring is built from them; only the
  // answer is used, not the product.
  if (!mul_fits(std::max(mask_frames, filter_ring_frames()), entry, &bytes)) {
    return Error{"look-ahead or sv_order out of range"};
  }
  // The capacity can exceed what reset fills. With sv_order 5, conv_lookahead 0 and sv_lookahead 2
  // the ring has room for 7 frames and starts with 5.
  mask_ring = SpectrumRing(std::max<size_t>(lookahead + sv_order, mask_frames), entry);
  filter_ring = SpectrumRing(filter_ring_frames(), entry);

  // 12. First per-channel state.
  auto st = build_dsp_state();
  if (!st) return st.error();
  // One state is enough to find out whether the sizes are accepted; reset adds those of the other
  // channels.
  dsp_states.push_back(std::move(st.value()));
  return {};
}

Result<NetworkRuntime> NetworkRuntime::create(ModelArchive archive,
                                              const EnhanceSettings& settings) {
  // A reference into `archive`, which lives until create returns. Preparing the networks empties
  // their bytes but leaves the configuration in place.
  const IniDocument& cfg = archive.config;
  // 1. Both sections before anything else.
  auto sievenet_r = require_section(cfg, kSieveNet);
  if (!sievenet_r) return sievenet_r.error();
  auto sv_r = require_section(cfg, kSv);
  if (!sv_r) return sv_r.error();
  const IniSection& sievenet = *sievenet_r.value();
  const IniSection& sv = *sv_r.value();
  // Tested before the networks are prepared, because the channel count becomes the leading
  // dimension of their inputs.
  if (settings.channels == 0 || settings.channels > 64) {
    return Error{"channels must be between 1 and 64"};
  }

  // 2-5. Parse: the three networks with their plans.
  auto networks = prepare_networks(archive, sievenet, sv, settings);
  if (!networks) return networks.error();

  // 6-10. Size: what the configuration says of the signal and the model.
  NetworkRuntime rt;
  // Set ahead of the next two calls, as spectrum_size and the tensor sizes multiply by it.
  rt.channels = settings.channels;
  if (Status st = rt.read_sizes(cfg, sievenet, sv, settings); !st) return st.error();

  // 11-12. Allocate: tensors, rings and the first per-channel state.
  if (Status st = rt.allocate(); !st) return st.error();

  // The networks and the values they hand each other.
  rt.encoder = std::move(networks->encoder);
  rt.erb_decoder = std::move(networks->erb_decoder);
  rt.sv_decoder = std::move(networks->sv_decoder);
  // Has to follow both the moves above and allocate: it reads the plans through rt and compares
  // them with the sizes of the feature tensors.
  if (Status st = check_links(*rt.encoder.model, rt); !st) return st.error();

  // 13. Remaining settings and the reset.
  rt.skip_counter = 0;
  rt.post_filter_beta = settings.post_filter_beta;
  rt.min_lsnr_db = settings.min_lsnr_db;
  rt.max_lsnr_stage1_db = settings.max_lsnr_stage1_db;
  rt.max_lsnr_stage2_db = settings.max_lsnr_stage2_db;
  rt.post_filter = settings.post_filter;
  rt.mask_reduction = settings.mask_reduction;
  // The reset comes last because it completes the DSP states and fills the rings; before it, a
  // runtime with several channels has the state of one.
  if (Status st = rt.reset(); !st) return st.error();
  return rt;
}

Status NetworkRuntime::reset() {
  mask_ring.clear();
  // The zero frames stand for the time before the stream, so the ring already holds its full
  // history when the first frame arrives.
  for (size_t i = 0; i < mask_ring_frames(); ++i) {
    if (!mask_ring.push_zeros()) return Error{"mask ring too small"};
  }
  filter_ring.clear();
  for (size_t i = 0; i < filter_ring_frames(); ++i) {
    if (!filter_ring.push_zeros()) return Error{"filter ring too small"};
  }
  for (FrameDspState& st : dsp_states) st.restart();
  // Does work only while channels lack a state. After allocate with 4 channels it builds 3 more;
  // later resets find 4 and build none.
  while (dsp_states.size() < channels) {
    auto st = build_dsp_state();
    if (!st) return st.error();
    dsp_states.push_back(std::move(st.value()));
  }
  for (Network* net : {&encoder, &erb_decoder, &sv_decoder}) {
    // Clears what this handle's plan carries from frame to frame. The shared model is not touched,
    // so other handles of it go on undisturbed. A runtime that was moved from has null plans.
    if (net->plan) net->plan->reset();
  }
  // The sizes are those of allocate, so assign reuses the storage and only writes zeros.
  spectrum.assign(spectrum_size(), 0.0f);
  feat_erb.assign(channels * nb_erb, 0.0f);
  feat_spec.assign(channels * nb_sv * 2, 0.0f);
  skip_counter = 0;
  return {};
}

void NetworkRuntime::set_atten_lim(float db) {
  const float x = std::fabs(db);
  // Takes effect by replacing the stored factor: 0 dB gives 1.0 and the warning, 12 dB gives about
  // 0.25, and 100 dB clears the limit without a message.
  atten_lim = atten_lim_factor(db);
  if (atten_lim && *atten_lim == 1.0f) {
    SV_WARN("Attenuation limit too strong. No noise reduction will be performed");
  } else if (atten_lim) {
    SV_DEBUG("Setting attenuation limit to " + logging::format_fixed(x, 1) + " dB");
  }
}

void NetworkRuntime::set_post_filter_beta(float beta) {
  SV_DEBUG("Setting post-filter beta to " + logging::format_float(beta));
  // The switch and the stored beta come from one result, so they cannot disagree. A beta of -0.5
  // is refused with a warning and leaves the post-filter off.
  const PostFilterSetting s = post_filter_setting(beta);
  if (s.refused) SV_WARN("Post-filter beta cannot be smaller than 0.");
  post_filter = s.on;
  post_filter_beta = s.beta;
}

Status NetworkRuntime::set_input_spectrum(std::span<const float> in) {
  // The count is in floats, two per bin: 1 channel with fft_size 960 expects 962. On a mismatch
  // the previous spectrum stays as it was.
  if (in.size() != spectrum.size()) {
    return Error{"input spectrum has " + std::to_string(in.size()) + " values, expected " +
                 std::to_string(spectrum.size())};
  }
  std::copy(in.begin(), in.end(), spectrum.begin());
  return {};
}

}  // namespace sieve
