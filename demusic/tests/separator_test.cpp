// Separation through the launcher: a stem written by the child is cached with its companions,
// failures end in state 6, and a stop or the time limit ends the child's whole group. A small
// program of the tests (fake_launcher) stands in for SorvexDeMusic.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <iterator>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "demusic/music_removal_bridge.h"
#include "demusic/stem_file.h"
#include "demusic/tests/temp_folder.h"
#include "platform/os/child_process.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls on the caller's thread, about once a millisecond, against the steady clock. The check
// after the loop counts a condition that came true during the last sleep, and gives a zero limit
// one try. The predicate runs many times, so it must be safe to repeat.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A missing file gives an empty string rather than an error, so a caller's check of the content
// fails with a readable message.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// /proc/<pid>/stat: "pid (name) state ppid pgrp ..."; a zombie has ended.
bool readStat(const fs::path& stat, char& state, long& group) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may itself hold spaces and parentheses, so parsing starts after the last ')': for "12
  // (a) b) S 1 12" the rest is " S 1 12", giving state S, parent 1 and group 12.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  long parent = 0;
  std::istringstream rest(text.substr(close + 1));
  return static_cast<bool>(rest >> state >> parent >> group);
}

// A pid without a readable stat entry counts as gone, and so does a zombie, which has ended but
// was not yet reaped by its parent.
bool processGone(pid_t pid) {
  char state = 0;
  long group = 0;
  return !readStat("/proc/" + std::to_string(pid) + "/stat", state, group) || state == 'Z';
}

// No live process is left in the group. /proc changes while it is read (a process that ends
// under the iterator makes it fail with "No such process"): a failed scan is no answer, and the
// caller asks again. A killed process can take a while to leave on a busy machine (a sanitizer
// build has a large address space to unmap), so callers give it a few seconds.
bool groupGone(pid_t group) {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    long g = 0;
    if (readStat(it->path() / "stat", state, g) && g == group && state != 'Z') return false;
  }
  return !ec;
}

class Separation : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install() + "/DeMusic");
    // The copy must be in place before a bridge gets a request; one test removes it again to see
    // the request fail.
    fs::copy_file(SORVEX_FAKE_LAUNCHER, install() + "/DeMusic/SorvexDeMusic");
  }
  std::string install() const { return dir_.path() + "/install"; }
  std::string cache() const { return dir_.path() + "/cache"; }
  std::string music(const std::string& name, const std::string& text) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // Counts one line per run; a missing .runs file gives 0, which is how a request that started no
  // child shows.
  int runs(const std::string& musicPath) {
    std::ifstream in(musicPath + ".runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  test::TempFolder dir_;
};

TEST_F(Separation, ASeparatedStemIsCachedWithItsSourceAndLog) {
  const std::string prepared = dir_.path() + "/prepared.svdm";
  std::vector<float> planes(2 * 4000, 0.2f);
  ASSERT_TRUE(writeStemFile(prepared, 8000, 4000, planes.data(), planes.data()));
  const std::string song = music("song.wav", "stem " + prepared);
  // The cache name keeps the path as given; the launcher gets it made absolute.
  const std::string relative = fs::relative(song).string();
  ASSERT_NE(relative[0], '/');

  MusicRemovalBridge bridge(cache(), install());
  bridge.requestMusicFile(relative);
  ASSERT_TRUE(waitFor([&] { return bridge.state() == kBridgeStemLoaded; }));
  // The separated stem is read only once De-music is in use (a block while the host stands
  // still).
  EXPECT_EQ(bridge.loadedStemCount(), 0u);
  const double still[64] = {};
  bridge.checkDrift(still, still, 64, 48000.0, 0.0, false);
  ASSERT_TRUE(waitFor([&] { return bridge.currentStem() != nullptr; }));
  EXPECT_EQ(bridge.currentStem()->frames, 4000u);
  const std::string stem = stemCachePath(relative, cache());
  EXPECT_TRUE(waitFor([&] { return readSourceCompanion(stem) == relative; }));
  const std::string log = readAll(stem + ".log");
  EXPECT_NE(log.find("music " + fs::absolute(relative).string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("folder " + install() + "/DeMusic\n"), std::string::npos) << log;
  // Only the stem and its two companions: the launcher's temporary file was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache()), fs::directory_iterator()), 3);
  EXPECT_EQ(runs(song), 1);

  // A second request is served from the cache without a child.
  bridge.requestMusicFile(relative);
  ASSERT_TRUE(waitFor([&] { return bridge.state() == kBridgeStemLoaded; }));
  EXPECT_EQ(runs(song), 1);
}

TEST_F(Separation, FailuresEndInStateSixAndEachRunWritesTheLogAnew) {
  const std::string song = music("bad.wav", "exit 3");
  MusicRemovalBridge bridge(cache(), install());
  bridge.requestMusicFile(song);
  ASSERT_TRUE(waitFor([&] { return bridge.state() == kBridgeFailed; }));
  const std::string log = stemCachePath(song, cache()) + ".log";
  const std::string first = readAll(log);
  EXPECT_NE(first.find("music " + song), std::string::npos);
  // The reason is the script's last line, not the launcher's note of its code.
  EXPECT_EQ(bridge.failureReason(), "render_bandit.py: " + song + ": refused here");
  bridge.requestMusicFile(song);
  ASSERT_TRUE(waitFor([&] { return runs(song) == 2 && bridge.state() == kBridgeFailed; }));
  // Written anew, not appended: one run's lines.
  const std::string second = readAll(log);
  EXPECT_EQ(second.find("music "), 0u);
  EXPECT_EQ(second.find("music ", 1), std::string::npos) << second;
  EXPECT_EQ(std::distance(fs::directory_iterator(cache()), fs::directory_iterator()), 1);

  // Without the launcher the request fails too.
  fs::remove(install() + "/DeMusic/SorvexDeMusic");
  const std::string other = music("other.wav", "exit 0");
  bridge.requestMusicFile(other);
  ASSERT_TRUE(waitFor([&] { return bridge.state() == kBridgeFailed && bridge.currentPath() == other; }));
  EXPECT_EQ(runs(other), 0);
  EXPECT_EQ(bridge.failureReason().rfind("the separator is not installed (", 0), 0u)
      << bridge.failureReason();
  // A new request clears the reason; a missing music file gives its own.
  bridge.requestMusicFile(song + ".missing");
  EXPECT_EQ(bridge.failureReason(), "");
  ASSERT_TRUE(waitFor([&] { return bridge.state() == kBridgeFailed; }));
  EXPECT_EQ(bridge.failureReason(), "the music file cannot be read (missing, or not a file)");
}

TEST_F(Separation, TimeLimitAndStopEndTheChildAndItsGroup) {
  const std::string slow = music("slow.wav", "sleep");
  pid_t child = 0, grandchild = 0;
  {
    MusicRemovalBridge bridge(cache(), install(), 1s);
    bridge.requestMusicFile(slow);
    ASSERT_TRUE(waitFor([&] { return bridge.state() == kBridgeFailed; }));
    EXPECT_EQ(bridge.failureReason(), "the separation took longer than its limit and was ended");
    std::ifstream(slow + ".pids") >> child >> grandchild;
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(processGone(child));
    EXPECT_TRUE(waitFor([&] { return groupGone(child); }, 5s));
    EXPECT_TRUE(processGone(grandchild));
  }

  const std::string slower = music("slower.wav", "sleep");
  auto bridge = std::make_unique<MusicRemovalBridge>(cache(), install());
  bridge->requestMusicFile(slower);
  ASSERT_TRUE(waitFor([&] { return fs::exists(slower + ".pids"); }));
  std::this_thread::sleep_for(20ms);
  std::ifstream(slower + ".pids") >> child >> grandchild;
  const auto start = std::chrono::steady_clock::now();
  bridge.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5100ms);
  EXPECT_TRUE(processGone(child));
  EXPECT_TRUE(waitFor([&] { return groupGone(child); }, 5s));
}

// Backslashes are doubled only before a quote or at the end, where they would otherwise escape the
// closing quote. Two backslashes and a quote become five backslashes and a quote: four for the
// pair, one to escape the quote. The one in a\b stays single, and an empty argument becomes a pair
// of quotes so that it is not lost.
TEST(QuoteArgument, WindowsArgumentQuoting) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"a\\b", "\"a\\b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(os::quoteArgument(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sorvex
