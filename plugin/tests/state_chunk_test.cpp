// The state chunk: the 77 values and the music path, the older 76-value form, and every
// malformed length, on an instance made in this process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "demusic/stem_cache.h"
#include "demusic/stem_file.h"
#include "params/param_table.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {
namespace {

// The bridge's cache lives in a folder of this test, set before any thread starts.
const bool kDataHomeSet = [] {
  static std::string dir = (std::filesystem::temp_directory_path() /
                            ("sorvex-state-test-" + std::to_string(getpid()))).string();
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  return true;
}();

struct Instance {
  Instance() : plugin(makePluginInstance()) {}
  ~Instance() { static_cast<Steinberg::Vst::IAudioProcessor*>(plugin)->release(); }
  SorvexIntegratedPOC* operator->() const { return plugin; }
  SorvexIntegratedPOC* plugin;
};

// A chunk of values v(i) = the parameter's minimum plus i/1000 of its range, then the tail.
iplug::IByteChunk chunkOf(int values, const std::string& tail) {
  iplug::IByteChunk chunk;
  for (int i = 0; i < values; ++i) {
    const double v = kParamTable[i].minimum + (kParamTable[i].maximum - kParamTable[i].minimum) * i / 1000.0;
    chunk.Put(&v);
  }
  chunk.PutBytes(tail.data(), static_cast<int>(tail.size()));
  return chunk;
}

std::string lengthField(int32_t length) {
  return std::string(reinterpret_cast<const char*>(&length), 4);
}

TEST(StateChunk, CarriesTheValuesAndTheBridgesPath) {
  ASSERT_TRUE(kDataHomeSet);
  Instance a;
  iplug::IByteChunk empty;
  ASSERT_TRUE(a->SerializeState(empty));
  ASSERT_EQ(empty.Size(), 616 + 4);
  int32_t length = -1;
  empty.Get(&length, 616);
  EXPECT_EQ(length, 0);

  a->GetParam(0)->Set(37.0);
  a->GetParam(kDemusicParam)->Set(80.0);
  a->chain().bridge().requestMusicFile("/music/a song.wav");
  iplug::IByteChunk saved;
  ASSERT_TRUE(a->SerializeState(saved));
  ASSERT_EQ(saved.Size(), 620 + 17);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(saved.GetData()) + 620, 17), "/music/a song.wav");

  Instance b;
  EXPECT_EQ(b->UnserializeState(saved, 0), saved.Size());
  EXPECT_EQ(b->GetParam(0)->Value(), 37.0);
  EXPECT_EQ(b->GetParam(kDemusicParam)->Value(), 80.0);
  EXPECT_EQ(b->chain().bridge().currentPath(), "/music/a song.wav");
}

TEST(StateChunk, ReadsEveryFormAndLength) {
  struct Case {
    const char* name;
    iplug::IByteChunk chunk;
    int returns;
    const char* path;  // the bridge's path afterwards ("keep" = unchanged)
    int valuesRead;    // parameters taken from the chunk
  };
  const Case cases[] = {
      {"older form", chunkOf(76, ""), 608, "keep", 76},
      {"older form with the bypass word", chunkOf(76, std::string("\1\0\0\0", 4)), 608, "keep", 76},
      {"values only", chunkOf(77, ""), 616, "keep", 77},
      {"values and two bytes", chunkOf(77, "ab"), 616, "keep", 77},
      {"cut inside the values", chunkOf(40, "abc"), -1, "keep", 40},
      {"empty path", chunkOf(77, lengthField(0)), 620, "keep", 77},
      {"path", chunkOf(77, lengthField(8) + "/m/b.wav" + "BYPS"), 628, "/m/b.wav", 77},
      {"zero byte inside", chunkOf(77, lengthField(12) + std::string("/m/c\0tail.wa", 12)), 632,
       "/m/c", 77},
      {"negative length", chunkOf(77, lengthField(-2) + "/m/d.wav"), 620, "keep", 77},
      {"very negative length", chunkOf(77, lengthField(-1000000)), 620, "keep", 77},
      {"length past the end", chunkOf(77, lengthField(20) + "/m/e.wav"), 628, "keep", 77},
      {"largest length", chunkOf(77, lengthField(0x7FFFFFFF) + "/m/f.wav"), 628, "keep", 77},
  };
  for (const Case& c : cases) {
    Instance p;
    p->chain().bridge().requestMusicFile("keep");
    // A request made while the worker serves another is refused; wait until "keep" has
    // failed (there is no such file) so that the chunk's own request is taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p->chain().bridge().state() != kBridgeFailed && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(p->chain().bridge().state(), kBridgeFailed) << c.name;
    p->GetParam(kDemusicParam)->Set(55.0);
    EXPECT_EQ(p->UnserializeState(c.chunk, 0), c.returns) << c.name;
    // A request sets the bridge's path at once.
    EXPECT_EQ(p->chain().bridge().currentPath(), c.path) << c.name;
    for (int i = 0; i < kParamCount; ++i) {
      const double v = kParamTable[i].minimum + (kParamTable[i].maximum - kParamTable[i].minimum) * i / 1000.0;
      iplug::IParam* param = p->GetParam(i);
      if (i < c.valuesRead) {
        EXPECT_EQ(param->Value(), param->Constrain(v)) << c.name << " " << i;
      } else if (c.valuesRead == 76 && i == kDemusicParam) {
        EXPECT_EQ(param->Value(), 0.0) << c.name;
      }
    }
    if (c.valuesRead == 40) {
      EXPECT_EQ(p->GetParam(kDemusicParam)->Value(), 55.0);
    }
  }
}

TEST(StateChunk, AnUnmatchedCaptureKeepsTheChosenMusicPath) {
  ASSERT_TRUE(kDataHomeSet);
  // A music file with its stem in the instance's cache: a tone, 1 s at 48 kHz.
  const std::string music = std::string(getenv("XDG_DATA_HOME")) + "/chosen song.wav";
  std::filesystem::create_directories(getenv("XDG_DATA_HOME"));
  { std::ofstream(music) << "music"; }
  std::vector<float> plane(2 * 48000);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = 0.3f * std::sin(0.01f * (i / 2));
  ASSERT_TRUE(writeStemFile(stemCachePath(music, stemCacheFolder()), 48000, 48000, plane.data(),
                            plane.data()));
  Instance a;
  MusicRemovalBridge& bridge = a->chain().bridge();
  bridge.requestMusicFile(music);
  const auto until = [&](BridgeState state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (bridge.state() != state && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bridge.state() == state;
  };
  ASSERT_TRUE(until(kBridgeStemLoaded));
  // De-music in use (a block while the host stands still): the stem is read.
  std::vector<double> noise(512);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = 0.2 * std::sin(1.7 * i * i);
  bridge.checkDrift(noise.data(), noise.data(), 512, 48000.0, 2.0, false);
  for (int i = 0; i < 30000 && bridge.currentStem() == nullptr; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(bridge.currentStem(), nullptr);
  // The host plays something else (noise): the capture matches no stem.
  bridge.checkDrift(noise.data(), noise.data(), 512, 48000.0, 2.0, true);
  ASSERT_TRUE(until(kBridgeNotAligned));

  iplug::IByteChunk saved;
  ASSERT_TRUE(a->SerializeState(saved));
  int32_t length = -1;
  saved.Get(&length, 616);
  ASSERT_EQ(length, static_cast<int32_t>(music.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(saved.GetData()) + 620, length), music);
  Instance b;
  EXPECT_EQ(b->UnserializeState(saved, 0), saved.Size());
  EXPECT_EQ(b->chain().bridge().currentPath(), music);
}

}  // namespace
}  // namespace sorvex
