/*
 * Checks the host trace from both ends: records go in through log(), flush() or close() moves them
 * to a CSV file, and the tests read that file back and parse it. The fixture points TMPDIR at a
 * new folder and switches the trace on through the environment, then restores both variables. File
 * names carry a process-wide number, which the tests follow with their own count, so traces are
 * opened through openTrace(). Further tests cover a ring that overflows, a half-written record,
 * links in the way of the file, and writers racing a flusher.
 */
#include "plugin/host_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/alloc_counter.h"

namespace sorvex {

// Reaches into the ring to leave a record half written, as a writer that has been preempted
// between taking its sequence number and committing would.
class HostTraceTestAccess {
 public:
  // Takes the next sequence number and clears the commit mark of its slot. A finished record s
  // stores s + 1 there, which is never 0 for a real record, so 0 reads as unfinished. The returned
  // number must be handed to finishRecord(), or later flushes stay stuck at this record.
  static uint64_t beginRecord(HostTrace& trace) {
    const uint64_t s = trace.writeCounter_.fetch_add(1);
    trace.ring_[s % HostTrace::kCapacity].commit.store(0);
    return s;
  }
  // Fills in the event and the first value only, so a test may rely on no other field of this
  // record. The commit mark is stored last: once it holds s + 1, a flush may read the rest.
  static void finishRecord(HostTrace& trace, uint64_t s, double a) {
    HostTraceRecord& r = trace.ring_[s % HostTrace::kCapacity];
    r.event.store(static_cast<int32_t>(HostTraceEvent::kBlockTransport));
    r.a.store(a);
    r.commit.store(s + 1);
  }
};

namespace {

namespace fs = std::filesystem;

// Traces that took a number from the process-wide counter so far in this test binary.
int gNumberedTraces = 0;

// Counts before opening and whatever the outcome, because an open that fails on an existing link
// has used up its number too. A trace opened without this helper would leave nameFor() predicting
// the wrong file for the tests that follow in the same process.
void openTrace(HostTrace& trace) {
  const char* setting = std::getenv("SORVEX_HOST_TRACE");
  if (setting && std::string(setting) == "1") ++gNumberedTraces;
  trace.open();
}

// A file that cannot be opened yields an empty list, so callers check the size before they index.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One record of the file, in two forms: the numbers for arithmetic checks, and the raw text for
// tests that pin down the exact formatting.
struct Line {
  unsigned long long sequence = 0, time = 0, thread = 0;
  int event = 0;
  double a = 0, b = 0, c = 0, d = 0;
  std::string values;  // the text after the thread field
};

std::optional<Line> parseLine(const std::string& text) {
  Line l;
  int used = 0;
  // %n stores how many characters were consumed and does not count towards the result, so a full
  // match returns 3. For "0,5,7,1,0,0,0,0" it stores 6 and values becomes "1,0,0,0,0". A "#
  // dropped" line fails at its first character and gives nullopt.
  if (std::sscanf(text.c_str(), "%llu,%llu,%llu,%n", &l.sequence, &l.time, &l.thread, &used) != 3)
    return std::nullopt;
  l.values = text.substr(static_cast<std::size_t>(used));
  if (std::sscanf(l.values.c_str(), "%d,%lf,%lf,%lf,%lf", &l.event, &l.a, &l.b, &l.c, &l.d) != 5)
    return std::nullopt;
  return l;
}

class HostTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saveEnv("TMPDIR", oldTmp_);
    saveEnv("SORVEX_HOST_TRACE", oldSetting_);
    // mkdtemp() writes the final name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/sorvex-trace-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    ::setenv("SORVEX_HOST_TRACE", "1", 1);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    restoreEnv("TMPDIR", oldTmp_);
    restoreEnv("SORVEX_HOST_TRACE", oldSetting_);
  }

  std::size_t filesInDir() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  // Must spell the name just as HostTrace does: for process 1234 and counter 2 it ends in
  // "sorvex-poc-host-1234-2.csv".
  std::string nameFor(int counter) const {
    return dir_ + "/sorvex-poc-host-" + std::to_string(::getpid()) + "-" + std::to_string(counter) + ".csv";
  }

  std::string dir_;

 private:
  // Copies the text, since the pointer from getenv() may not survive the setenv() calls that
  // follow. A variable that is not set leaves the slot empty, and restoreEnv() then unsets it
  // instead of giving it an empty value.
  static void saveEnv(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restoreEnv(const char* name, const std::optional<std::string>& slot) {
    if (slot) ::setenv(name, slot->c_str(), 1);
    else ::unsetenv(name);
  }
  std::optional<std::string> oldTmp_, oldSetting_;
};

const char* const kHeader = "sequence,time_ns,thread,event,a,b,c,d";

TEST_F(HostTraceTest, OffUnlessTheSettingIsExactlyOne) {
  // nullptr stands for an unset variable. The rest are near misses: surrounding blanks, a trailing
  // newline or a leading zero must not switch the trace on.
  const char* const settings[] = {nullptr, "", "0", "1 ", " 1", "true", "11", "01", "1\n"};
  for (const char* setting : settings) {
    if (setting) ::setenv("SORVEX_HOST_TRACE", setting, 1);
    else ::unsetenv("SORVEX_HOST_TRACE");
    const int numberedBefore = gNumberedTraces;
    HostTrace trace;
    openTrace(trace);
    EXPECT_FALSE(trace.isOpen()) << (setting ? setting : "(unset)");
    EXPECT_TRUE(trace.filePath().empty());
    {
      // The count is read while the counter is still in scope and covers the log() call alone. A
      // closed trace must accept log(), flush() and close() as calls without effect.
      test::AllocationCounter counter;
      trace.log(HostTraceEvent::kBlockDemusic, 1, 2, 3, 4);
      EXPECT_EQ(counter.count(), 0u);
    }
    trace.flush();
    trace.close();
    EXPECT_EQ(gNumberedTraces, numberedBefore);
  }
  EXPECT_EQ(filesInDir(), 0u);
}

TEST_F(HostTraceTest, TwoTracesInOneProcessAreNumberedInOrder) {
  // Read before either trace opens: when several tests share a process, earlier ones have already
  // moved the counter on.
  const int first = gNumberedTraces;
  HostTrace one, two;
  openTrace(one);
  openTrace(two);
  ASSERT_TRUE(one.isOpen());
  ASSERT_TRUE(two.isOpen());
  // The counter starts at 0 in every process (ctest runs each test in a process of its own).
  EXPECT_EQ(one.filePath(), nameFor(first));
  EXPECT_EQ(two.filePath(), nameFor(first + 1));
  if (first == 0) {
    EXPECT_EQ(one.filePath(), nameFor(0));
  }

  one.log(HostTraceEvent::kSetProcessing, 1);
  one.close();
  two.close();
  for (const HostTrace* trace : {&one, &two}) {
    const std::vector<std::string> lines = readLines(trace->filePath());
    // The header, the open record and the close record are there even if nothing was logged, as in
    // the second trace.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], kHeader);
    const auto opened = parseLine(lines[1]);
    const auto closed = parseLine(lines.back());
    ASSERT_TRUE(opened && closed);
    EXPECT_EQ(opened->sequence, 0u);
    EXPECT_EQ(opened->values, "1,0,0,0,0");
    EXPECT_EQ(closed->event, 2);
    // Sequences start at 0 on the line after the header, so the last one is the line count minus
    // 2. The first trace has 4 lines, and its close record has sequence 2.
    EXPECT_EQ(closed->sequence, lines.size() - 2);
  }
  EXPECT_EQ(readLines(one.filePath()).size(), 4u);
}

TEST_F(HostTraceTest, WritesOneLinePerRecordInTheCsvFormat) {
  HostTrace trace;
  openTrace(trace);
  ASSERT_TRUE(trace.isOpen());
  trace.log(HostTraceEvent::kBlockDemusic, 12.5, 3, 1234567.125, 48000);
  trace.log(HostTraceEvent::kBlockTimeline, 1.0 / 3.0, -1, 1e20, -0.000125);
  trace.log(HostTraceEvent::kProcessEnd, 512, 0, 0.0123456789012345, 0);
  trace.flush();

  const std::vector<std::string> lines = readLines(trace.filePath());
  ASSERT_EQ(lines.size(), 5u);
  // Values appear with up to 12 significant digits and no trailing zeros: 1/3 is cut to twelve
  // threes, while 1234567.125 needs just ten digits and comes out whole. The first entry is the
  // record that open() writes by itself.
  const char* const values[] = {"1,0,0,0,0", "16,12.5,3,1234567.125,48000",
                                "20,0.333333333333,-1,1e+20,-0.000125", "11,512,0,0.0123456789012,0"};
  unsigned long long lastTime = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = parseLine(lines[i]);
    ASSERT_TRUE(line) << lines[i];
    EXPECT_EQ(line->sequence, i - 1);
    EXPECT_EQ(line->thread, static_cast<unsigned long long>(::gettid()));
    // All records come from this one thread, so their times may repeat but not go back.
    EXPECT_GE(line->time, lastTime);
    lastTime = line->time;
    EXPECT_EQ(line->values, values[i - 1]);
  }

  // The next flush writes only what came since.
  trace.log(HostTraceEvent::kSetActiveBegin, 1);
  trace.flush();
  // With nothing new in the ring this second flush must add no line; the size of 6 below would
  // reveal a repeated record.
  trace.flush();
  const std::vector<std::string> more = readLines(trace.filePath());
  ASSERT_EQ(more.size(), 6u);
  EXPECT_EQ(parseLine(more[5])->values, "5,1,0,0,0");
}

TEST_F(HostTraceTest, MoreRecordsThanTheRingBetweenFlushesAreCountedAsDropped) {
  HostTrace trace;
  openTrace(trace);
  ASSERT_TRUE(trace.isOpen());
  // Without this flush the open record would be overwritten as well and the dropped count would be
  // 101.
  trace.flush();  // the open record, sequence 0
  const uint64_t extra = 100;
  const uint64_t total = HostTrace::kCapacity + extra;
  for (uint64_t i = 0; i < total; ++i) trace.log(HostTraceEvent::kBlockTransport, static_cast<double>(i + 1));
  trace.flush();

  std::vector<std::string> lines = readLines(trace.filePath());
  // The header, the open record, the dropped line and one full ring. The loop used sequences 1 to
  // kCapacity + 100, of which the ring still holds the newest kCapacity, so 1 to 100 are lost and
  // the first line after the notice has sequence 101.
  ASSERT_EQ(lines.size(), 3 + HostTrace::kCapacity);
  EXPECT_EQ(lines[2], "# dropped,100");
  for (std::size_t k = 3; k < lines.size(); ++k) {
    const auto line = parseLine(lines[k]);
    ASSERT_TRUE(line);
    const uint64_t sequence = extra + 1 + (k - 3);  // the newest records
    ASSERT_EQ(line->sequence, sequence);
    ASSERT_EQ(line->a, static_cast<double>(sequence));  // record i carries a = i + 1 = sequence
  }

  // Afterwards, records flow again without loss.
  for (int i = 0; i < 5; ++i) trace.log(HostTraceEvent::kBlockTransport);
  trace.flush();
  lines = readLines(trace.filePath());
  EXPECT_EQ(lines.size(), 3 + HostTrace::kCapacity + 5);
  EXPECT_EQ(parseLine(lines.back())->sequence, total + 5);
}

TEST_F(HostTraceTest, ARecordStillBeingWrittenEndsTheFlush) {
  HostTrace trace;
  openTrace(trace);
  ASSERT_TRUE(trace.isOpen());
  trace.log(HostTraceEvent::kBlockTransport, 1);
  // This record gets sequence 2, between two finished ones. The flush must stop in front of it
  // even though record 3 is complete, since lines are written in sequence order; nor may it be
  // reported as dropped.
  const uint64_t pending = HostTraceTestAccess::beginRecord(trace);
  trace.log(HostTraceEvent::kBlockTransport, 3);
  trace.flush();
  std::vector<std::string> lines = readLines(trace.filePath());
  ASSERT_EQ(lines.size(), 3u);  // header, the open record, record 1
  EXPECT_EQ(parseLine(lines[2])->sequence, 1u);

  HostTraceTestAccess::finishRecord(trace, pending, 2);
  // Resumes at the record where the previous flush stopped and then takes the one that was waiting
  // behind it.
  trace.flush();
  lines = readLines(trace.filePath());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(parseLine(lines[3])->sequence, 2u);
  EXPECT_EQ(parseLine(lines[3])->a, 2.0);
  EXPECT_EQ(parseLine(lines[4])->a, 3.0);
}

TEST_F(HostTraceTest, WritersAllocateNothing) {
  HostTrace trace;
  openTrace(trace);
  ASSERT_TRUE(trace.isOpen());
  // Starts at 1 so that the check fails if the count is never taken. The count is copied out
  // before the EXPECT, whose own allocations must not be included.
  std::size_t allocations = 1;
  {
    test::AllocationCounter counter;
    for (int i = 0; i < 1000; ++i) trace.log(HostTraceEvent::kBlockDemusic, i, 1, 2, 3);
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
}

TEST_F(HostTraceTest, DoesNotWriteThroughALinkOrIntoAFileItDoesNotOwnAlone) {
  HostTrace probe;
  openTrace(probe);
  probe.close();
  // The count now equals the number the next open will take. It has to be stepped on by one after
  // each attempt, including those that fail.
  int next = gNumberedTraces;

  // A symbolic link planted under the next name is left alone, and so is its target.
  const std::string target = dir_ + "/target.txt";
  std::ofstream(target) << "keep";
  ASSERT_EQ(::symlink(target.c_str(), nameFor(next).c_str()), 0);
  HostTrace linked;
  openTrace(linked);
  EXPECT_FALSE(linked.isOpen());
  linked.log(HostTraceEvent::kBlockDemusic);
  linked.close();
  EXPECT_EQ(readLines(target), std::vector<std::string>{"keep"});

  // So is a second name of another file.
  ++next;
  // A hard link looks like a regular file when opened, so it needs a check other than the one for
  // symbolic links. Its target must keep its text too.
  ASSERT_EQ(::link(target.c_str(), nameFor(next).c_str()), 0);
  HostTrace hardLinked;
  openTrace(hardLinked);
  EXPECT_FALSE(hardLinked.isOpen());
  EXPECT_EQ(readLines(target), std::vector<std::string>{"keep"});

  // An old trace file of ours is replaced.
  ++next;
  std::ofstream(nameFor(next)) << "old line 1\nold line 2\nold line 3\n";
  HostTrace replaced;
  openTrace(replaced);
  ASSERT_TRUE(replaced.isOpen());
  replaced.flush();
  const std::vector<std::string> lines = readLines(nameFor(next));
  // The header and the open record. The old file had three lines, so a leftover from it would show
  // up here.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kHeader);
}

TEST_F(HostTraceTest, TraceFilePathJoinsTheTemporaryFolder) {
  // A slash is added between folder and name only where TMPDIR does not already end in one. An
  // unset and an empty TMPDIR both fall back to /tmp.
  EXPECT_EQ(HostTrace::traceFilePath("x.csv"), dir_ + "/x.csv");
  ::setenv("TMPDIR", (dir_ + "/").c_str(), 1);
  EXPECT_EQ(HostTrace::traceFilePath("x.csv"), dir_ + "/x.csv");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(HostTrace::traceFilePath("x.csv"), "/tmp/x.csv");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(HostTrace::traceFilePath("x.csv"), "/tmp/x.csv");

  // A temporary folder that does not exist: no path, and no trace.
  ::setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  EXPECT_EQ(HostTrace::traceFilePath("x.csv"), "");
  HostTrace trace;
  openTrace(trace);
  EXPECT_FALSE(trace.isOpen());
}

// Several writers and one flusher: every line in the file is a whole record, sequences only
// grow, and records written plus records reported dropped account for every sequence number.
TEST_F(HostTraceTest, ManyWritersAndOneFlusher) {
  HostTrace trace;
  openTrace(trace);
  ASSERT_TRUE(trace.isOpen());
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 20000;
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The four values depend on each other: c is 2 * i + w and d is -i. A line that mixes two
    // records would break one of these relations below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i)
        trace.log(HostTraceEvent::kBlockAlignment, w, i, 2.0 * i + w, -i);
      running.fetch_sub(1);
    });
  }
  // The loop may see the last writer finish just after a flush has passed its records, hence one
  // more flush once the count is 0.
  std::thread flusher([&] {
    while (running.load() > 0) trace.flush();
    trace.flush();
  });
  for (std::thread& t : writers) t.join();
  flusher.join();
  trace.close();

  const std::vector<std::string> lines = readLines(trace.filePath());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], kHeader);
  // expectedNext is the sequence the next record line must have. A dropped line moves it on by its
  // count: if 10 is expected and "# dropped,5" comes, the next record must be 15. Gaps, repeats
  // and reordering therefore all fail.
  unsigned long long written = 0, dropped = 0, expectedNext = 0;
  // Starts below the first index, 0, so that a writer's first record passes the strict comparison.
  std::vector<double> lastIndex(kWriters, -1.0);
  for (std::size_t k = 1; k < lines.size(); ++k) {
    unsigned long long count = 0;
    if (std::sscanf(lines[k].c_str(), "# dropped,%llu", &count) == 1) {
      dropped += count;
      expectedNext += count;
      continue;
    }
    const auto line = parseLine(lines[k]);
    ASSERT_TRUE(line) << lines[k];
    ASSERT_EQ(line->sequence, expectedNext) << "line " << k;
    ++expectedNext;
    ++written;
    if (line->event != static_cast<int>(HostTraceEvent::kBlockAlignment)) continue;
    const int w = static_cast<int>(line->a);
    ASSERT_TRUE(w >= 0 && w < kWriters) << lines[k];
    ASSERT_EQ(line->c, 2.0 * line->b + w) << lines[k];
    ASSERT_EQ(line->d, -line->b) << lines[k];
    // Records of one writer may be missing, but those that remain keep the order in which it
    // logged them.
    ASSERT_GT(line->b, lastIndex[static_cast<std::size_t>(w)]) << lines[k];
    lastIndex[static_cast<std::size_t>(w)] = line->b;
  }
  // The open record, every writer's records and the close record.
  EXPECT_EQ(written + dropped, 2ull + kWriters * kPerWriter);
}

}  // namespace
}  // namespace sorvex
