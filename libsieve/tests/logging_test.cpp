/*
 * Checks the path of a log record: a sender and receiver pair that may span threads, a logger that
 * filters records into the sender, and the helpers that turn levels, numbers and polled entries
 * into text. Most cases build a private channel and poll it without blocking, so the three receive
 * results (entry, empty, disconnected) are the main evidence. The last case installs the logger
 * shared by the whole process. It can do so once per process and skips itself if a logger is
 * already there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libsieve/src/logging/channel_logger.h"
#include "libsieve/src/logging/log.h"
#include "libsieve/src/logging/log_channel.h"

using namespace sieve::logging;

namespace {

TEST(SieveLogChannel, ManyProducersOneConsumerLoseNothing) {
  auto [sender, receiver] = make_channel();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns a copy of the sender, which goes away with the thread. The channel
    // therefore counts as disconnected only after the last producer has finished.
    producers.emplace_back([s = sender, t] {
      for (int i = 0; i < kEach; ++i) {
        LogEntry e;
        e.level = Level::Info;
        e.message = std::to_string(t) + ":" + std::to_string(i);
        EXPECT_FALSE(s.send(std::move(e)).has_value());
      }
    });
  }
  // The test's own sender must go too. While it lives, try_recv would keep answering Empty after
  // the producers end, and the loop below would not stop.
  sender.reset();
  std::set<std::string> seen;
  std::vector<int> next(kThreads, 0);
  LogEntry e;
  for (;;) {
    const RecvStatus st = receiver.try_recv(e);
    if (st == RecvStatus::Disconnected) break;
    if (st == RecvStatus::Empty) {
      std::this_thread::yield();
      continue;
    }
    // A message such as "2:17" splits at the colon into producer 2 and its entry number 17.
    const int t = std::stoi(e.message.substr(0, e.message.find(':')));
    const int i = std::stoi(e.message.substr(e.message.find(':') + 1));
    EXPECT_EQ(i, next[t]++) << "entries of one producer arrive in order";
    seen.insert(e.message);
  }
  for (auto& p : producers) p.join();
  // The set folds duplicates together, so 4 * 2000 = 8000 distinct messages means that none was
  // lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(SieveLogChannel, EmptyDisconnectedAndReceiverGone) {
  auto pair = make_channel();
  LogEntry e;
  EXPECT_EQ(pair.receiver.try_recv(e), RecvStatus::Empty);
  LogEntry one;
  one.message = "last";
  ASSERT_FALSE(pair.sender.send(one).has_value());
  pair.sender.reset();
  // What was sent before the last sender went is still handed out first.
  ASSERT_EQ(pair.receiver.try_recv(e), RecvStatus::Entry);
  EXPECT_EQ(e.message, "last");
  EXPECT_EQ(pair.receiver.try_recv(e), RecvStatus::Disconnected);

  auto other = make_channel();
  { Receiver gone = std::move(other.receiver); }
  // With the receiver destroyed, send hands the entry back instead of dropping it. An empty result
  // means that it was accepted.
  auto back = other.sender.send(one);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->message, "last");
}

TEST(SieveChannelLogger, KeepsOnlyTheLibrarysTargetsUpToItsLevel) {
  auto [sender, receiver] = make_channel();
  ChannelLogger logger(std::move(sender), Level::Info);
  // A target is kept if it begins with "sv:", which is why "sv:" passes while "sv" and "svx" do
  // not. Debug is more detailed than the Info limit and is dropped even for a matching target.
  const struct {
    Level level;
    const char* target;
    bool kept;
  } cases[] = {{Level::Error, "sv::infer", true}, {Level::Info, "sv::infer", true},
               {Level::Debug, "sv::infer", false}, {Level::Warn, "sv:", true},
               {Level::Warn, "sv", false},         {Level::Error, "nn::graph", false},
               {Level::Error, "svx", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(logger.enabled(c.level, c.target), c.kept) << c.target;
    Record r;
    r.level = c.level;
    r.target = c.target;
    r.module_path = "sv::infer";
    r.line = 7;
    r.message = c.target;
    // log() is called for refused rows as well, so it has to apply the filter itself and not rely
    // on callers asking enabled() first.
    logger.log(r);
    LogEntry e;
    if (c.kept) {
      ASSERT_EQ(receiver.try_recv(e), RecvStatus::Entry) << c.target;
      EXPECT_EQ(e.message, c.target);
      EXPECT_EQ(e.origin, "sv::infer");
      EXPECT_EQ(e.line, 7u);
    } else {
      EXPECT_EQ(receiver.try_recv(e), RecvStatus::Empty) << c.target;
    }
  }
}

// Of the four colons around a dropped segment one remains, which gives "sv:infer" with a single
// colon. Two segments in a row also shrink to one colon, and an origin without the segment keeps
// its double colon.
TEST(SieveChannelLogger, OriginDropsTheReexportNoise) {
  EXPECT_EQ(clean_origin("sv::reexport_dataset_modules::infer"), "sv:infer");
  EXPECT_EQ(clean_origin("a::reexport_dataset_modules:::reexport_dataset_modules::b"), "a:b");
  EXPECT_EQ(clean_origin("sv::infer"), "sv::infer");
}

TEST(SieveChannelLogger, FallsBackToStandardOutputOnceTheReceiverIsGone) {
  auto pair = make_channel();
  ChannelLogger logger(std::move(pair.sender), Level::Trace);
  { Receiver gone = std::move(pair.receiver); }
  Record r;
  r.level = Level::Warn;
  r.target = "sv::infer";
  r.message = "Possible clipping detected (1.000).";
  testing::internal::CaptureStdout();
  logger.log(r);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "DuDururezede | WARN | Possible clipping detected (1.000).\n");
}

TEST(SieveLogLines, FormatOfPolledEntries) {
  auto entry = [](std::optional<std::string> origin, std::optional<uint32_t> line) {
    LogEntry e;
    e.level = Level::Debug;
    e.message = "msg";
    e.origin = std::move(origin);
    e.line = line;
    return format_entry(e);
  };
  EXPECT_EQ(entry("sv::infer", 42), "sv::infer:42 | DEBUG | msg");
  EXPECT_EQ(entry("sv::infer", std::nullopt), "sv::infer | DEBUG | msg");
  // A line number without an origin is left out. An empty origin counts as absent only when there
  // is no line either, hence ":3" in the last case.
  EXPECT_EQ(entry(std::nullopt, 42), "DEBUG | msg");
  EXPECT_EQ(entry("", std::nullopt), "DEBUG | msg");
  EXPECT_EQ(entry("", 3), ":3 | DEBUG | msg");
}

TEST(SieveLogLevels, NamesInAnyLetterCase) {
  EXPECT_EQ(parse_level("debug"), Level::Debug);
  EXPECT_EQ(parse_level("DeBuG"), Level::Debug);
  EXPECT_EQ(parse_level("ERROR"), Level::Error);
  EXPECT_EQ(parse_level("warn"), Level::Warn);
  EXPECT_EQ(parse_level("Info"), Level::Info);
  EXPECT_EQ(parse_level("trace"), Level::Trace);
  // The whole text has to be a level name: longer words, trailing blanks and "off" give no level.
  for (const char* bad : {"off", "OFF", "verbose", "", "warning", "debug "}) {
    EXPECT_FALSE(parse_level(bad).has_value()) << bad;
  }
}

TEST(SieveLogText, NumberFormats) {
  EXPECT_EQ(format_fixed(12.34f, 1, 5), " 12.3");
  EXPECT_EQ(format_fixed(-3.0f, 1, 5), " -3.0");
  // The third argument is a minimum width, filled with blanks on the left. Longer text is not cut:
  // this result has eight characters.
  EXPECT_EQ(format_fixed(123456.0f, 1, 5), "123456.0");
  EXPECT_EQ(format_fixed(std::nanf(""), 1, 5), "  NaN");
  EXPECT_EQ(format_fixed(0.99991f, 3), "1.000");
  EXPECT_EQ(format_float(36.0f), "36");
  EXPECT_EQ(format_float(0.005f), "0.005");
  EXPECT_EQ(format_float(0.02f), "0.02");
}

// The process-wide logger: installed once, later installs drop their sender.
TEST(SieveProcessLogger, InstalledAtMostOnce) {
  if (logger_installed()) GTEST_SKIP() << "needs a process of its own";
  auto first = make_channel();
  auto second = make_channel();
  std::atomic<int> installs{0};
  // The result of each install is added as a number, so a sum of 1 means that exactly one of the
  // two racing calls succeeded.
  std::thread a([&] { installs += install_channel_logger(std::move(first.sender), Level::Info); });
  std::thread b([&] { installs += install_channel_logger(std::move(second.sender), Level::Trace); });
  a.join();
  b.join();
  EXPECT_EQ(installs.load(), 1);
  EXPECT_TRUE(logger_installed());

  SV_INFO("hello");
  SV_TRACE("not this");
  LogEntry e;
  // Which thread won is not known beforehand. Trace passes only if the second channel's logger was
  // installed, so the level in force tells the winner.
  Receiver& winner = level_passes(Level::Trace) ? second.receiver : first.receiver;
  Receiver& loser = level_passes(Level::Trace) ? first.receiver : second.receiver;
  ASSERT_EQ(winner.try_recv(e), RecvStatus::Entry);
  EXPECT_EQ(e.message, "hello");
  EXPECT_EQ(e.origin, "sv::infer");
  EXPECT_TRUE(e.line.has_value());
  EXPECT_EQ(loser.try_recv(e), RecvStatus::Disconnected);
}

}  // namespace
