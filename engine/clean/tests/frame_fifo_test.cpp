/*
 * Checks the frame queue on a single thread for capacity, order, discard and reset, then between a
 * producer and a consumer thread. Frames carry their sequence number in the payload as well as in
 * the sequence field, so a lost, reordered or mixed-up frame shows as a mismatch.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "engine/clean/clean_frame.h"

namespace {

using port_clean_full::CleanFrame;
using port_clean_full::FrameFifo;

// Marks the first left and the last right sample, the two ends of the audio data.
CleanFrame frameOf(uint64_t seq) {
  CleanFrame f;
  f.sequence = seq;
  f.gain = 0.5f;
  f.left[0] = static_cast<float>(seq);
  f.right[port_clean_full::kMaxFrameLength - 1] = -static_cast<float>(seq);
  return f;
}

TEST(FrameFifoTest, HoldsThirtyOneFramesInOrderAndWraps) {
  auto fifo = std::make_unique<FrameFifo>();
  auto out = std::make_unique<CleanFrame>();
  uint64_t seq = 0;
  EXPECT_TRUE(fifo->empty());
  EXPECT_FALSE(fifo->pop(*out));
  EXPECT_FALSE(fifo->peekSequence(seq));

  // Each round uses 32 numbers, 31 to fill the queue and one for the push at its end, so the
  // rounds start at 100, 132 and 164.
  uint64_t next = 100;
  for (int round = 0; round < 3; ++round) {  // the indices wrap around the 32 slots
    for (int i = 0; i < 31; ++i) ASSERT_TRUE(fifo->push(frameOf(next + i)));
    EXPECT_FALSE(fifo->push(frameOf(999)));  // full: dropped
    // The refused frame 999 must not have displaced the oldest one.
    ASSERT_TRUE(fifo->peekSequence(seq));
    EXPECT_EQ(seq, next);
    for (int i = 0; i < 31; ++i) {
      ASSERT_TRUE(fifo->pop(*out));
      EXPECT_EQ(out->sequence, next + i);
      EXPECT_EQ(out->left[0], static_cast<float>(next + i));
      EXPECT_EQ(out->gain, 0.5f);
    }
    EXPECT_TRUE(fifo->empty());
    next += 31;
    ASSERT_TRUE(fifo->push(frameOf(next++)));  // shift the start by one slot each round
    ASSERT_TRUE(fifo->pop(*out));
  }
  ASSERT_TRUE(fifo->push(frameOf(1)));
  ASSERT_TRUE(fifo->push(frameOf(2)));
  // Drops frame 1 without handing it out. Frame 2 stays queued, so the reset below has something
  // to remove.
  EXPECT_TRUE(fifo->discard());
  ASSERT_TRUE(fifo->peekSequence(seq));
  EXPECT_EQ(seq, 2u);
  fifo->reset();
  EXPECT_FALSE(fifo->discard());
  EXPECT_TRUE(fifo->empty());

  // Starts from non-default values, so the checks prove that reset writes them; gain returns to 1,
  // not 0.
  CleanFrame reset = frameOf(7);
  reset.processed = 1;
  reset.reset();
  EXPECT_EQ(reset.sequence, 0u);
  EXPECT_EQ(reset.processed, 0);
  EXPECT_EQ(reset.gain, 1.0f);
  EXPECT_EQ(reset.left[0], 0.0f);
}

// One producer and one consumer on their own threads: every frame arrives whole and in order.
TEST(FrameFifoTest, ProducerAndConsumerThreads) {
  auto fifo = std::make_unique<FrameFifo>();
  // Far more than the 31 frames that fit, so the producer cannot finish unless the consumer keeps
  // up. Floats hold integers of this size exactly, which allows the equality checks.
  constexpr uint64_t kFrames = 3000;
  std::thread producer([&] {
    auto f = std::make_unique<CleanFrame>();
    for (uint64_t s = 0; s < kFrames; ++s) {
      // The same object is refilled after each push, so push must have copied it before returning.
      f->sequence = s;
      f->left[0] = static_cast<float>(s);
      f->right[port_clean_full::kMaxFrameLength - 1] = -static_cast<float>(s);
      while (!fifo->push(*f)) std::this_thread::yield();
    }
  });
  auto out = std::make_unique<CleanFrame>();
  uint64_t expected = 0;
  while (expected < kFrames) {
    if (!fifo->pop(*out)) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(out->sequence, expected);
    ASSERT_EQ(out->left[0], static_cast<float>(expected));
    ASSERT_EQ(out->right[port_clean_full::kMaxFrameLength - 1], -static_cast<float>(expected));
    ++expected;
  }
  producer.join();
  EXPECT_TRUE(fifo->empty());
}

}  // namespace
