// The bridge: requests served from the cache, the worker's states, alignment from captured
// blocks, drift, the cached candidates, and the published stem that the chain reads.

#include "demusic/music_removal_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <thread>

#include "demusic/stem_file.h"
#include "demusic/tests/stem_test_signals.h"
#include "demusic/tests/temp_folder.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
constexpr double kFs = 48000.0;

std::shared_ptr<MusicStem> smallStem() {
  auto stem = std::make_shared<MusicStem>();
  stem->sampleRate = 48000;
  stem->frames = 480;
  stem->planeA.assign(960, 0.0f);
  stem->planeB.assign(960, 0.25f);
  return stem;
}

bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool waitForState(const MusicRemovalBridge& bridge, BridgeState state) {
  return waitFor([&] { return bridge.state() == state; });
}

// De-music in use, as the chain says it (a block while the host stands still), and the stem
// the bridge then reads for its request.
const MusicStem* stemInUse(MusicRemovalBridge& bridge) {
  const double still[64] = {};
  bridge.checkDrift(still, still, 64, kFs, 0.0, false);
  waitFor([&] { return bridge.currentStem() != nullptr; });
  return bridge.currentStem();
}

// A cache folder with music files and their stems: plane A is the file's music, seeded per
// file, 4 s at 48 kHz.
class BridgeCache : public ::testing::Test {
 protected:
  std::string musicFile(const std::string& name, uint32_t seed, bool withStem = true) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << name;  // the content only needs a size and a time
    if (withStem) {
      auto stem = test::makeStem(4 * 48000, 48000, seed);
      EXPECT_TRUE(writeStemFile(stemCachePath(path, cache()), 48000, stem->frames,
                                stem->planeA.data(), stem->planeB.data()));
      stems_[path] = stem;
    }
    return path;
  }
  std::string cache() const { return dir_.path() + "/cache"; }
  const MusicStem& stemOf(const std::string& path) { return *stems_.at(path); }

  // Plays blocks of n frames of the stem's plane A times gain to the bridge, the first at host
  // time t0 and stem frame `from`, until done or the blocks run out.
  static bool play(MusicRemovalBridge& bridge, const MusicStem& stem, uint64_t from, double t0,
                   double gain, int blocks, const std::function<bool()>& done, int n = 512) {
    std::vector<double> l(n), r(n);
    for (int b = 0; b < blocks; ++b) {
      for (int i = 0; i < n; ++i) {
        const uint64_t f = (from + static_cast<uint64_t>(b) * n + i) % stem.frames;
        l[i] = gain * stem.planeA[2 * f];
        r[i] = gain * stem.planeA[2 * f + 1];
      }
      bridge.checkDrift(l.data(), r.data(), n, kFs, t0 + b * n / kFs, true);
      // The worker keeps up with playback: a capture is searched before the next block.
      if (!waitFor([&] { return !bridge.capturePending(); })) return false;
      if (done()) return true;
    }
    return done();
  }

  test::TempFolder dir_;
  std::map<std::string, std::shared_ptr<MusicStem>> stems_;
};

TEST(MusicRemovalBridge, StartsIdleWithNothingPublished) {
  MusicRemovalBridge bridge;
  EXPECT_EQ(bridge.state(), kBridgeIdle);
  EXPECT_EQ(bridge.currentStem(), nullptr);
  EXPECT_FALSE(bridge.aligned());
  EXPECT_EQ(bridge.offset(), 0.0);
  EXPECT_EQ(bridge.gain(), 1.0);
  EXPECT_EQ(bridge.alignmentResidual(), 1.0);
  EXPECT_EQ(bridge.currentPath(), "");
}

TEST_F(BridgeCache, RequestIsServedFromTheCacheAndRecordsItsSource) {
  const std::string song = musicFile("song.wav", 3);
  MusicRemovalBridge bridge(cache());
  bridge.requestMusicFile(song);
  EXPECT_EQ(bridge.currentPath(), song);
  ASSERT_TRUE(waitForState(bridge, kBridgeStemLoaded));
  const MusicStem* stem = stemInUse(bridge);
  ASSERT_NE(stem, nullptr);
  EXPECT_EQ(stem->frames, 4u * 48000u);
  EXPECT_EQ(stem->planeB[100], stemOf(song).planeB[100]);
  EXPECT_FALSE(bridge.aligned());
  EXPECT_TRUE(waitFor([&] { return readSourceCompanion(stemCachePath(song, cache())) == song; }));

  // The same file again: the stem is cleared at once and loaded anew from the cache.
  bridge.requestMusicFile(song);
  EXPECT_EQ(bridge.currentStem(), nullptr);
  ASSERT_TRUE(waitForState(bridge, kBridgeStemLoaded));
  EXPECT_NE(stemInUse(bridge), nullptr);
  EXPECT_EQ(bridge.currentPath(), song);
}

TEST_F(BridgeCache, RequestWithoutAStemFailsAndKeepsThePath) {
  const std::string song = musicFile("new.wav", 4, false);
  MusicRemovalBridge bridge(cache());
  bridge.publishAlignment(smallStem(), 1.0, 0.5);
  bridge.requestMusicFile(song);
  EXPECT_EQ(bridge.currentStem(), nullptr);
  EXPECT_FALSE(bridge.aligned());
  ASSERT_TRUE(waitForState(bridge, kBridgeFailed));
  EXPECT_EQ(bridge.currentPath(), song);
  // No temporary file is left beside the stem's name.
  for (const auto& e : fs::directory_iterator(cache())) ADD_FAILURE() << e.path();

  // Restoring an empty path keeps everything; a missing file fails too.
  bridge.setMusicFile("");
  EXPECT_EQ(bridge.currentPath(), song);
  EXPECT_EQ(bridge.state(), kBridgeFailed);
  bridge.setMusicFile(dir_.path() + "/missing.wav");
  ASSERT_TRUE(waitFor([&] { return bridge.currentPath() == dir_.path() + "/missing.wav"; }));
  ASSERT_TRUE(waitForState(bridge, kBridgeFailed));
  bridge.setMusicFile("\xC3(bad.wav");
  ASSERT_TRUE(waitForState(bridge, kBridgeFailed));
}

TEST_F(BridgeCache, PlaybackAlignsAndDriftRealigns) {
  const std::string song = musicFile("song.wav", 5);
  const MusicStem& stem = stemOf(song);
  MusicRemovalBridge bridge(cache());
  bridge.requestMusicFile(song);
  ASSERT_TRUE(waitForState(bridge, kBridgeStemLoaded));

  // Host time 10 s plays stem frame 30000 at half level.
  ASSERT_TRUE(play(bridge, stem, 30000, 10.0, 0.5, 400, [&] { return bridge.aligned(); }));
  EXPECT_EQ(bridge.state(), kBridgeAligned);
  EXPECT_NEAR(bridge.offset(), 10.0 - 30000 / kFs, 1e-6);
  EXPECT_NEAR(bridge.gain(), 0.5, 1e-3);
  EXPECT_LT(bridge.alignmentResidual(), 1e-6);

  // The host keeps time but the music jumps to frame 100000: the drift drops the alignment
  // and the next captures find the new place.
  const double t = 10.0 + 512 * 50 / kFs;
  std::vector<double> l(512), r(512);
  for (int i = 0; i < 512; ++i) {
    l[i] = 0.5 * stem.planeA[2 * (100000 + i)];
    r[i] = 0.5 * stem.planeA[2 * (100000 + i) + 1];
  }
  bridge.checkDrift(l.data(), r.data(), 512, kFs, t, true);
  EXPECT_GT(bridge.driftRatio(), MusicRemovalBridge::kDriftRatio);
  EXPECT_TRUE(bridge.capturePending() || bridge.offset() != 10.0 - 30000 / kFs);
  ASSERT_TRUE(play(bridge, stem, 100000 + 512, t + 512 / kFs, 0.5, 400, [&] {
    return bridge.aligned();
  }));
  EXPECT_NEAR(bridge.offset(), t - 100000 / kFs, 1e-6);
  EXPECT_EQ(bridge.currentPath(), song);
}

TEST_F(BridgeCache, InputThatMatchesNoStemKeepsTheChosenStemAndPath) {
  const std::string song = musicFile("song.wav", 6);
  // Another cached stem, a candidate that the input does not match either.
  const std::string other = musicFile("other.wav", 7);
  writeSourceCompanion(stemCachePath(other, cache()), other);
  auto unrelated = test::makeStem(48000, 48000, 99);
  MusicRemovalBridge bridge(cache());
  bridge.requestMusicFile(song);
  ASSERT_TRUE(waitForState(bridge, kBridgeStemLoaded));
  const MusicStem* chosen = stemInUse(bridge);
  ASSERT_TRUE(play(bridge, *unrelated, 0, 1.0, 1.0, 40,
                   [&] { return bridge.state() == kBridgeNotAligned; }));
  EXPECT_EQ(bridge.currentStem(), chosen);
  EXPECT_EQ(bridge.currentPath(), song);
  EXPECT_GE(bridge.alignmentResidual(), kAlignResidual);

  // The captures go on being matched against the chosen stem: its music aligns.
  ASSERT_TRUE(play(bridge, stemOf(song), 24000, 3.0, 1.0, 40, [&] { return bridge.aligned(); }));
  EXPECT_EQ(bridge.currentStem(), chosen);
  EXPECT_NEAR(bridge.offset(), 3.0 - 24000 / kFs, 1e-6);
}

TEST_F(BridgeCache, UnmatchedCandidatesLeaveAFailedRequestsPathAndState) {
  const std::string cached = musicFile("cached.wav", 11);
  writeSourceCompanion(stemCachePath(cached, cache()), cached);
  const std::string missing = dir_.path() + "/moved away.wav";
  auto unrelated = test::makeStem(48000, 48000, 97);
  MusicRemovalBridge bridge(cache());
  bridge.requestMusicFile(missing);
  ASSERT_TRUE(waitForState(bridge, kBridgeFailed));
  // Without a stem captures come every 128 blocks (three here), each tried on the candidate.
  play(bridge, *unrelated, 0, 1.0, 1.0, 300, [] { return false; });
  EXPECT_FALSE(bridge.capturePending());
  EXPECT_EQ(bridge.state(), kBridgeFailed);
  EXPECT_EQ(bridge.currentStem(), nullptr);
  EXPECT_EQ(bridge.currentPath(), missing);
  EXPECT_GE(bridge.alignmentResidual(), kAlignResidual);
}

TEST_F(BridgeCache, CachedStemsAreCandidatesForUnknownInput) {
  const std::string older = musicFile("older.wav", 8);
  const std::string newer = musicFile("newer.wav", 9);
  // Both stems were separated before: their .source companions name their music files.
  writeSourceCompanion(stemCachePath(older, cache()), older);
  writeSourceCompanion(stemCachePath(newer, cache()), newer);
  MusicRemovalBridge bridge(cache());
  // Until a capture needs them (De-music in use), no cached stem is loaded.
  bridge.requestMusicFile(dir_.path() + "/missing.wav");
  ASSERT_TRUE(waitForState(bridge, kBridgeFailed));
  EXPECT_EQ(bridge.loadedStemCount(), 0u);
  // Without a current stem captures come every 128 blocks; the input is the older music.
  ASSERT_TRUE(play(bridge, stemOf(older), 20000, 5.0, 1.0, 600, [&] { return bridge.aligned(); }));
  EXPECT_EQ(bridge.loadedStemCount(), 2u);
  EXPECT_EQ(bridge.state(), kBridgeAligned);
  EXPECT_EQ(bridge.currentPath(), older);
  ASSERT_NE(bridge.currentStem(), nullptr);
  EXPECT_EQ(bridge.currentStem()->planeA[7], stemOf(older).planeA[7]);
  EXPECT_NEAR(bridge.offset(), 5.0 - 20000 / kFs, 1e-6);
}

TEST_F(BridgeCache, AServedRequestReadsItsStemOnlyOnceDeMusicIsInUse) {
  const std::string song = musicFile("song.wav", 15);
  const std::string other = musicFile("other.wav", 16);
  writeSourceCompanion(stemCachePath(other, cache()), other);
  MusicRemovalBridge bridge(cache());
  bridge.requestMusicFile(song);
  ASSERT_TRUE(waitForState(bridge, kBridgeStemLoaded));
  // Served, and the path is the one a saved state holds, but no stem is read while De-music
  // stays unused, however long the worker runs.
  EXPECT_EQ(bridge.currentPath(), song);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(bridge.loadedStemCount(), 0u);
  EXPECT_EQ(bridge.currentStem(), nullptr);
  EXPECT_EQ(bridge.state(), kBridgeStemLoaded);

  // In use: the request's stem alone is read and becomes current, then its music aligns.
  const MusicStem* stem = stemInUse(bridge);
  ASSERT_NE(stem, nullptr);
  EXPECT_EQ(stem->planeA[9], stemOf(song).planeA[9]);
  EXPECT_EQ(bridge.loadedStemCount(), 1u);
  ASSERT_TRUE(play(bridge, stemOf(song), 12000, 2.0, 1.0, 40, [&] { return bridge.aligned(); }));
  EXPECT_EQ(bridge.currentStem(), stem);
  EXPECT_EQ(bridge.loadedStemCount(), 1u);

  // A found stem that no longer reads when De-music needs it fails the request; the path stays.
  const std::string broken = musicFile("broken.wav", 17, false);
  std::vector<float> nan(2 * 4 * 48000, std::nanf(""));
  ASSERT_TRUE(writeStemFile(stemCachePath(broken, cache()), 48000, 4 * 48000, nan.data(),
                            nan.data()));
  bridge.requestMusicFile(broken);
  ASSERT_TRUE(waitForState(bridge, kBridgeFailed));
  EXPECT_EQ(bridge.currentStem(), nullptr);
  EXPECT_EQ(bridge.currentPath(), broken);
  EXPECT_NE(bridge.failureReason().find("could not be read"), std::string::npos);
}

TEST_F(BridgeCache, CaptureTakenBeforeTheRequestedStemLoadedIsDropped) {
  const std::string song = musicFile("song.wav", 10);
  auto otherMusic = test::makeStem(48000, 48000, 98);
  MusicRemovalBridge bridge(cache());
  // A capture with no stem, still pending when the request is served.
  std::vector<double> l(512), r(512);
  for (int i = 0; i < 512; ++i) l[i] = r[i] = otherMusic->planeA[2 * i];
  bridge.checkDrift(l.data(), r.data(), 512, kFs, 0.0, true);
  ASSERT_TRUE(bridge.capturePending());
  bridge.requestMusicFile(song);
  ASSERT_TRUE(waitFor([&] { return !bridge.capturePending(); }));
  EXPECT_EQ(bridge.state(), kBridgeStemLoaded);
  EXPECT_NE(bridge.currentStem(), nullptr);
  EXPECT_EQ(bridge.currentPath(), song);
}

// A FIFO, a socket or a device in the cache: each is refused without being waited on.
TEST_F(BridgeCache, EntriesThatAreNotFilesNeverBlockTheWorker) {
  const std::string song = musicFile("song.wav", 12, false);
  const std::string cached = musicFile("cached.wav", 15);
  const std::string stemPath = stemCachePath(song, cache());
  const std::string cachedStem = stemCachePath(cached, cache());
  // At the requested stem's name and its companions, and as entries of the listing.
  ASSERT_EQ(mkfifo(stemPath.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((stemPath + ".log").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((cachedStem + ".source").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((cache() + "/1.svdm").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", cache() + "/2.svdm");
  fs::create_symlink("/dev/zero", cache() + "/3.svdm.source");
  {
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = cache() + "/4.svdm";
    ASSERT_LT(name.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, name.c_str(), name.size());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(s);
  }
  // A music file that is itself a FIFO has no stem.
  const std::string pipe = dir_.path() + "/pipe.wav";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(stemCachePath(pipe, cache()), "");

  // A launcher that only exits: the request is separated, which needs the stem's own name.
  const std::string install = dir_.path() + "/install";
  fs::create_directories(install + "/DeMusic");
  {
    std::ofstream script(install + "/DeMusic/SorvexDeMusic");
    script << "#!/bin/sh\nexit 3\n";
  }
  fs::permissions(install + "/DeMusic/SorvexDeMusic", fs::perms::owner_all);
  auto bridge = std::make_unique<MusicRemovalBridge>(cache(), install);
  bridge->requestMusicFile(song);
  ASSERT_TRUE(waitForState(*bridge, kBridgeFailed));
  // The log was made anew as a file; the launcher said nothing, so its code is the reason.
  EXPECT_TRUE(fs::is_regular_file(stemPath + ".log"));
  EXPECT_EQ(bridge->failureReason(), "the separator ended with exit code 3");
  EXPECT_TRUE(play(*bridge, stemOf(cached), 9000, 1.0, 1.0, 300, [&] { return bridge->aligned(); }));
  EXPECT_EQ(bridge->currentPath(), "");
  const auto start = std::chrono::steady_clock::now();
  bridge.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(MusicRemovalBridge, CapturesNeedMovingNonSilentBlocksOfSixteenFrames) {
  MusicRemovalBridge bridge;  // no worker: captures stay pending
  std::vector<double> tone(512), silence(512, 0.0);
  for (int i = 0; i < 512; ++i) tone[i] = 0.1 * std::sin(0.05 * i);
  struct Case {
    const char* name;
    const std::vector<double>& input;
    int n;
    bool moving;
    bool captures;
  };
  const Case cases[] = {
      {"stopped", tone, 512, false, false},
      {"15 frames", tone, 15, true, false},
      {"silence", silence, 512, true, false},
      {"16 frames", tone, 16, true, true},
  };
  for (const Case& c : cases) {
    bridge.checkDrift(c.input.data(), c.input.data(), c.n, kFs, 1.0, c.moving);
    EXPECT_EQ(bridge.capturePending(), c.captures) << c.name;
  }
}

TEST(MusicRemovalBridge, AlignedStemPastItsEndNeitherDriftsNorCaptures) {
  auto stem = test::makeStem(4800, 48000, 13);
  MusicRemovalBridge bridge;
  bridge.publishAlignment(stem, 0.0, 1.0);
  std::vector<double> noise(512);
  for (int i = 0; i < 512; ++i) noise[i] = 0.3 * std::sin(1.7 * i * i);
  // Host time 0.09 s is stem frame 4320: 480 frames left, more than 15 points inside: drifts.
  bridge.checkDrift(noise.data(), noise.data(), 512, kFs, 0.09, true);
  EXPECT_FALSE(bridge.aligned());
  EXPECT_TRUE(bridge.capturePending());

  MusicRemovalBridge late;
  late.publishAlignment(stem, 0.0, 1.0);
  // Host time 4790 frames in: 10 points inside the stem.
  late.checkDrift(noise.data(), noise.data(), 512, kFs, 4790 / kFs, true);
  EXPECT_TRUE(late.aligned());
  EXPECT_EQ(late.state(), kBridgeAligned);
  EXPECT_FALSE(late.capturePending());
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

TEST(MusicRemovalBridge, StemOffsetGainAndAlignmentAreReadAsOneRecord) {
  // Two publications alternate: stem one at offset 1 with gain 0.5, stem two at offset 2 with
  // gain 0.25. Every read, on the audio thread's way and the other, meets one of them whole.
  MusicRemovalBridge bridge;
  auto one = smallStem();
  auto two = smallStem();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      if (i % 2) {
        bridge.publishAlignment(one, 1.0, 0.5);
      } else {
        bridge.publishAlignment(two, 2.0, 0.25);
      }
    }
    done = true;
  });
  int mixed = 0;
  int reads = 0;
  while (!done.load() || reads < 1000) {
    const PublishedStem v = (reads % 2) ? bridge.audioView() : bridge.view();
    ++reads;
    if (v.stem == nullptr) continue;
    const bool isOne = v.stem == one.get() && v.offset == 1.0 && v.gain == 0.5;
    const bool isTwo = v.stem == two.get() && v.offset == 2.0 && v.gain == 0.25;
    if (!(isOne || isTwo) || !v.aligned) ++mixed;
  }
  writer.join();
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  // Drift drops the alignment of the record it read and nothing else.
  bridge.dropAlignment();
  EXPECT_FALSE(bridge.audioView().aligned);
  EXPECT_EQ(bridge.audioView().stem, one.get());
  bridge.publishAlignment(two, 3.0, 1.0);
  EXPECT_TRUE(bridge.audioView().aligned);
}

TEST_F(BridgeCache, StopEndsTheWorkerDuringASearch) {
  const std::string song = musicFile("song.wav", 14);
  auto bridge = std::make_unique<MusicRemovalBridge>(cache());
  bridge->ensureWorker();
  bridge->ensureWorker();
  bridge->requestMusicFile(song);
  ASSERT_TRUE(waitForState(*bridge, kBridgeStemLoaded));
  std::vector<double> l(512);
  for (int i = 0; i < 512; ++i) l[i] = std::sin(1.3 * i * i);
  bridge->checkDrift(l.data(), l.data(), 512, kFs, 0.0, true);
  const auto start = std::chrono::steady_clock::now();
  bridge->stop();
  bridge->stop();
  bridge.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace sorvex
