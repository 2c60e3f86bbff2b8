/*
 * Exercises the C interface of the library from creation through frame processing, setters and log
 * polling to release, mostly on small fixture archives whose expected output is known exactly.
 * Tests usually open a handle through create_capturing, which also returns what was written to
 * standard error, push 480-sample frames through run, and drain the log with poll_all. A handle
 * keeps its stream state between calls, so the order of calls within a test matters. The logger is
 * shared by the whole process and is installed once, so the SieveLogging tests skip themselves if
 * an earlier test already installed it.
 */
#include "libsieve/include/sieve.h"
#include "libsieve/include/sieve_internal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "libsieve/src/logging/log.h"
#include "libsieve/tests/archive_builder.h"

// Returns 0 when the checks pass. It also writes to standard error, which the first test captures.
extern "C" int sieve_c_null_handle_check(void);
extern "C" unsigned long long sieve_c_roundtrip(const char* path, float* lsnr);

using sieve_test::fixture;

namespace {

// Creates a handle while capturing standard error.
SieveState* create_capturing(const char* path, float lim, const char* level, std::string* err) {
  // GoogleTest allows one capture of standard error at a time, so a caller must not have its own
  // open here. The capture ends before returning, on failed creation too.
  testing::internal::CaptureStderr();
  SieveState* st = sieve_create(path, lim, level);
  *err = testing::internal::GetCapturedStderr();
  return st;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Drains the queue until the handle returns null. Each message belongs to the caller: it is copied
// into a string first, then given back through sieve_free_log_msg. An empty result can mean no
// pending messages or a handle that has no log at all.
std::vector<std::string> poll_all(SieveState* st) {
  std::vector<std::string> lines;
  while (char* m = sieve_next_log_msg(st)) {
    lines.emplace_back(m);
    sieve_free_log_msg(m);
  }
  return lines;
}

bool any_line(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (contains(l, part)) return true;
  }
  return false;
}

// Samples stay within 0.3 of zero, well below the level at which the clipping warning appears in
// the logging tests. A fixed seed makes a run repeatable.
std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

// Feeds whole frames in order and collects one lsnr value per frame if asked. A tail shorter than
// 480 samples is not processed and stays zero in the result: 1000 samples give two frames and 40
// trailing zeros.
std::vector<float> run(SieveState* st, const std::vector<float>& x, std::vector<float>* lsnr = nullptr) {
  std::vector<float> y(x.size());
  for (size_t f = 0; f + 480 <= x.size(); f += 480) {
    const float l = sieve_process_frame(st, x.data() + f, y.data() + f);
    if (lsnr) lsnr->push_back(l);
  }
  return y;
}

// A temporary file holding the bytes; removed with the object.
struct TempFile {
  std::string path;
  explicit TempFile(const std::vector<uint8_t>& data) {
    // mkstemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal. It also creates the file, which write_file then fills by path.
    char name[] = "/tmp/sieve-test-XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    path = name;
    sieve_test::write_file(path, data);
  }
  ~TempFile() { unlink(path.c_str()); }
};

TEST(SieveInterface, HeaderIsCAndNullHandlesGetNeutralResults) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(sieve_c_null_handle_check(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(contains(err, "Invalid pointer")) << err;
  float lsnr = 0;
  EXPECT_EQ(sieve_c_roundtrip(fixture("identity.tar.gz").c_str(), &lsnr), 480u);
  EXPECT_EQ(lsnr, 10.0f);
}

TEST(SieveInterface, CreationFailuresReturnNullAndSayWhy) {
  std::string err;
  EXPECT_EQ(create_capturing("/nonexistent/SieveNet3_onnx.tar.gz", 36, nullptr, &err), nullptr);
  EXPECT_TRUE(contains(err, "Could not load model from path")) << err;
  EXPECT_EQ(create_capturing(nullptr, 36, nullptr, &err), nullptr);
  // The bytes 0xFF and 0xFE never occur in UTF-8, so this path is not valid text.
  EXPECT_EQ(create_capturing("\xff\xfe.tar.gz", 36, nullptr, &err), nullptr);
  // An unknown level makes creation fail even though the archive is good, and "off" counts as
  // unknown in either case.
  for (const char* level : {"off", "OFF", "verbose", ""}) {
    EXPECT_EQ(create_capturing(fixture("identity.tar.gz").c_str(), 36, level, &err), nullptr)
        << level;
    EXPECT_TRUE(contains(err, "Could not parse log level")) << level << ": " << err;
  }
  // Rebuilds a good archive with just the model type changed. It can be read and unpacked, so the
  // failure must come from the later runtime step, with that step's own messages and not the load
  // error.
  auto members = sieve_test::read_members(fixture("identity.tar.gz"));
  for (auto& m : members) {
    if (m.path == "config.ini") {
      m.content = sieve_test::ini_edit::set(m.content, "train", "model", "sievenet2");
    }
  }
  TempFile wrong_type(sieve_test::build_archive(members));
  EXPECT_EQ(create_capturing(wrong_type.path.c_str(), 36, nullptr, &err), nullptr);
  EXPECT_TRUE(contains(err, "Could not initialize Sieve runtime.")) << err;
  EXPECT_TRUE(contains(err, "SieveNet2 models are deprecated.")) << err;
  // A gzip stream starts with 0x1F 0x8B, so these four bytes fail at loading, with the same
  // message as a missing file.
  TempFile not_gzip(std::vector<uint8_t>{'n', 'o', 'p', 'e'});
  EXPECT_EQ(create_capturing(not_gzip.path.c_str(), 36, nullptr, &err), nullptr);
  EXPECT_TRUE(contains(err, "Could not load model from path")) << err;
}

TEST(SieveInterface, HandleWithoutLevelProcessesAndHasNoLog) {
  std::string err;
  SieveState* st = create_capturing(fixture("lsnr_above.tar.gz").c_str(), 36, nullptr, &err);
  ASSERT_NE(st, nullptr) << err;
  EXPECT_EQ(sieve_get_frame_length(st), 480u);
  auto x = noise(480 * 6, 2);  // loud enough never to count as silence
  x[100] = 0.25f;
  std::vector<float> lsnr;
  const auto y = run(st, x, &lsnr);
  // Output lags input by 1440 samples, which is three frames: y[1440] must match x[0]. The first
  // three output frames have no counterpart in x and are not compared.
  for (size_t i = 1440; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i - 1440], 1e-6f) << i;
  EXPECT_EQ(lsnr[0], 40.0f);
  EXPECT_EQ(sieve_next_log_msg(st), nullptr);
  EXPECT_EQ(sieve_next_log_msg(st), nullptr);
  sieve_free(st);
}

// 0xC3 opens a two-byte UTF-8 sequence, but "(" is no continuation byte. Unlike a readable but
// unknown level, this does not stop creation; the handle works as if no level had been given.
TEST(SieveInterface, LogLevelThatIsNotUtf8IsReportedAndIgnored) {
  std::string err;
  SieveState* st = create_capturing(fixture("identity.tar.gz").c_str(), 36, "\xc3(", &err);
  ASSERT_NE(st, nullptr) << err;
  EXPECT_TRUE(contains(err, "Could not parse log_level invalid utf-8")) << err;
  EXPECT_EQ(sieve_next_log_msg(st), nullptr);
  sieve_free(st);
}

TEST(SieveInterface, AttenuationLimitSetter) {
  std::string err;
  SieveState* st = create_capturing(fixture("lsnr_below.tar.gz").c_str(), 100, nullptr, &err);
  ASSERT_NE(st, nullptr) << err;
  const auto x = noise(480 * 6, 1);
  // The limit changes on a handle already in use, and the stream carries on from the previous
  // call. Skipping the first 1440 samples leaves out the delayed audio of that earlier run. A
  // failed ASSERT leaves just this lambda, so the later limits are still checked.
  auto check_scale = [&](float lim, float factor) {
    sieve_set_atten_lim(st, lim);
    const auto y = run(st, x);
    for (size_t i = 1440; i < x.size(); ++i) {
      ASSERT_NEAR(y[i], factor * x[i - 1440], 1e-5f) << lim << " at " << i;
    }
  };
  // A limit of 36 dB leaves 10^(-36/20) = 0.0158489 of the input. The sign is ignored, so -36
  // gives the same factor.
  check_scale(36.0f, 0.0158489f);
  check_scale(-36.0f, 0.0158489f);
  // From 100 dB upward the expected output is silence, within the tolerance of 1e-5.
  check_scale(100.0f, 0.0f);
  check_scale(250.0f, 0.0f);
  // Below 0.01 dB nothing is reduced: the input comes through undelayed.
  sieve_set_atten_lim(st, 0.005f);
  std::vector<float> lsnr;
  // Compared for exact equality and from the first sample, unlike the delayed and scaled runs
  // above.
  EXPECT_EQ(run(st, x, &lsnr), x);
  EXPECT_EQ(lsnr.back(), 35.0f);
  sieve_free(st);
}

TEST(SieveInterface, RawFrameWritesGainsAndCoefficientsOrNull) {
  std::string err;
  SieveState* st = create_capturing(fixture("identity.tar.gz").c_str(), 100, nullptr, &err);
  ASSERT_NE(st, nullptr) << err;
  // The spectrum is 481 bins of interleaved real and imaginary parts. Gains and coefficients start
  // at -1, a value the identity fixture does not produce, so an entry left unwritten shows up.
  std::vector<float> spec(481 * 2, 0.01f), gains(32, -1.0f), coefs(5 * 96 * 2, -1.0f);
  float* g = gains.data();
  float* c = coefs.data();
  // The pointers are passed by address because the call may replace them with null, as the second
  // half of this test shows.
  EXPECT_EQ(sieve_process_frame_raw(st, spec.data(), &g, &c), 10.0f);
  EXPECT_EQ(g, gains.data());
  for (float v : gains) EXPECT_EQ(v, 1.0f);
  // [order][bin][re, im]: order 2 is 1 + 0i in every bin.
  for (size_t k = 0; k < 5; ++k) {
    for (size_t f = 0; f < 96; ++f) {
      // The real part sits at (k * 96 + f) * 2 and the imaginary part right after it; for order 2,
      // bin 0 that is 384 and 385.
      ASSERT_EQ(coefs[(k * 96 + f) * 2], k == 2 ? 1.0f : 0.0f) << k << "," << f;
      ASSERT_EQ(coefs[(k * 96 + f) * 2 + 1], 0.0f);
    }
  }
  sieve_free(st);

  st = create_capturing(fixture("lsnr_above.tar.gz").c_str(), 100, nullptr, &err);
  ASSERT_NE(st, nullptr) << err;
  // Pointed at the buffers again, so that a null afterwards can come from nothing but this call.
  g = gains.data();
  c = coefs.data();
  EXPECT_EQ(sieve_process_frame_raw(st, spec.data(), &g, &c), 40.0f);
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(c, nullptr);
  sieve_free(st);
}

TEST(SieveInterface, NoInputEndsTheProcess) {
  std::string err;
  SieveState* st = create_capturing(fixture("sievenet_small.tar.gz").c_str(), 36, nullptr, &err);
  ASSERT_NE(st, nullptr) << err;
  // 1e30 is finite, but its square exceeds the range of float; 1e-40 is below the smallest normal
  // float.
  const float specials[] = {std::nanf(""), INFINITY, -INFINITY, 1e30f, -1e30f, 1e-40f, 0.0f};
  std::vector<float> x(480), y(480);
  for (float v : specials) {
    std::fill(x.begin(), x.end(), v);
    (void)sieve_process_frame(st, x.data(), y.data());
  }
  std::vector<float> spec(481 * 2, std::nanf("")), buf(5 * 96 * 2);
  // Both outputs may share one buffer here because the values are never looked at; its 960 floats
  // hold the larger of the two.
  float* g = buf.data();
  float* c = buf.data();
  (void)sieve_process_frame_raw(st, spec.data(), &g, &c);
  (void)sieve_process_frame_raw(st, spec.data(), nullptr, nullptr);
  // After all that the handle still processes ordinary audio.
  const auto n = noise(480 * 4, 3);
  for (float v : run(st, n)) (void)v;
  // NaN reaches the setters last, and another run follows to show that processing survives the
  // stored settings.
  sieve_set_post_filter_beta(st, std::nanf(""));
  sieve_set_atten_lim(st, std::nanf(""));
  (void)run(st, n);
  sieve_free(st);
  sieve_free(nullptr);
  sieve_free_log_msg(nullptr);
}

// Two handles of one archive enhanced as a pair give what each gives alone; null pointers and
// one handle twice are refused with NaN results and a failure code.
TEST(SieveInterface, FramePairGivesWhatEachHandleGivesAlone) {
  const std::string path = fixture("sievenet_small.tar.gz");
  SieveState* a = sieve_create(path.c_str(), 36, nullptr);
  SieveState* b = sieve_create(path.c_str(), 36, nullptr);
  SieveState* alone_a = sieve_create(path.c_str(), 36, nullptr);
  SieveState* alone_b = sieve_create(path.c_str(), 36, nullptr);
  ASSERT_TRUE(a && b && alone_a && alone_b);
  const auto x = noise(480 * 12, 5), z = noise(480 * 12, 6);
  std::vector<float> ya(480), yb(480);
  // Frames go one at a time through the pair and through the two lone handles, so all four stay at
  // the same stream position. Results must be equal to the bit pattern's value, without tolerance,
  // which also catches state leaking from one handle of the pair into the other.
  for (size_t f = 0; f < 12; ++f) {
    float ra = 0, rb = 0;
    ASSERT_EQ(sieve_process_frame_pair(a, b, x.data() + f * 480, z.data() + f * 480, ya.data(),
                                       yb.data(), &ra, &rb), 0);
    std::vector<float> wa(480), wb(480);
    EXPECT_EQ(ra, sieve_process_frame(alone_a, x.data() + f * 480, wa.data()));
    EXPECT_EQ(rb, sieve_process_frame(alone_b, z.data() + f * 480, wb.data()));
    ASSERT_EQ(ya, wa);
    ASSERT_EQ(yb, wb);
  }
  float ra = 0, rb = 0;
  testing::internal::CaptureStderr();
  EXPECT_NE(sieve_process_frame_pair(a, a, x.data(), z.data(), ya.data(), yb.data(), &ra, &rb), 0);
  EXPECT_TRUE(std::isnan(ra) && std::isnan(rb));
  EXPECT_NE(sieve_process_frame_pair(a, nullptr, x.data(), z.data(), ya.data(), yb.data(), &ra, &rb), 0);
  // The result pointers are null as well, so the refusal must not write its NaN values through
  // them.
  EXPECT_NE(sieve_process_frame_pair(a, b, x.data(), nullptr, ya.data(), yb.data(), nullptr, nullptr), 0);
  EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "the same handle twice"));
  for (SieveState* st : {a, b, alone_a, alone_b}) sieve_free(st);
}

// The process-wide logger: these tests need a process of their own (CTest runs each test in
// one).

TEST(SieveLogging, FirstHandleWithALevelGetsTheMessagesOfAll) {
  if (sieve::logging::logger_installed()) GTEST_SKIP() << "needs a process of its own";
  std::string err;
  SieveState* first = create_capturing(fixture("identity.tar.gz").c_str(), 36, "INFO", &err);
  ASSERT_NE(first, nullptr) << err;
  // Messages from creation are queued in the handle, so they can still be read after sieve_create
  // has returned.
  const auto lines = poll_all(first);
  EXPECT_TRUE(any_line(lines, "| INFO | Init encoder")) << testing::PrintToString(lines);
  EXPECT_TRUE(any_line(lines, "| INFO | Init ERB decoder"));
  EXPECT_TRUE(any_line(lines, "| INFO | Init SV decoder"));
  EXPECT_TRUE(any_line(lines, "| INFO | Running with model type sievenet3 lookahead 2"));
  EXPECT_TRUE(any_line(lines, "| INFO | Loading model with id: "));
  EXPECT_FALSE(any_line(lines, "| DEBUG |"));
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 can match just at the start, so this tests that the line begins with the
  // prefix.
  EXPECT_EQ(lines[0].rfind("sv::infer:", 0), 0u) << lines[0];

  // A second level request neither installs another logger nor changes the level: polling this
  // handle yields null and a note on standard error.
  SieveState* second = create_capturing(fixture("identity.tar.gz").c_str(), 36, "TRACE", &err);
  ASSERT_NE(second, nullptr) << err;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sieve_next_log_msg(second), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "SV logger disconnected unexpectetly!\n");
  // The second handle's messages reach the first, at the first's level.
  std::vector<float> x(480, 0.0f), y(480);
  // A peak of exactly 1.0 is already enough for the clipping warning.
  x[0] = 1.0f;
  sieve_process_frame(second, x.data(), y.data());
  const auto more = poll_all(first);
  EXPECT_TRUE(any_line(more, "| INFO | Init encoder"));
  EXPECT_TRUE(any_line(more, "| WARN | Possible clipping detected (1.000)."));
  EXPECT_FALSE(any_line(more, "| TRACE |"));

  // Once the installing handle is gone, messages go to standard output.
  sieve_free(first);
  testing::internal::CaptureStdout();
  sieve_process_frame(second, x.data(), y.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "DuDururezede | WARN | Possible clipping detected (1.000).\n");
  sieve_free(second);
}

TEST(SieveLogging, DebugLevelInMixedCaseListsInputFactsAndSetterMessages) {
  if (sieve::logging::logger_installed()) GTEST_SKIP() << "needs a process of its own";
  std::string err;
  SieveState* st = create_capturing(fixture("identity.tar.gz").c_str(), 36, "DeBuG", &err);
  ASSERT_NE(st, nullptr) << err;
  auto lines = poll_all(st);
  EXPECT_TRUE(any_line(lines, "| DEBUG | Start init encoder.")) << testing::PrintToString(lines);
  EXPECT_TRUE(any_line(lines, "| DEBUG | Start init ERB decoder."));
  EXPECT_TRUE(any_line(lines, "| DEBUG | Start init SV decoder."));
  EXPECT_TRUE(any_line(lines, "| DEBUG | feat_erb [1,1,S,32,"));
  EXPECT_TRUE(any_line(lines, "| DEBUG | feat_spec [1,2,S,96,"));
  EXPECT_TRUE(any_line(lines, "| DEBUG | e0 [1,8,S,32,"));
  EXPECT_TRUE(any_line(lines, "| DEBUG | c0 [1,8,S,96,"));
  EXPECT_TRUE(any_line(lines, "| INFO | Running with an attenuation limit of 36 dB"));

  // The queue was drained above, so what follows comes from these four calls alone. They give five
  // lines: 0.005 dB logs just its warning, while a beta of -1 logs both the setting and a warning.
  sieve_set_atten_lim(st, 36.0f);
  sieve_set_atten_lim(st, 0.005f);
  sieve_set_post_filter_beta(st, 0.02f);
  sieve_set_post_filter_beta(st, -1.0f);
  lines = poll_all(st);
  const std::vector<std::string> expected = {
      "| DEBUG | Setting attenuation limit to 36.0 dB",
      "| WARN | Attenuation limit too strong. No noise reduction will be performed",
      "| DEBUG | Setting post-filter beta to 0.02",
      "| DEBUG | Setting post-filter beta to -1",
      "| WARN | Post-filter beta cannot be smaller than 0."};
  ASSERT_EQ(lines.size(), expected.size()) << testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(contains(lines[i], expected[i])) << lines[i];
  sieve_free(st);
}

TEST(SieveLogging, HandleFailingAfterInstallingLeavesMessagesOnStandardOutput) {
  if (sieve::logging::logger_installed()) GTEST_SKIP() << "needs a process of its own";
  std::string err;
  // The logger is installed before the model is loaded, so this failed creation still uses up the
  // one installation. The next handle asks for a level but gets no log of its own, and its
  // messages go to standard output.
  EXPECT_EQ(create_capturing("/nonexistent.tar.gz", 36, "warn", &err), nullptr);
  SieveState* st = create_capturing(fixture("identity.tar.gz").c_str(), 36, "info", &err);
  ASSERT_NE(st, nullptr);
  std::vector<float> x(480, 0.0f), y(480);
  // The warning reports the magnitude of the peak, so -1.5 appears as 1.500.
  x[5] = -1.5f;
  testing::internal::CaptureStdout();
  sieve_process_frame(st, x.data(), y.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "DuDururezede | WARN | Possible clipping detected (1.500).\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(sieve_next_log_msg(st), nullptr);
  EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "disconnected"));
  sieve_free(st);
}

TEST(SieveLogging, LogTextWithAZeroByteIsHandedOutUpToIt) {
  if (sieve::logging::logger_installed()) GTEST_SKIP() << "needs a process of its own";
  auto members = sieve_test::read_members(fixture("identity.tar.gz"));
  for (auto& m : members) {
    // The explicit length of 7 (2 + 1 + 4) keeps the zero byte and the tail; without it the string
    // would end after "id".
    if (m.path == "version.txt") m.content = std::string("id\0tail", 7);
  }
  TempFile archive(sieve_test::build_archive(members));
  std::string err;
  SieveState* st = create_capturing(archive.path.c_str(), 36, "info", &err);
  ASSERT_NE(st, nullptr) << err;
  // The capture surrounds polling and not creation, because the conversion to a C string, and its
  // error, happen when the message is handed out.
  testing::internal::CaptureStderr();
  const auto lines = poll_all(st);
  EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(),
                       "Failed to convert log message to CString"));
  ASSERT_TRUE(any_line(lines, "| INFO | Loading model with id: id")) << testing::PrintToString(lines);
  EXPECT_FALSE(any_line(lines, "tail"));
  EXPECT_TRUE(any_line(lines, "Init encoder"));  // the entries after it still come
  sieve_free(st);
}

}  // namespace
