#pragma once
// Types and constants of the plug-in framework shared by its parts.

#include <cstdint>
#include <string>

namespace iplug {

// Samples as the plug-in's ProcessBlock sees them.
using sample = double;

// Where a parameter change came from.
enum EParamSource : int {
  kReset = 0,
  kHost = 1,
  kPresetRecall = 2,
  kUI = 3,
  kDelegate = 4,
  kRecompile = 5,
  kUnknown = 6,
};

// Builds a four-character code such as 'SvxV' from its characters.
constexpr uint32_t fourCharCode(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
         (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}

// The configuration a plug-in hands to the framework at construction.
struct Config {
  int nParams = 0;
  int nPresets = 1;
  std::string channelIOStr = "2-2";  // space-separated "ins-outs" pairs, e.g. "1-1 2-2"
  std::string pluginName;
  std::string productName;
  std::string mfrName;
  int vendorVersion = 0;  // 0xMMMMmmbb
  uint32_t uniqueID = 0;
  uint32_t mfrID = 0;
  int latency = 0;
  int editorWidth = 0;
  int editorHeight = 0;
  int minWidth = 0;
  int minHeight = 0;
  int maxWidth = 0;
  int maxHeight = 0;
};

// The host's transport and position for the current block.
struct ITimeInfo {
  double mTempo = 120.0;
  double mSamplePos = -1.0;  // -1 when the host gave no position
  double mPPQPos = 0.0;
  double mLastBar = 0.0;
  double mCycleStart = 0.0;
  double mCycleEnd = 0.0;
  int mNumerator = 4;
  int mDenominator = 4;
  bool mTransportIsRunning = false;
  bool mTransportLoopEnabled = false;
};

// How often OnIdle runs, in milliseconds.
inline constexpr int kIdleIntervalMs = 20;

}  // namespace iplug
