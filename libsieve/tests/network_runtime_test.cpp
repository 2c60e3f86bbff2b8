/*
 * Drives NetworkRuntime with synthetic noise and tones and compares its output, the returned local
 * SNR and its public state with values worked out from the input. Most fixture archives hold
 * networks with known answers, so the expected output is a delayed, scaled or phase-shifted copy
 * of the input. create_fixture serves archives that must load, while create_from hands back the
 * error for tests of failing creation. A runtime carries rings, overlap memory and network state
 * from frame to frame, so frames must go in stream order and comparisons start from separate
 * runtimes. SetUp drains the shared log, which the message checks rely on.
 */
#include "libsieve/src/infer/network_runtime.h"

#include <gtest/gtest.h>

#include <functional>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "libsieve/tests/archive_builder.h"
#include "libsieve/tests/capture_logger.h"
#include "platform/nn/nn.h"

using sieve::EnhanceSettings;
using sieve::MaskReduction;
using sieve::ModelArchive;
using sieve::NetworkRuntime;
using sieve::logging::Level;
using namespace sieve_test;

namespace {

// The defaults describe one channel without an attenuation limit, since atten_lim_factor gives no
// factor at 100 dB.
EnhanceSettings settings(float atten_lim_db = 100.0f, uint64_t channels = 1,
                         MaskReduction reduction = MaskReduction::Max) {
  EnhanceSettings s;
  s.channels = channels;
  s.atten_lim_db = atten_lim_db;
  s.mask_reduction = reduction;
  return s;
}

// Returns the archive's error as well as the runtime's own, so a test on failures need not know
// which step refused the input.
sieve::Result<NetworkRuntime> create_from(const std::vector<uint8_t>& bytes,
                                          const EnhanceSettings& s = settings()) {
  auto archive = ModelArchive::from_bytes(bytes);
  if (!archive) return archive.error();
  return NetworkRuntime::create(std::move(archive.value()), s);
}

// For archives that must load: a failed creation throws, which ends the test with the error text
// instead of going on without a runtime.
NetworkRuntime create_fixture(const std::string& name, const EnhanceSettings& s = settings()) {
  auto archive = ModelArchive::from_path(fixture(name));
  EXPECT_TRUE(archive.ok()) << archive.error().text;
  auto rt = NetworkRuntime::create(std::move(archive.value()), s);
  if (!rt) throw std::runtime_error(rt.error().text);
  return std::move(rt.value());
}

// The placeholder for success lets a check for an error text fail readably when creation
// unexpectedly worked.
std::string error_of(const sieve::Result<NetworkRuntime>& r) {
  return r.ok() ? std::string("(created)") : r.error().text;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// A fixed seed repeats the same signal, so several runtimes can be fed identical input. The
// default amplitude of 0.3 stays well below the clipping notice.
std::vector<float> noise(size_t n, unsigned seed, float amp = 0.3f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

// Runs a mono signal frame by frame; returns the output and the local SNR of every frame.
std::vector<float> run_signal(NetworkRuntime& rt, const std::vector<float>& x,
                              std::vector<float>* lsnrs = nullptr) {
  const size_t h = rt.hop_size;
  std::vector<float> y(x.size(), 0.0f);
  // Only whole hops are processed; a shorter tail stays zero in the output. The runtime is not
  // reset, so a second call continues the stream of the first.
  for (size_t f = 0; f + h <= x.size(); f += h) {
    auto r = rt.process_frame(std::span(x).subspan(f, h), 1, std::span(y).subspan(f, h), 1);
    EXPECT_TRUE(r.ok()) << r.error().text;
    if (lsnrs != nullptr && r.ok()) lsnrs->push_back(r.value());
  }
  return y;
}

// One hop of 480 samples from the overlapping 960-sample windows plus two look-ahead frames: 480 +
// 2 * 480.
constexpr size_t kDelay = 1440;

class SieveRuntime : public ::testing::Test {
 protected:
  void SetUp() override { log().take(); }
  CaptureLogger& log() { return CaptureLogger::instance(); }
};

// ---- construction -------------------------------------------------------------------------

TEST_F(SieveRuntime, ShippedSettingsGiveTheDocumentedRuntime) {
  NetworkRuntime rt = create_fixture("identity.tar.gz", settings(36.0f));
  EXPECT_EQ(rt.hop_size, 480u);
  EXPECT_EQ(rt.fft_size, 960u);
  // A real transform of 960 samples has 960 / 2 + 1 bins.
  EXPECT_EQ(rt.n_freqs, 481u);
  EXPECT_EQ(rt.sr, 48000u);
  EXPECT_EQ(rt.lookahead, 2u);
  EXPECT_EQ(rt.sv_order, 5u);
  EXPECT_FLOAT_EQ(rt.norm_alpha, 0.99f);
  ASSERT_TRUE(rt.atten_lim.has_value());
  // 36 dB as an amplitude factor: 10^(-36 / 20) = 0.015849.
  EXPECT_NEAR(*rt.atten_lim, 0.015849f, 1e-6f);
  // The mask ring holds sv_order + lookahead frames, here 5 + 2.
  EXPECT_EQ(rt.mask_ring.size(), 7u);
  EXPECT_EQ(rt.filter_ring.size(), 5u);
  EXPECT_EQ(rt.dsp_states.size(), 1u);
  EXPECT_EQ(rt.skip_counter, 0u);
  // Real and imaginary parts are stored as separate floats, hence twice the number of bins.
  EXPECT_EQ(rt.spectrum.size(), 481u * 2);
  for (size_t i = 0; i < rt.mask_ring.size(); ++i) {
    for (float v : rt.mask_ring.at(i)) ASSERT_EQ(v, 0.0f);
  }
  const auto info = log().take(Level::Info);
  const std::vector<std::string> expected = {
      "Init encoder", "Init ERB decoder", "Init SV decoder",
      "Running with an attenuation limit of 36 dB", "Running with model type sievenet3 lookahead 2"};
  for (const auto& e : expected) {
    // Each line may stand anywhere among the info records; neither their order nor extra lines
    // matter.
    EXPECT_NE(std::find(info.begin(), info.end(), e), info.end()) << e;
  }
}

TEST_F(SieveRuntime, AttenuationLimitAtCreation) {
  // The sign is ignored and 100 dB or more means no limit. 0.005 dB would be a factor of about
  // 0.9994, outside the tolerance, so the expected 1.0 shows that such tiny limits become exactly
  // one.
  const struct {
    float db;
    bool present;
    float factor;
  } cases[] = {{100.0f, false, 0}, {250.0f, false, 0}, {-36.0f, true, 0.0158489f},
               {36.0f, true, 0.0158489f}, {0.005f, true, 1.0f}, {6.0f, true, 0.501187f}};
  for (const auto& c : cases) {
    auto f = sieve::atten_lim_factor(c.db);
    ASSERT_EQ(f.has_value(), c.present) << c.db;
    if (c.present) {
      EXPECT_NEAR(*f, c.factor, 1e-6f) << c.db;
    }
  }
  NetworkRuntime rt = create_fixture("identity.tar.gz", settings(0.005f));
  EXPECT_EQ(rt.atten_lim, 1.0f);
  EXPECT_EQ(log().take(Level::Warn),
            std::vector<std::string>{
                "Attenuation limit too strong. No noise reduction will be performed"});
}

TEST_F(SieveRuntime, ConfigurationKeysSectionsAndFallbacks) {
  const std::string base = fixture_config("identity.tar.gz");
  // Swaps only the config in the archive and keeps the fixture's networks, so a failure comes from
  // the edited key.
  auto make = [&](const std::string& cfg) {
    return create_from(fixture_with_config("identity.tar.gz", cfg));
  };
  {
    // An explicit norm_alpha wins, and norm_tau is then not even parsed: its unusable text does no
    // harm.
    auto rt = make(ini_edit::set(ini_edit::set(base, "sv", "norm_alpha", "0.95"), "sv",
                                 "norm_tau", "not a number"));
    ASSERT_TRUE(rt.ok()) << error_of(rt);
    EXPECT_FLOAT_EQ(rt->norm_alpha, 0.95f);
  }
  {
    auto rt = make(ini_edit::set(ini_edit::set(base, "sievenet", "conv_lookahead", "3"), "sv",
                                 "sv_lookahead", "1"));
    ASSERT_TRUE(rt.ok()) << error_of(rt);
    // With 3 and 1 configured, the runtime looks ahead 3 frames. The mask ring grows to 8, while
    // five filter slots still reach back to frame t - 3.
    EXPECT_EQ(rt->lookahead, 3u);
    EXPECT_EQ(rt->mask_ring.size(), 5u + 3u);
    EXPECT_EQ(rt->filter_ring.size(), 5u);
  }
  {
    auto rt = make(ini_edit::set(ini_edit::remove(base, "sv", "sv_order"), "sievenet",
                                 "sv_order", "5"));
    ASSERT_TRUE(rt.ok()) << error_of(rt);
    // The key was removed from [sv], so the value can only come from [sievenet].
    EXPECT_EQ(rt->sv_order, 5u);
  }
  {
    auto rt = make(ini_edit::set(base, "sv", "hop_size", "+480"));
    ASSERT_TRUE(rt.ok()) << error_of(rt);
    EXPECT_EQ(rt->hop_size, 480u);
  }
  // Each entry spoils one setting. A hop of 481 breaks the overlap rule because 2 * 481 = 962
  // exceeds 960. An nb_sv of 600 is a valid integer and is refused only when the encoder is
  // prepared with it.
  const struct {
    const char* name;
    std::string cfg;
    const char* expect;
  } failures[] = {
      {"hop 480.0", ini_edit::set(base, "sv", "hop_size", "480.0"), "hop_size"},
      {"hop -480", ini_edit::set(base, "sv", "hop_size", "-480"), "hop_size"},
      {"hop 481", ini_edit::set(base, "sv", "hop_size", "481"),
       "assertion failed: hop_size * 2 <= fft_size"},
      {"sv_order nowhere", ini_edit::remove(base, "sv", "sv_order"), "sv_order"},
      {"no norm", ini_edit::remove(base, "sv", "norm_tau"), "norm_tau"},
      {"negative tau", ini_edit::set(base, "sv", "norm_tau", "-1"), "norm_tau"},
      {"no [train]", ini_edit::remove_section(base, "train"), "[train]"},
      {"sievenet2", ini_edit::set(base, "train", "model", "sievenet2"),
       "SieveNet2 models are deprecated. Please use version v0.3.1 for these models."},
      {"sievenet4", ini_edit::set(base, "train", "model", "sievenet4"),
       "Unsupported model type sievenet4"},
      {"sv_order 0", ini_edit::set(base, "sv", "sv_order", "0"), "sv_order"},
      {"nb_sv too large", ini_edit::set(base, "sv", "nb_sv", "600"), "Could not prepare the encoder"},
  };
  for (const auto& f : failures) {
    auto rt = make(f.cfg);
    ASSERT_FALSE(rt.ok()) << f.name;
    EXPECT_NE(rt.error().text.find(f.expect), std::string::npos)
        << f.name << ": " << rt.error().text;
  }
}

TEST_F(SieveRuntime, SectionsAreCheckedBeforeAnyNetworkAndTheModelTypeAfterThem) {
  const std::string base = fixture_config("identity.tar.gz");
  // None of these can be prepared as a network, so whichever error comes back tells which check
  // ran first.
  const std::vector<Member> junk = {{"enc.onnx", "not onnx"}, {"erb_dec.onnx", "x"},
                                    {"sv_dec.onnx", "x"}};
  auto with = [&](const std::string& cfg) {
    auto m = junk;
    m.push_back({"config.ini", cfg});
    return create_from(build_archive(m));
  };
  // A missing section fails before the (unloadable) networks are touched.
  auto no_sievenet = with(ini_edit::remove_section(base, "sievenet"));
  EXPECT_NE(error_of(no_sievenet).find("[sievenet]"), std::string::npos) << error_of(no_sievenet);
  // The message that opens the encoder's preparation is absent, which confirms that the section
  // check came before it.
  EXPECT_TRUE(log().take(Level::Debug, "Start init encoder.").empty());
  auto no_config = create_from(build_archive(junk));
  EXPECT_NE(error_of(no_config).find("[sievenet]"), std::string::npos);
  // The model type is read after the networks: broken networks are reported first.
  auto old_type = with(ini_edit::set(base, "train", "model", "sievenet2"));
  // sievenet2 would be refused by itself, yet the encoder's error is the one returned.
  EXPECT_TRUE(starts_with(error_of(old_type), "Could not prepare the encoder")) << error_of(old_type);
}

TEST_F(SieveRuntime, BrokenOrMissingNetworksFailCreation) {
  auto members = read_members(fixture("identity.tar.gz"));
  std::vector<Member> doubled = members;
  // ModelArchive joins members of one name, so the encoder's bytes become two networks end to end,
  // which cannot be prepared.
  doubled.push_back({"more/enc.onnx", members[0].content});
  EXPECT_TRUE(starts_with(error_of(create_from(build_archive(doubled))), "Could not prepare the encoder"));
  for (const char* missing : {"enc.onnx", "erb_dec.onnx", "sv_dec.onnx"}) {
    std::vector<Member> m;
    for (const auto& x : members) {
      if (x.path != missing) m.push_back(x);
    }
    // The archive itself loads without the member; it is creating the runtime that has to fail.
    EXPECT_FALSE(create_from(build_archive(m)).ok()) << missing;
  }
}

TEST_F(SieveRuntime, NormAlphaFromTau) {
  // exp(-480 / 48000 / 1) = 0.99005, which rounds to 0.99 at three decimals.
  EXPECT_FLOAT_EQ(sieve::norm_alpha_from_tau(48000, 480, 1.0f).value(), 0.99f);
  EXPECT_FLOAT_EQ(sieve::norm_alpha_from_tau(48000, 480, 0.0f).value(), 0.0f);
  // exp(-0.01 / 10) = 0.9990005: three decimals round to 0.999.
  EXPECT_FLOAT_EQ(sieve::norm_alpha_from_tau(48000, 480, 10.0f).value(), 0.999f);
  // exp(-0.01 / 100) = 0.99990: needs five decimals.
  EXPECT_FLOAT_EQ(sieve::norm_alpha_from_tau(48000, 480, 100.0f).value(), 0.9999f);
  // A negative time constant is refused, and so is one so long that the factor is 1 in single
  // precision at any number of decimals.
  EXPECT_FALSE(sieve::norm_alpha_from_tau(48000, 480, -1.0f).ok());
  EXPECT_FALSE(sieve::norm_alpha_from_tau(48000, 480, 1e9f).ok());
}

// ---- stage decisions ----------------------------------------------------------------------

TEST(SieveStageDecisions, BoundsAreInclusiveAndNaNPassesEveryTest) {
  // Below the minimum no stage runs but the gains are zeroed; above the maximum no stage runs and
  // the gains are left out altogether. Comparisons with NaN are false, so NaN lands in neither
  // group and both stages run.
  const struct {
    float lsnr;
    bool stage1, stage2, zero;
  } cases[] = {{-15.01f, false, false, true}, {-15.0f, true, true, false},
               {0.0f, true, true, false},     {35.0f, true, true, false},
               {35.01f, false, false, false}, {std::nanf(""), true, true, false},
               {-INFINITY, false, false, true}, {INFINITY, false, false, false}};
  for (const auto& c : cases) {
    const auto d = sieve::decide_stages(c.lsnr, -15.0f, 35.0f, 35.0f);
    EXPECT_EQ(d.stage1, c.stage1) << c.lsnr;
    EXPECT_EQ(d.stage2, c.stage2) << c.lsnr;
    EXPECT_EQ(d.zero_gains, c.zero) << c.lsnr;
  }
  // A lower stage-2 bound: gains without coefficients between the two.
  const auto d = sieve::decide_stages(25.0f, -15.0f, 35.0f, 20.0f);
  EXPECT_TRUE(d.stage1);
  EXPECT_FALSE(d.stage2);
}

// Below the range has_gains is still true, with every gain zero, whereas above it there are no
// gains at all; callers must tell these two cases apart.
TEST_F(SieveRuntime, FixtureModelsHitTheStageTable) {
  const struct {
    const char* archive;
    float lsnr;
    bool gains, coefs, all_zero;
  } cases[] = {{"lsnr_below.tar.gz", -20.0f, true, false, true},
               {"lsnr_at_min.tar.gz", -15.0f, true, true, false},
               {"lsnr_mid.tar.gz", 10.0f, true, true, false},
               {"lsnr_at_max.tar.gz", 35.0f, true, true, false},
               {"lsnr_above.tar.gz", 40.0f, false, false, false}};
  const auto x = noise(480, 1);
  for (const auto& c : cases) {
    NetworkRuntime rt = create_fixture(c.archive);
    std::vector<float> y(480);
    ASSERT_TRUE(rt.process_frame(x, 1, y, 1).ok());
    // process_frame returns only the local SNR, so the networks are run once more to see the gains
    // and coefficients themselves.
    auto out = rt.run_models();
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_EQ(out->lsnr, c.lsnr) << c.archive;
    EXPECT_EQ(out->has_gains, c.gains) << c.archive;
    EXPECT_EQ(out->has_coefs, c.coefs) << c.archive;
    if (c.gains) {
      EXPECT_EQ(out->gain_rows, 1u);
      EXPECT_EQ(out->gains.size(), 32u);
      bool zero = true;
      for (float g : out->gains) zero = zero && g == 0.0f;
      EXPECT_EQ(zero, c.all_zero) << c.archive;
    }
    if (c.coefs) {
      // 96 bins with 5 complex taps each, two floats per tap: 960 values.
      EXPECT_EQ(out->coefs.size(), 96u * 5 * 2);
    }
  }
  // The trace line of a run.
  NetworkRuntime mid = create_fixture("lsnr_mid.tar.gz");
  // Discards what creation logged, so that the check below sees the line of this run alone.
  log().take();
  ASSERT_TRUE(mid.run_models().ok());
  EXPECT_EQ(log().take(Level::Trace, "Enhancing"),
            std::vector<std::string>{
                "Enhancing frame with lsnr  10.0 dB. Applying stage 1: true and stage 2: true."});
}

// ---- frame processing ---------------------------------------------------------------------

TEST_F(SieveRuntime, PassingNetworksDelayTheInputBy1440Samples) {
  // lsnr above 35 dB: no stage runs, the output is the unprocessed frame t - 2.
  NetworkRuntime above = create_fixture("lsnr_above.tar.gz");
  // A faint noise floor keeps the frames above the silence threshold.
  auto impulse = noise(480 * 8, 12, 1e-3f);
  impulse[700] = 0.5f;
  std::vector<float> lsnrs;
  const auto y = run_signal(above, impulse, &lsnrs);
  // The first 1440 outputs are silence because the rings and the overlap memory start out as
  // zeros.
  for (size_t i = 0; i < y.size(); ++i) {
    EXPECT_NEAR(y[i], i >= kDelay ? impulse[i - kDelay] : 0.0f, 1e-6f) << i;
  }
  EXPECT_NEAR(y[700 + kDelay], 0.5f, 1e-6f);
  for (float l : lsnrs) EXPECT_EQ(l, 40.0f);

  // Both stages with a unit mask and a unit centre tap: the same delay, on any signal.
  NetworkRuntime identity = create_fixture("identity.tar.gz");
  const auto x = noise(480 * 10, 2);
  const auto z = run_signal(identity, x);
  // The tolerance is wider than above because the signal now passes through the mask and the
  // filter.
  for (size_t i = kDelay; i < z.size(); ++i) EXPECT_NEAR(z[i], x[i - kDelay], 1e-4f) << i;
}

// Output of a two-tone signal: a low tone (1 kHz, inside the deep filter's 96 bins) and a high
// one (12 kHz), each on an exact bin.
struct TwoTones {
  // Bins are 48000 / 960 = 50 Hz apart, which puts 1 kHz on bin 20, inside the filtered range, and
  // 12 kHz on bin 240, outside it.
  static float low(double t) { return 0.2f * std::sin(2 * std::numbers::pi * 1000.0 * t / 48000); }
  static float low_cos(double t) {
    return 0.2f * std::cos(2 * std::numbers::pi * 1000.0 * t / 48000);
  }
  static float high(double t) {
    return 0.2f * std::sin(2 * std::numbers::pi * 12000.0 * t / 48000);
  }
};

TEST_F(SieveRuntime, DeepFilterTapsPairWithTheRingOldestFirstWithoutConjugate) {
  std::vector<float> x(480 * 20);
  for (size_t i = 0; i < x.size(); ++i) x[i] = TwoTones::low(i) + TwoTones::high(i);
  {
    // Tap 0 is the oldest frame of the window: the low band comes 960 samples later.
    NetworkRuntime rt = create_fixture("tap_oldest.tar.gz");
    const auto y = run_signal(rt, x);
    for (size_t i = 480 * 10; i < y.size(); ++i) {
      const double t = static_cast<double>(i);
      EXPECT_NEAR(y[i], TwoTones::low(t - kDelay - 960) + TwoTones::high(t - kDelay), 2e-3f) << i;
    }
  }
  {
    // Tap 2 = i turns the low band by 90 degrees: sine becomes cosine.
    NetworkRuntime rt = create_fixture("tap_imag.tar.gz");
    const auto y = run_signal(rt, x);
    // The comparison starts at frame 10, long after the start-up silence. Multiplying by i
    // advances the sine to a cosine; a conjugated tap would give the negative cosine and fail.
    for (size_t i = 480 * 10; i < y.size(); ++i) {
      const double t = static_cast<double>(i);
      EXPECT_NEAR(y[i], TwoTones::low_cos(t - kDelay) + TwoTones::high(t - kDelay), 2e-3f) << i;
    }
  }
}

TEST_F(SieveRuntime, AttenuationLimitMixesTheNoisyReference) {
  const auto x = noise(480 * 8, 4);
  // lsnr below -15 dB: all-zero gains, so the output is f x the delayed input.
  NetworkRuntime limited = create_fixture("lsnr_below.tar.gz", settings(36.0f));
  const float f = *limited.atten_lim;
  auto y = run_signal(limited, x);
  // The result is f * noisy + (1 - f) * enhanced, and the enhanced part is zero here, which leaves
  // the scaled reference alone.
  for (size_t i = kDelay; i < y.size(); ++i) EXPECT_NEAR(y[i], f * x[i - kDelay], 1e-5f) << i;
  NetworkRuntime unlimited = create_fixture("lsnr_below.tar.gz", settings(100.0f));
  y = run_signal(unlimited, x);
  for (float v : y) ASSERT_EQ(v, 0.0f);
  // The setter applies from the next frame: 6 dB lets half the reference through.
  unlimited.set_atten_lim(-6.0f);
  // The runtime still holds the end of the previous run, so the comparison again begins at kDelay,
  // when those frames have left the output.
  y = run_signal(unlimited, x);
  const float half = *sieve::atten_lim_factor(6.0f);
  for (size_t i = kDelay; i < y.size(); ++i) EXPECT_NEAR(y[i], half * x[i - kDelay], 1e-5f) << i;
}

TEST_F(SieveRuntime, LookAheadAsLongAsTheFilterOrderStillFindsTheNoisyReference) {
  // conv_lookahead 5 with sv_order 5: the filter ring reaches back to frame t - 5.
  const std::string cfg = ini_edit::set(fixture_config("lsnr_below.tar.gz"), "sievenet",
                                        "conv_lookahead", "5");
  auto rt = create_from(fixture_with_config("lsnr_below.tar.gz", cfg), settings(36.0f));
  ASSERT_TRUE(rt.ok()) << error_of(rt);
  EXPECT_EQ(rt->lookahead, 5u);
  EXPECT_EQ(rt->mask_ring.size(), 10u);
  // Frames t to t - 5 make six. With only sv_order slots the noisy frame t - 5 would be gone
  // before it is mixed in.
  EXPECT_EQ(rt->filter_ring.size(), 6u);
  const auto x = noise(480 * 12, 13);
  const auto y = run_signal(rt.value(), x);
  // One hop of overlap and five look-ahead frames: 2880 samples.
  const size_t delay = 480 + 5 * 480;
  const float f = *rt->atten_lim;
  for (size_t i = delay; i < y.size(); ++i) EXPECT_NEAR(y[i], f * x[i - delay], 1e-5f) << i;
}

TEST_F(SieveRuntime, LimitOfOneCopiesTheInputUndelayed) {
  NetworkRuntime rt = create_fixture("lsnr_mid.tar.gz", settings(0.005f));
  const auto x = noise(480 * 4, 5);
  std::vector<float> lsnrs;
  const auto y = run_signal(rt, x, &lsnrs);
  // Exact equality holds because the samples are copied without any transform, and for the same
  // reason there is no delay.
  EXPECT_EQ(y, x);
  // The network in this archive would report 10, so 35 shows that its answer is not what is
  // returned.
  for (float l : lsnrs) EXPECT_EQ(l, 35.0f);
  // The synthesis memory did not move.
  for (float v : rt.dsp_states[0].synthesis_mem) ASSERT_EQ(v, 0.0f);
}

TEST_F(SieveRuntime, SilentFramesWithoutGainsCountTwiceAndAreSkippedFromTheFourth) {
  NetworkRuntime rt = create_fixture("identity.tar.gz");
  const auto loud = noise(480, 6);
  std::vector<float> silent(480, 0.0f), y(480, 1.0f);
  ASSERT_TRUE(rt.process_frame(loud, 1, y, 1).ok());
  EXPECT_EQ(rt.skip_counter, 0u);  // the frame got gains
  // From here frames get no gains: their lsnr of 10 is above the stage-1 bound.
  rt.max_lsnr_stage1_db = 5.0f;
  rt.max_lsnr_stage2_db = 5.0f;
  // A silent frame adds one and a frame without gains adds another, so the counter moves by two.
  // The third frame reaches 5 at its silence test and is still processed; the fourth reaches 7,
  // past the limit of 5, and is skipped.
  for (uint64_t expected : {2u, 4u, 6u}) {
    auto r = rt.process_frame(silent, 1, y, 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 10.0f);
    EXPECT_EQ(rt.skip_counter, expected);
  }
  // The fourth and every further one are skipped and leave no trace.
  const std::vector<float> mask_before(rt.mask_ring.at(0).begin(), rt.mask_ring.at(0).end());
  // These are copies, taken to show that a skipped frame moves neither the rings nor the overlap
  // memories.
  const auto analysis_before = rt.dsp_states[0].analysis_mem;
  const auto synthesis_before = rt.dsp_states[0].synthesis_mem;
  for (int i = 0; i < 3; ++i) {
    // Refilled with ones, so the zeros below must have been written by the skipped frame itself.
    std::fill(y.begin(), y.end(), 1.0f);
    auto r = rt.process_frame(silent, 1, y, 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), -15.0f);
    for (float v : y) ASSERT_EQ(v, 0.0f);
  }
  // A skipped frame adds only its silence count: 6 + 3.
  EXPECT_EQ(rt.skip_counter, 9u);
  EXPECT_TRUE(std::equal(mask_before.begin(), mask_before.end(), rt.mask_ring.at(0).begin()));
  EXPECT_EQ(rt.dsp_states[0].analysis_mem, analysis_before);
  EXPECT_EQ(rt.dsp_states[0].synthesis_mem, synthesis_before);
  // A loud frame ends the run.
  auto r = rt.process_frame(loud, 1, y, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 10.0f);
  EXPECT_EQ(rt.skip_counter, 1u);  // loud (0), then no gains (+1)
}

TEST_F(SieveRuntime, SilentFramesThatGetGainsAreNeverSkipped) {
  NetworkRuntime rt = create_fixture("lsnr_below.tar.gz");
  std::vector<float> silent(480, 0.0f), y(480);
  // Twelve frames are well past the point where skipping would begin. Zeroed gains count as gains,
  // so the counter returns to 0 after each frame.
  for (int i = 0; i < 12; ++i) {
    auto r = rt.process_frame(silent, 1, y, 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), -20.0f);
    EXPECT_EQ(rt.skip_counter, 0u);
  }
}

TEST_F(SieveRuntime, LevelTestClippingNoticeAndNaNSamples) {
  NetworkRuntime rt = create_fixture("lsnr_mid.tar.gz");
  std::vector<float> x(480, 0.1f), y(480);
  x[3] = 0.9999f;
  ASSERT_TRUE(rt.process_frame(x, 1, y, 1).ok());
  EXPECT_TRUE(log().take(Level::Warn).empty());
  // The notice needs a peak above 0.9999, and the level prints as 1.000 only because of rounding
  // to three decimals.
  x[3] = 0.99991f;
  ASSERT_TRUE(rt.process_frame(x, 1, y, 1).ok());
  EXPECT_EQ(log().take(Level::Warn),
            std::vector<std::string>{"Possible clipping detected (1.000)."});
  // NaN makes the frame silent: the sixth silent frame in a row is skipped...
  std::vector<float> nan_frame(480, 0.0f);
  nan_frame[0] = std::nanf("");
  nan_frame[1] = -2.0f;  // peak 2 despite the NaN before it
  // One more silent frame brings the counter to 6, which is past the limit.
  rt.skip_counter = 5;
  EXPECT_EQ(rt.process_frame(nan_frame, 1, y, 1).value(), -15.0f);
  EXPECT_EQ(rt.skip_counter, 6u);
  EXPECT_EQ(y, std::vector<float>(480, 0.0f));
  // The frame is skipped before its peak is examined, so the -2.0 goes unreported.
  EXPECT_TRUE(log().take(Level::Warn).empty());
  // ...and NaN is ignored by the peak of a frame that is not skipped.
  rt.skip_counter = 0;
  ASSERT_TRUE(rt.process_frame(nan_frame, 1, y, 1).ok());
  // The peak is taken by magnitude, so -2.0 is reported as 2.000.
  EXPECT_EQ(log().take(Level::Warn),
            std::vector<std::string>{"Possible clipping detected (2.000)."});
}

// Runtimes of one archive and settings share one prepared model per network; each keeps its own
// state, so that runtimes taking turns give what each gives alone.
TEST_F(SieveRuntime, RuntimesOfOneArchiveShareTheirNetworks) {
  NetworkRuntime a = create_fixture("sievenet_small.tar.gz");
  NetworkRuntime b = create_fixture("sievenet_small.tar.gz");
  NetworkRuntime mean = create_fixture("sievenet_small.tar.gz", settings(100.0f, 1, MaskReduction::Mean));
  // Equal model handles mean that the prepared network exists once, however many runtimes use it.
  EXPECT_EQ(a.encoder.model, b.encoder.model);
  EXPECT_EQ(a.erb_decoder.model, b.erb_decoder.model);
  EXPECT_EQ(a.sv_decoder.model, b.sv_decoder.model);
  EXPECT_EQ(a.encoder.model, mean.encoder.model);
  EXPECT_NE(a.erb_decoder.model, mean.erb_decoder.model);  // another reduction: another model
  EXPECT_NE(a.encoder.model, create_fixture("identity.tar.gz").encoder.model);

  const auto x = noise(480 * 20, 31), z = noise(480 * 20, 32);
  std::vector<float> ya(x.size()), yb(z.size());
  // The two runtimes alternate on different signals; had they shared any running state, the output
  // of `a` would differ from the lone runtime's below.
  for (size_t f = 0; f < x.size(); f += 480) {
    ASSERT_TRUE(a.process_frame(std::span(x).subspan(f, 480), 1, std::span(ya).subspan(f, 480), 1).ok());
    ASSERT_TRUE(b.process_frame(std::span(z).subspan(f, 480), 1, std::span(yb).subspan(f, 480), 1).ok());
  }
  NetworkRuntime alone = create_fixture("sievenet_small.tar.gz");
  EXPECT_EQ(ya, run_signal(alone, x));
  // Half-precision weights: close to single precision, not equal.
  EnhanceSettings hs = settings();
  hs.half_weights = true;
  NetworkRuntime half = create_fixture("sievenet_small.tar.gz", hs);
  // Half precision is chosen per runtime; the prepared model behind it is the same one.
  EXPECT_EQ(half.encoder.model, a.encoder.model);
  const auto yh = run_signal(half, x);
  double err = 0, sig = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    err += (yh[i] - ya[i]) * double(yh[i] - ya[i]);
    sig += double(ya[i]) * ya[i];
  }
  // An error of exactly zero would mean that the half-precision weights were not used.
  EXPECT_GT(err, 0.0);
  EXPECT_LT(err, sig * 1e-4);  // 40 dB below the output
}

// Two runtimes of one archive run side by side (the networks of both frames in one pass) give
// exactly what each gives alone, in single and half precision, also while one of them skips
// silence and so lags the other in its networks' runs. Runtimes of different archives run one
// after the other; a runtime beside itself is refused.
TEST_F(SieveRuntime, TwoRuntimesSideBySideGiveWhatEachGivesAlone) {
  const size_t frames = 40;
  const auto x = noise(480 * frames, 41);
  auto z = noise(480 * frames, 42, 0.05f);
  std::fill(z.begin(), z.begin() + 480 * 10, 0.0f);             // skipped from its sixth frame
  std::fill(z.begin() + 480 * 24, z.begin() + 480 * 31, 0.0f);  // and again, mid-stream
  // NaN is unequal to itself, so two NaN results have to be accepted explicitly as the same.
  auto same = [](float p, float q) { return p == q || (std::isnan(p) && std::isnan(q)); };
  for (bool half : {false, true}) {
    EnhanceSettings s = settings(36.0f);
    s.half_weights = half;
    NetworkRuntime aloneA = create_fixture("sievenet_small.tar.gz", s);
    NetworkRuntime aloneB = create_fixture("sievenet_small.tar.gz", s);
    NetworkRuntime pairA = create_fixture("sievenet_small.tar.gz", s);
    NetworkRuntime pairB = create_fixture("sievenet_small.tar.gz", s);
    std::vector<float> ya(480), yb(480), pa(480), pb(480);
    for (size_t f = 0; f < frames; ++f) {
      const auto xf = std::span(x).subspan(f * 480, 480);
      const auto zf = std::span<const float>(z).subspan(f * 480, 480);
      auto ra = aloneA.process_frame(xf, 1, ya, 1);
      auto rb = aloneB.process_frame(zf, 1, yb, 1);
      // Results come back in argument order. The lone runtimes have just been given the same two
      // frames, so all four stay at the same point of their streams.
      auto [qa, qb] = NetworkRuntime::process_frame_pair(pairA, {xf, 1, pa, 1}, pairB, {zf, 1, pb, 1});
      ASSERT_TRUE(ra.ok() && rb.ok() && qa.ok() && qb.ok()) << "frame " << f;
      EXPECT_TRUE(same(qa.value(), ra.value())) << "half " << half << " frame " << f;
      EXPECT_TRUE(same(qb.value(), rb.value())) << "half " << half << " frame " << f;
      // Bit-exact comparison: running both networks in one pass must not alter even the rounding.
      ASSERT_EQ(pa, ya) << "half " << half << " frame " << f;
      ASSERT_EQ(pb, yb) << "half " << half << " frame " << f;
    }
  }

  NetworkRuntime small = create_fixture("sievenet_small.tar.gz");
  NetworkRuntime identity = create_fixture("identity.tar.gz");
  NetworkRuntime smallAlone = create_fixture("sievenet_small.tar.gz");
  NetworkRuntime identityAlone = create_fixture("identity.tar.gz");
  std::vector<float> y1(480), y2(480), w1(480), w2(480);
  for (size_t f = 0; f < 8; ++f) {
    const auto xf = std::span(x).subspan(f * 480, 480);
    // Networks of different archives cannot go through one pass, but the caller sees the same
    // results.
    auto [r1, r2] = NetworkRuntime::process_frame_pair(small, {xf, 1, y1, 1}, identity, {xf, 1, y2, 1});
    ASSERT_TRUE(r1.ok() && r2.ok());
    ASSERT_TRUE(smallAlone.process_frame(xf, 1, w1, 1).ok());
    ASSERT_TRUE(identityAlone.process_frame(xf, 1, w2, 1).ok());
    ASSERT_EQ(y1, w1);
    ASSERT_EQ(y2, w2);
  }
  // The output buffers differ, so the refusal concerns the runtime itself: one state cannot take
  // two frames at once.
  auto [self1, self2] = NetworkRuntime::process_frame_pair(small, {std::span(x).first(480), 1, y1, 1},
                                                           small, {std::span(x).first(480), 1, y2, 1});
  EXPECT_FALSE(self1.ok());
  EXPECT_FALSE(self2.ok());
}

// A state that has become non-finite, wherever it is carried: the frame is silent, the stream
// starts again, and the frames after it play as in a new runtime.
TEST_F(SieveRuntime, NonFiniteStateStartsTheStreamAgain) {
  const auto x = noise(480 * 30, 21);
  // Starts at frame 11, right after the poisoned frame 10.
  const std::vector<float> tail(x.begin() + 480 * 11, x.end());
  NetworkRuntime fresh = create_fixture("sievenet_small.tar.gz");
  const auto expected = run_signal(fresh, tail);
  const struct {
    const char* where;
    std::function<void(NetworkRuntime&)> poison;
  } cases[] = {
      {"mean norm", [](NetworkRuntime& rt) { rt.dsp_states[0].mean_norm_state[3] = std::nanf(""); }},
      {"unit norm", [](NetworkRuntime& rt) { rt.dsp_states[0].unit_norm_state[7] = INFINITY; }},
      {"analysis", [](NetworkRuntime& rt) { rt.dsp_states[0].analysis_mem[100] = std::nanf(""); }},
      {"filter ring", [](NetworkRuntime& rt) { rt.filter_ring.at(1)[20] = std::nanf(""); }},
  };
  for (const auto& c : cases) {
    NetworkRuntime rt = create_fixture("sievenet_small.tar.gz");
    // Ten ordinary frames fill the rings, norms and network states, so that the restart has
    // something to clear.
    run_signal(rt, std::vector<float>(x.begin(), x.begin() + 480 * 10));
    c.poison(rt);
    std::vector<float> y(480, 1.0f);
    auto r = rt.process_frame(std::span(x).subspan(480 * 10, 480), 1, y, 1);
    ASSERT_TRUE(r.ok()) << c.where;
    EXPECT_EQ(r.value(), -15.0f) << c.where;
    EXPECT_EQ(y, std::vector<float>(480, 0.0f)) << c.where;
    // Exact equality, start-up silence included, means that everything carried between frames was
    // reset and not just the poisoned value.
    EXPECT_EQ(run_signal(rt, tail), expected) << c.where;
  }
}

TEST_F(SieveRuntime, PostFilterRunsOnlyInsideTheStageOneRange) {
  const auto x = noise(480 * 6, 7);
  // Each output comes from a runtime of its own, so the two beta values are compared from the same
  // starting state.
  auto output = [&](const char* archive, float beta) {
    NetworkRuntime rt = create_fixture(archive);
    rt.set_post_filter_beta(beta);
    return run_signal(rt, x);
  };
  // Inside the range the post filter changes the output...
  EXPECT_NE(output("sievenet_small.tar.gz", 0.02f), output("sievenet_small.tar.gz", 0.0f));
  // ...above it the frame keeps its noisy spectrum.
  EXPECT_EQ(output("lsnr_above.tar.gz", 0.02f), output("lsnr_above.tar.gz", 0.0f));

  NetworkRuntime rt = create_fixture("lsnr_mid.tar.gz");
  // Zero switches the filter off quietly. A negative value or NaN also switches it off, but is
  // stored as 0 and logs one warning.
  const struct {
    float beta;
    bool on;
    float stored;
    bool warns;
  } cases[] = {{0.02f, true, 0.02f, false}, {0.0f, false, 0.0f, false},
               {-1.0f, false, 0.0f, true},  {std::nanf(""), false, 0.0f, true}};
  for (const auto& c : cases) {
    log().take();
    rt.set_post_filter_beta(c.beta);
    EXPECT_EQ(rt.post_filter, c.on) << c.beta;
    EXPECT_EQ(rt.post_filter_beta, c.stored) << c.beta;
    EXPECT_EQ(log().take(Level::Warn).size(), c.warns ? 1u : 0u) << c.beta;
  }
}

TEST_F(SieveRuntime, MaskReductionAcrossChannels) {
  // Two channels with different spectra through one run of each reduction.
  auto gains = [&](MaskReduction reduction, uint64_t channels) {
    NetworkRuntime rt = create_fixture("sievenet_small.tar.gz", settings(100.0f, channels, reduction));
    std::vector<float> spec(rt.spectrum.size());
    // The fixed seed gives each reduction the same two-channel spectrum, which makes the three
    // results comparable.
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    for (float& v : spec) v = d(gen);
    EXPECT_TRUE(rt.set_input_spectrum(spec).ok());
    auto out = rt.run_models();
    EXPECT_TRUE(out.ok()) << out.error().text;
    EXPECT_TRUE(out->has_gains);
    // The gains are copied out because the runtime ends with this lambda.
    return std::make_pair(out->gain_rows, std::vector<float>(out->gains.begin(), out->gains.end()));
  };
  const auto none = gains(MaskReduction::None, 2);
  const auto mean = gains(MaskReduction::Mean, 2);
  const auto max = gains(MaskReduction::Max, 2);
  ASSERT_EQ(none.first, 2u);
  ASSERT_EQ(mean.first, 1u);
  ASSERT_EQ(max.first, 1u);
  for (size_t b = 0; b < 32; ++b) {
    // Without a reduction there is one row of 32 gains per channel, so the second channel begins
    // at index 32.
    const float m0 = none.second[b], m1 = none.second[32 + b];
    EXPECT_NEAR(mean.second[b], (m0 + m1) * 0.5f, 1e-6f) << b;
    EXPECT_FLOAT_EQ(max.second[b], std::max(m0, m1)) << b;
  }
  EXPECT_EQ(gains(MaskReduction::None, 3).first, 3u);
  EXPECT_EQ(gains(MaskReduction::Max, 1).first, 1u);
}

TEST_F(SieveRuntime, ChannelsAreProcessedSideBySide) {
  NetworkRuntime rt = create_fixture("identity.tar.gz", settings(100.0f, 2));
  const auto a = noise(480 * 8, 8), b = noise(480 * 8, 9);
  std::vector<float> in(960), out(960), ya(a.size()), yb(b.size());
  for (size_t f = 0; f < 8; ++f) {
    // Channels lie one after the other in the frame array: 480 samples of the first, then 480 of
    // the second. The two signals use different seeds, so swapped or mixed channels would show.
    std::copy_n(a.begin() + f * 480, 480, in.begin());
    std::copy_n(b.begin() + f * 480, 480, in.begin() + 480);
    ASSERT_TRUE(rt.process_frame(in, 2, out, 2).ok());
    std::copy_n(out.begin(), 480, ya.begin() + f * 480);
    std::copy_n(out.begin() + 480, 480, yb.begin() + f * 480);
  }
  for (size_t i = kDelay; i < a.size(); ++i) {
    ASSERT_NEAR(ya[i], a[i - kDelay], 1e-4f) << i;
    ASSERT_NEAR(yb[i], b[i - kDelay], 1e-4f) << i;
  }
}

TEST_F(SieveRuntime, AnIdleDecoderResumesItsOwnState) {
  // Frames 0-3 with both stages, 4-7 above the stage bounds, then frame 8 with both stages.
  const auto x = noise(480 * 9, 10);
  auto gains_at_end = [&](bool idle_stretch, bool reset_decoders) {
    NetworkRuntime rt = create_fixture("sievenet_small.tar.gz");
    std::vector<float> y(480);
    for (size_t f = 0; f < 8; ++f) {
      const bool idle = idle_stretch && f >= 4;
      // With the bounds at -200 and -100 an ordinary local SNR is above both, so neither decoder
      // runs. Lowering the maximum alone would put the frame below the minimum and give zeroed
      // gains instead.
      rt.max_lsnr_stage1_db = idle ? -100.0f : 35.0f;
      rt.min_lsnr_db = idle ? -200.0f : -15.0f;
      EXPECT_TRUE(rt.process_frame(std::span(x).subspan(f * 480, 480), 1, y, 1).ok());
    }
    if (reset_decoders) {
      rt.erb_decoder.plan->reset();
      rt.sv_decoder.plan->reset();
    }
    rt.max_lsnr_stage1_db = 35.0f;
    rt.min_lsnr_db = -15.0f;
    EXPECT_TRUE(rt.process_frame(std::span(x).subspan(8 * 480, 480), 1, y, 1).ok());
    // Reads the masked spectrum at slot 5 - 1 = 4 of the ring, where any difference in the last
    // frame's gains shows.
    const auto masked = rt.mask_ring.at(rt.sv_order - 1);
    return std::vector<float>(masked.begin(), masked.end());
  };
  const auto resumed = gains_at_end(true, false);
  const auto reset = gains_at_end(true, true);
  const auto busy = gains_at_end(false, false);
  // The resumed run must differ from both others: matching `reset` would mean the pause cleared
  // the decoder's state, and matching `busy` that the decoder kept advancing during the pause.
  EXPECT_NE(resumed, reset) << "the idle decoder was reset";
  EXPECT_NE(resumed, busy) << "the idle decoder kept running";
}

TEST_F(SieveRuntime, RawRunWritesGainsAndCoefficientsOrNothing) {
  NetworkRuntime rt = create_fixture("identity.tar.gz");
  std::vector<float> spec(rt.spectrum.size(), 0.01f);
  ASSERT_TRUE(rt.set_input_spectrum(spec).ok());
  // A spectrum must have exactly the runtime's 962 values; ten are refused.
  EXPECT_FALSE(rt.set_input_spectrum(std::span(spec).first(10)).ok());
  auto out = rt.run_models();
  ASSERT_TRUE(out.ok());
  for (float g : out->gains) EXPECT_EQ(g, 1.0f);
  // Coefficients arrive bin-major: tap 2 of every bin is 1 + 0i.
  for (size_t f = 0; f < 96; ++f) {
    for (size_t k = 0; k < 5; ++k) {
      // Index (f * 5 + k) * 2 is the real part and the next one the imaginary part: bin 1, tap 2
      // sits at 14 and 15.
      EXPECT_EQ(out->coefs[(f * 5 + k) * 2], k == 2 ? 1.0f : 0.0f);
      EXPECT_EQ(out->coefs[(f * 5 + k) * 2 + 1], 0.0f);
    }
  }
}

TEST_F(SieveRuntime, FrameArraysOfTheWrongShapeAreRefusedUntouched) {
  NetworkRuntime rt = create_fixture("identity.tar.gz");
  // The input is one sample short, and the sevens in the output reveal any write made before the
  // refusal.
  std::vector<float> x(479, 0.1f), y(480, 7.0f);
  EXPECT_FALSE(rt.process_frame(x, 1, y, 1).ok());
  for (float v : y) ASSERT_EQ(v, 7.0f);
  // A channel count of zero is refused even though the array lengths would suit one channel.
  EXPECT_FALSE(rt.process_frame(y, 0, y, 1).ok());
}

}  // namespace
