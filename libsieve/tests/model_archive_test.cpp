/*
 * Builds gzip-compressed tar archives in memory, passes them to ModelArchive::from_bytes and
 * checks the returned members, the error texts and the log records. The fixture class empties the
 * process-wide capture log before each of its tests, so a log check sees just the records of its
 * own test. One test reads from disk through from_path. The plain tests at the end need no log and
 * cover the helpers beneath the loader: matching a path by its last component, parsing numbers,
 * and looking up keys in parsed config sections.
 */
#include "libsieve/src/lib/model_archive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "libsieve/src/lib/config_values.h"
#include "libsieve/tests/archive_builder.h"
#include "libsieve/tests/capture_logger.h"

using sieve::ModelArchive;
using sieve::logging::Level;
using sieve_test::build_archive;
using sieve_test::Member;
using sieve_test::Wrap;

namespace {

const std::string kConfig = "[train]\nmodel = sievenet3\n[sv]\nsr = 48000\n[sievenet]\nconv_ch = 8\n";

// Returns a new vector on each call, so a test may append or insert freely. The network contents
// are short words because from_bytes only carries the bytes; preparing them as networks happens
// later, in NetworkRuntime::create.
std::vector<Member> bare_members() {
  return {{"enc.onnx", "ENC"}, {"erb_dec.onnx", "ERB"}, {"sv_dec.onnx", "SV"},
          {"config.ini", kConfig}};
}

std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class SieveModelArchive : public ::testing::Test {
 protected:
  // The capture logger outlives a single test, so records left by an earlier one would break the
  // exact comparisons below.
  void SetUp() override { log().take(); }
  sieve_test::CaptureLogger& log() { return sieve_test::CaptureLogger::instance(); }
};

TEST_F(SieveModelArchive, ReadsTheFourMembersWithoutWarnings) {
  auto r = ModelArchive::from_bytes(build_archive(bare_members()));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(as_text(r->enc), "ENC");
  EXPECT_EQ(as_text(r->erb_dec), "ERB");
  EXPECT_EQ(as_text(r->sv_dec), "SV");
  // section() yields a null pointer for an absent section, so the assertion has to stop the test
  // before the next line dereferences it.
  ASSERT_NE(r->config.section("sv"), nullptr);
  EXPECT_EQ(r->config.section("sv")->get("sr"), "48000");
  EXPECT_EQ(r->config.section("train")->get("model"), "sievenet3");
  EXPECT_TRUE(log().take(Level::Warn).empty());
}

TEST_F(SieveModelArchive, VersionTextIsLoggedNotStored) {
  auto members = bare_members();
  members.push_back({"version.txt", "model-42"});
  auto r = ModelArchive::from_bytes(build_archive(members));
  ASSERT_TRUE(r.ok()) << r.error().text;
  // Comparing the whole vector also proves that the id is logged exactly once.
  EXPECT_EQ(log().take(Level::Info, "Loading model with id: "),
            std::vector<std::string>{"Loading model with id: model-42"});
}

TEST_F(SieveModelArchive, FolderMembersReadLikeBareNamesAndFolderEntriesAreSkipped) {
  std::vector<Member> members = {{"model/", "", true}};
  for (auto m : bare_members()) {
    m.path = "model/" + m.path;
    members.push_back(m);
  }
  auto r = ModelArchive::from_bytes(build_archive(members));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(as_text(r->enc), "ENC");
  EXPECT_EQ(as_text(r->sv_dec), "SV");
  EXPECT_NE(r->config.section("sievenet"), nullptr);
  // The folder's own entry is the one thing that warns; the four members below it match by their
  // last path component.
  EXPECT_EQ(log().take(Level::Warn),
            std::vector<std::string>{"Found non-matching item in model tar file: model/"});
}

TEST_F(SieveModelArchive, NonMatchingMembersWarnOnceEachAndAreSkipped) {
  auto members = bare_members();
  // Placed between enc.onnx and erb_dec.onnx, this shows that reading goes on after a skipped
  // member. The other stray, myenc.onnx, ends in the text "enc.onnx" but is a different component.
  // The warnings are expected in archive order.
  members.insert(members.begin() + 1, {"README.md", "# readme"});
  members.push_back({"myenc.onnx", "NOT"});
  auto r = ModelArchive::from_bytes(build_archive(members));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(as_text(r->enc), "ENC");
  EXPECT_EQ(log().take(Level::Warn),
            (std::vector<std::string>{"Found non-matching item in model tar file: README.md",
                                      "Found non-matching item in model tar file: myenc.onnx"}));
}

TEST_F(SieveModelArchive, TwoEncoderMembersAreConcatenatedInArchiveOrder) {
  auto members = bare_members();
  members.push_back({"extra/enc.onnx", "MORE"});
  auto r = ModelArchive::from_bytes(build_archive(members));
  ASSERT_TRUE(r.ok()) << r.error().text;
  // extra/enc.onnx counts as enc.onnx too, and its bytes follow those of the first member: "ENC" +
  // "MORE".
  EXPECT_EQ(as_text(r->enc), "ENCMORE");
}

// Loading succeeds with empty fields; an absent network or section is refused later, when
// NetworkRuntime::create needs it.
TEST_F(SieveModelArchive, MissingMembersAreNotAnErrorHere) {
  auto r = ModelArchive::from_bytes(build_archive({{"enc.onnx", "ENC"}}));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(r->config.empty());
  EXPECT_TRUE(r->erb_dec.empty());
  EXPECT_TRUE(r->sv_dec.empty());
}

TEST_F(SieveModelArchive, LaterConfigReplacesEarlierOne) {
  auto members = bare_members();
  members.push_back({"again/config.ini", "[sv]\nsr = 16000\n"});
  auto r = ModelArchive::from_bytes(build_archive(members));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->config.section("sv")->get("sr"), "16000");
  // The second config holds no [train], so finding none proves replacement as a whole rather than
  // a merge of sections.
  EXPECT_EQ(r->config.section("train"), nullptr);
}

// One input that must fail. `name` labels a failed check; `text` is the expected start of the
// error in the first test that uses it and the complete error in the second.
struct BadArchive {
  const char* name;
  std::vector<uint8_t> data;
  const char* text;
};

TEST_F(SieveModelArchive, MalformedStreamsFailWithTheirTexts) {
  auto good = build_archive(bare_members());
  // Cutting the compressed bytes in half ends the gzip stream early. The table expects just "Could
  // not" here, the start that the error texts share.
  auto truncated = std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2);
  auto bad_version = bare_members();
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  bad_version.push_back({"version.txt", std::string("\xff\xfe", 2)});
  const std::vector<BadArchive> cases = {
      {"plain text", {'h', 'e', 'l', 'l', 'o'}, "Could not extract models from tar file."},
      {"empty", {}, "Could not extract models from tar file."},
      {"tar without gzip", build_archive(bare_members(), Wrap::TarOnly),
       "Could not extract models from tar file."},
      {"gzip without tar", build_archive({{"x", std::string(3000, 'z')}}, Wrap::GzipOnly),
       "Could not extract models from tar file."},
      {"truncated", truncated, "Could not"},
      {"config syntax", build_archive({{"config.ini", "[sv]\nthis line has no separator\n"}}),
       "Could not load config from tar file."},
      {"version not UTF-8", build_archive(bad_version), "Could not read version.txt"},
      {"config line too long",
       build_archive({{"config.ini", "[sv]\nsr = 48000 ; " + std::string(300, 'x') + "\n"}}),
       "Could not load config from tar file."},
  };
  for (const auto& c : cases) {
    auto r = ModelArchive::from_bytes(c.data);
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.error().text.rfind(c.text, 0), 0u) << c.name << ": " << r.error().text;
  }
}

// A ustar header for `path` that claims `size` bytes, followed by only `body`: a member whose
// stream ends long before its declared size.
std::string tar_header_claiming(const std::string& path, uint64_t size, const std::string& body) {
  // Zero-filling supplies the NUL terminators and the unused fields. The path is written at offset
  // 0 and must fit the 100-byte name field.
  std::string h(512, '\0');
  h.replace(0, path.size(), path);
  // Writes width - 1 zero-padded octal digits and leaves the field's last byte as it was:
  // octal(100, 8, 0644) gives "0000644" and the NUL. A value with more digits would lengthen the
  // header and shift all later fields.
  const auto octal = [&](size_t at, size_t width, uint64_t v) {
    char field[32];
    std::snprintf(field, sizeof field, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(v));
    h.replace(at, width - 1, field);
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  // Eleven digits are just enough for the 2.5 GiB claim: 5 * 2^29 is 24000000000 in octal.
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = '0';
  // The literal is split so that "\0" is not read together with the zeros after it as one octal
  // escape, and the length is given because of the embedded NUL.
  h.replace(257, 8, std::string("ustar\0" "00", 8));
  // The tar checksum is defined over the header with its own field taken as eight spaces, so they
  // must be in place before the sum, and all other fields must be final.
  h.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Width 7 writes six digits over the spaces and keeps the last two of them.
  octal(148, 7, sum);
  return h + body;
}

// Members are refused past their cap while they are read, whatever their header claims: 64 MiB
// for each network (two members of one name share it) and 64 KiB for config.ini and version.txt.
TEST_F(SieveModelArchive, MembersOverTheirCapAreRefused) {
  constexpr size_t kNet = size_t{64} << 20, kText = size_t{64} << 10;
  auto with = [](std::vector<Member> extra) {
    auto members = bare_members();
    members.insert(members.end(), extra.begin(), extra.end());
    return build_archive(members);
  };
  // One byte over half the cap: a single copy still fits after the "ENC" already read, and the
  // second one exceeds the shared 67108864 bytes.
  const std::string half(kNet / 2 + 1, '\0');
  std::string ini = "[sv]\nsr = 48000\n";
  while (ini.size() < kText) ini += "; padding\n";
  // The 16 bytes of settings plus comment lines of 10 bytes are brought to exactly 65536 with the
  // final newline, so one more character is the smallest config over the cap.
  ini.resize(kText - 1);
  ini += "\n";
  const std::vector<BadArchive> cases = {
      {"network over 64 MiB", with({{"x/sv_dec.onnx", std::string(kNet + 1, '\0')}}),
       "Could not read x/sv_dec.onnx: member larger than 67108864 bytes"},
      {"two halves of one network", with({{"enc.onnx", half}, {"enc.onnx", half}}),
       "Could not read enc.onnx: member larger than 67108864 bytes"},
      {"config over 64 KiB", with({{"config.ini", ini + "x"}}),
       "Could not load config from tar file.: member larger than 65536 bytes"},
      {"version over 64 KiB", with({{"version.txt", std::string(kText + 1, 'v')}}),
       "Could not read version.txt: member larger than 65536 bytes"},
      {"header claims 2.5 GiB",
       build_archive({{"x", tar_header_claiming("erb_dec.onnx", uint64_t{5} << 29, "ERB")}},
                     Wrap::GzipOnly),
       "Could not read erb_dec.onnx: member larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    auto r = ModelArchive::from_bytes(c.data);
    ASSERT_FALSE(r.ok()) << c.name;
    // The full text is compared, which pins the member's path and the cap in bytes as well.
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
  // At the cap itself a member is read whole.
  auto r = ModelArchive::from_bytes(with({{"config.ini", ini}, {"enc.onnx", "+"}}));
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_NE(r->config.section("sv"), nullptr);
  EXPECT_EQ(r->config.section("sv")->get("sr"), "48000");
  EXPECT_EQ(as_text(r->enc), "ENC+");
}

TEST_F(SieveModelArchive, FromPathReadsTheFileAndReportsAMissingOne) {
  auto missing = ModelArchive::from_path("/nonexistent/SieveNet3_onnx.tar.gz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text.rfind("Could not open model tar file.", 0), 0u);

  auto r = ModelArchive::from_path(sieve_test::fixture("identity.tar.gz"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_FALSE(r->enc.empty());
  EXPECT_FALSE(r->erb_dec.empty());
  EXPECT_FALSE(r->sv_dec.empty());
  EXPECT_EQ(r->config.section("sv")->get("hop_size"), "480");
  EXPECT_EQ(log().take(Level::Info, "Loading model with id: ").size(), 1u);
  EXPECT_TRUE(log().take(Level::Warn).empty());
}

// The match has to begin at the start of the path or after a '/' and run to its end, so neither a
// longer file name nor a folder called enc.onnx counts.
TEST(SieveMemberNames, MatchTheWholeLastComponent) {
  const struct {
    const char* path;
    bool matches;
  } cases[] = {{"enc.onnx", true},      {"model/enc.onnx", true}, {"./enc.onnx", true},
               {"a/b/enc.onnx", true},  {"myenc.onnx", false},    {"enc.onnx.bak", false},
               {"model/myenc.onnx", false}, {"enc.onnx/x", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(sieve::path_ends_with_component(c.path, "enc.onnx"), c.matches) << c.path;
  }
}

// The last two cases sit on either side of the 64-bit limit: 2^64 - 1 is accepted, and 2^64 is an
// error rather than wrapping to 0.
TEST(SieveConfigValues, IntegersAreUnsignedDecimalWithOptionalPlus) {
  const struct {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {{"480", true, 480},   {"+480", true, 480},   {"0", true, 0},
               {"480.0", false, 0},  {"-480", false, 0},    {" 480", false, 0},
               {"480 ", false, 0},   {"", false, 0},        {"+", false, 0},
               {"++480", false, 0},  {"0x10", false, 0},    {"18446744073709551616", false, 0},
               {"18446744073709551615", true, 18446744073709551615ull}};
  for (const auto& c : cases) {
    auto r = sieve::parse_u64(c.text);
    ASSERT_EQ(r.ok(), c.ok) << '"' << c.text << '"';
    // The assertion above makes r.ok() equal c.ok, so value() is read only from a successful
    // result.
    if (c.ok) {
      EXPECT_EQ(r.value(), c.value) << c.text;
    }
  }
}

// Values are compared exactly, so parsing must round to the same float as the compiler does for
// the literal. The whole text must be a number: "1,5" is an error, not 1.
TEST(SieveConfigValues, RealsAre32BitFloats) {
  const struct {
    const char* text;
    bool ok;
    float value;
  } cases[] = {{"1", true, 1.0f},       {"0.95", true, 0.95f}, {"-1.5", true, -1.5f},
               {"+2", true, 2.0f},      {"1e-3", true, 1e-3f}, {"abc", false, 0},
               {" 1", false, 0},        {"1 ", false, 0},      {"", false, 0},
               {"--1", false, 0},       {"1,5", false, 0}};
  for (const auto& c : cases) {
    auto r = sieve::parse_f32(c.text);
    ASSERT_EQ(r.ok(), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(r.value(), c.value) << c.text;
    }
  }
}

TEST(SieveConfigValues, LookupsNameWhatIsMissing) {
  auto doc = sieve::IniDocument::parse("[sv]\nsv_order = 5\nbad = x\n[sievenet]\nsv_order = 3\n");
  ASSERT_TRUE(doc.ok());
  EXPECT_FALSE(sieve::require_section(doc.value(), "train").ok());
  const auto* sv = doc->section("sv");
  const auto* net = doc->section("sievenet");
  // Both sections hold sv_order, so the argument order decides: [sv] first gives 5, and the
  // swapped call below gives 3.
  auto either = sieve::require_u64_either(*sv, "sv", *net, "sievenet", "sv_order");
  ASSERT_TRUE(either.ok());
  EXPECT_EQ(either.value(), 5u);
  auto fallback = sieve::require_u64_either(*net, "sievenet", *sv, "sv", "sv_order");
  EXPECT_EQ(fallback.value(), 3u);
  auto missing = sieve::require_u64(*sv, "sv", "hop_size");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find("hop_size"), std::string::npos);
  // The key exists but its value "x" is no integer; this error has to name the key just as the one
  // for an absent key does.
  auto bad = sieve::require_u64(*sv, "sv", "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text.find("bad"), std::string::npos);
}

}  // namespace
