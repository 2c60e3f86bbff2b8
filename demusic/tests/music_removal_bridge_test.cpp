// The bridge's requests, its worker and the published stem that the chain reads.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "demusic/music_removal_bridge.h"

namespace sorvex {
namespace {

std::shared_ptr<MusicStem> smallStem() {
  auto stem = std::make_shared<MusicStem>();
  stem->sampleRate = 48000;
  stem->frames = 480;
  stem->planeA.assign(960, 0.0f);
  stem->planeB.assign(960, 0.25f);
  return stem;
}

bool waitForState(const MusicRemovalBridge& bridge, BridgeState state) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (bridge.state() == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(MusicRemovalBridge, StartsIdleWithNothingPublished) {
  MusicRemovalBridge bridge;
  EXPECT_EQ(bridge.state(), kBridgeIdle);
  EXPECT_EQ(bridge.currentStem(), nullptr);
  EXPECT_FALSE(bridge.aligned());
  EXPECT_EQ(bridge.offset(), 0.0);
  EXPECT_EQ(bridge.gain(), 1.0);
  EXPECT_EQ(bridge.currentPath(), "");
}

TEST(MusicRemovalBridge, RequestClearsTheStemAndEndsFailedWithoutAStemSource) {
  MusicRemovalBridge bridge;
  bridge.publishAlignment(smallStem(), 1.0, 0.5);
  bridge.requestMusicFile("/music/song.wav");
  EXPECT_EQ(bridge.currentPath(), "/music/song.wav");
  EXPECT_EQ(bridge.currentStem(), nullptr);
  EXPECT_FALSE(bridge.aligned());
  EXPECT_TRUE(waitForState(bridge, kBridgeFailed));
  EXPECT_EQ(bridge.currentPath(), "/music/song.wav");
}

TEST(MusicRemovalBridge, RestoringAnEmptyPathKeepsTheCurrentOne) {
  MusicRemovalBridge bridge;
  bridge.setMusicFile("/music/a.flac");
  EXPECT_TRUE(waitForState(bridge, kBridgeFailed));
  bridge.setMusicFile("");
  EXPECT_EQ(bridge.currentPath(), "/music/a.flac");
  EXPECT_EQ(bridge.state(), kBridgeFailed);
}

TEST(MusicRemovalBridge, PublishedAlignmentIsReadableAndDriftDropsIt) {
  MusicRemovalBridge bridge;
  auto stem = smallStem();
  bridge.publishAlignment(stem, 2.5, 0.75);
  EXPECT_EQ(bridge.currentStem(), stem.get());
  EXPECT_TRUE(bridge.aligned());
  EXPECT_EQ(bridge.offset(), 2.5);
  EXPECT_EQ(bridge.gain(), 0.75);
  EXPECT_EQ(bridge.state(), kBridgeAligned);

  stem.reset();  // the bridge keeps its own reference
  EXPECT_EQ(bridge.currentStem()->planeB[5], 0.25f);

  bridge.dropAlignment();
  EXPECT_NE(bridge.currentStem(), nullptr);
  EXPECT_FALSE(bridge.aligned());
  EXPECT_EQ(bridge.state(), kBridgeStemLoaded);
}

TEST(MusicRemovalBridge, StopJoinsTheWorkerAndIsSafeTwice) {
  auto bridge = std::make_unique<MusicRemovalBridge>();
  bridge->ensureWorker();
  bridge->ensureWorker();
  bridge->requestMusicFile("/music/b.wav");
  const auto start = std::chrono::steady_clock::now();
  bridge->stop();
  bridge->stop();
  bridge.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace sorvex
