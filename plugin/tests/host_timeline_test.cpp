/*
 * Feeds HostTimeline sequences of blocks and checks the time that advance() returns together with
 * the jump() flag it leaves behind. Both depend on the blocks that came before, so a sequence
 * starts on a fresh timeline and its blocks must run in order. The table covers steady playback,
 * seeks, changed clock ratios, unusable or frozen positions and stopped blocks. A separate test
 * follows requestReset() through stopped and moving blocks and reads ratio() as well.
 */
#include "plugin/host_timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sorvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Block {
  double position;
  int32_t length;
  bool moving;
  double time;  // expected result
  bool jump;    // expected jump
};

struct TimelineCase {
  const char* name;
  std::vector<Block> blocks;
};

// The first moving block of a case expects a jump. Negative, NaN and infinite positions count as
// no position: the time then runs on by the length of the block before, as in 1024 + 512 = 1536. A
// frozen clock does the same, so the block of 256 at 1000.25 still lands on 2024 + 512 = 2536. At
// twice the rate, the step from 512 to 1536 is 1024 over 512, a ratio of 2; it jumps once, and
// later steps with that ratio do not.
const TimelineCase kCases[] = {
    {"regular playback", {{0, 512, true, 0, true}, {512, 512, true, 512, false}, {1024, 512, true, 1024, false}}},
    {"starts where the host is", {{48000, 256, true, 48000, true}, {48256, 256, true, 48256, false}}},
    {"seek forward", {{0, 512, true, 0, true}, {512, 512, true, 512, false}, {5000, 512, true, 5000, true},
                      {5512, 512, true, 5512, false}}},
    {"seek backward (loop)", {{0, 512, true, 0, true}, {512, 512, true, 512, false}, {1024, 512, true, 1024, false},
                              {0, 512, true, 0, true}, {512, 512, true, 512, false}}},
    {"host clock at twice the rate", {{0, 512, true, 0, true}, {512, 512, true, 512, false},
                                      {1536, 512, true, 1536, true}, {2560, 512, true, 2560, false},
                                      {3584, 512, true, 3584, false},
                                      // back to the sample rate: a regular step
                                      {4096, 512, true, 4096, false}}},
    {"ratio beyond 32 is a plain jump", {{0, 100, true, 0, true}, {100, 100, true, 100, false},
                                         {100 + 40 * 100, 100, true, 4100, true},
                                         {4100 + 40 * 100, 100, true, 8100, true}}},
    {"host without position", {{-1, 512, true, 0, true}, {-1, 512, true, 512, false},
                               {-1, 512, true, 1024, false}, {kNaN, 512, true, 1536, false},
                               {kInf, 512, true, 2048, false}}},
    {"position lost for a block", {{0, 512, true, 0, true}, {512, 512, true, 512, false},
                                   {-1, 512, true, 1024, false},
                                   // measured from the last valid position: a step of two blocks
                                   {1536, 512, true, 1536, true}, {2048, 512, true, 2048, false}}},
    {"frozen host clock while playing", {{1000, 512, true, 1000, true}, {1000, 512, true, 1512, false},
                                         {1000, 512, true, 2024, false}, {1000.25, 256, true, 2536, false},
                                         {1000.25, 256, true, 2792, false}}},
    {"changing block lengths", {{0, 512, true, 0, true}, {512, 128, true, 512, false},
                                {640, 1024, true, 640, false}, {1664, 64, true, 1664, false}}},
    {"stopped blocks return the raw position", {{0, 512, true, 0, true}, {512, 512, true, 512, false},
                                                 {700, 512, false, 700, false}, {700, 512, false, 700, false},
                                                 {-1, 512, false, 512, false},
                                                 // moving again: a new stretch at the host position
                                                 {700, 512, true, 700, true}, {1212, 512, true, 1212, false}}},
    {"stopped before any moving block", {{300, 512, false, 300, false}, {kNaN, 512, false, 0, false},
                                         {300, 512, true, 300, true}}},
};

TEST(HostTimeline, FollowsTheHostPosition) {
  for (const TimelineCase& c : kCases) {
    HostTimeline timeline;
    int index = 0;
    for (const Block& b : c.blocks) {
      // advance() has to come before jump(), because the flag describes the block just advanced.
      EXPECT_DOUBLE_EQ(timeline.advance(b.position, b.length, b.moving), b.time) << c.name << ", block " << index;
      EXPECT_EQ(timeline.jump(), b.jump) << c.name << ", block " << index;
      ++index;
    }
  }
}

TEST(HostTimeline, ResetRequestRestartsTheNextMovingBlock) {
  HostTimeline timeline;
  // These two blocks leave 512 as the last moving time, which the stopped block below returns
  // because it has no position of its own.
  timeline.advance(0, 512, true);
  timeline.advance(512, 512, true);
  timeline.requestReset();

  // A stopped block leaves the request for the next moving one.
  EXPECT_DOUBLE_EQ(timeline.advance(-1, 512, false), 512);
  EXPECT_FALSE(timeline.jump());
  timeline.requestReset();
  // Position 1024 follows 512 by exactly one block, so without the pending request this would be a
  // regular step. Two requests were made by now, yet they cause a single restart: the block at
  // 1536 is regular again.
  EXPECT_DOUBLE_EQ(timeline.advance(1024, 512, true), 1024);
  EXPECT_TRUE(timeline.jump());
  EXPECT_DOUBLE_EQ(timeline.advance(1536, 512, true), 1536);
  EXPECT_FALSE(timeline.jump());

  // A reset while the host gives no position restarts at 0; the ratio goes back to 1.
  timeline.advance(1536 + 2 * 512, 512, true);
  // The step was 1024 over a block of 512, hence 2.
  EXPECT_DOUBLE_EQ(timeline.ratio(), 2.0);
  timeline.requestReset();
  EXPECT_DOUBLE_EQ(timeline.advance(kNaN, 512, true), 0);
  EXPECT_TRUE(timeline.jump());
  EXPECT_DOUBLE_EQ(timeline.ratio(), 1.0);
}

}  // namespace
}  // namespace sorvex
