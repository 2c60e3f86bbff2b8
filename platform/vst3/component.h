/*
 * Lays out the processor-side vocabulary of VST3: fixed-width aliases, bus and speaker constants,
 * two plain records and the component interface. A host counts the buses, reads each into a
 * BusInfo, activates the ones it wants and then the component, and moves saved state through an
 * IBStream. Host and plug-in are compiled apart, so field order, sizes and the order of virtual
 * methods are a binary contract.
 */
#pragma once
// The component (processor side) of a plug-in: buses, activation and state.

#include "platform/vst3/factory.h"
#include "platform/vst3/stream.h"

namespace Steinberg::Vst {

using MediaType = int32;
using BusDirection = int32;
using BusType = int32;
using IoMode = int32;
using ParamID = uint32;
using ParamValue = double;
using TSamples = int64;
using TQuarterNotes = double;
using SampleRate = double;
using Sample32 = float;
using Sample64 = double;
using SpeakerArrangement = uint64;
using Speaker = uint64;
using UnitID = int32;
using KnobMode = int32;

// The top of the 32-bit range marks "no parameter", so a real parameter must not use it as its id.
inline constexpr ParamID kNoParamId = 0xFFFFFFFF;

enum MediaTypes : int32 { kAudio = 0, kEvent = 1, kNumMediaTypes = 2 };
enum BusDirections : int32 { kInput = 0, kOutput = 1 };
enum BusTypes : int32 { kMain = 0, kAux = 1 };
enum IoModes : int32 { kSimple = 0, kAdvanced = 1, kOfflineProcessing = 2 };

namespace SpeakerArr {
inline constexpr SpeakerArrangement kEmpty = 0;
inline constexpr SpeakerArrangement kMono = 1ull << 19;  // the mono speaker bit, not the centre
inline constexpr SpeakerArrangement kStereo = 0x3;      // left | right
// Each speaker is one bit, so the channel count is the number of set bits: kStereo (0x3) gives 2,
// kMono 1 and kEmpty 0.
inline int32 getChannelCount(SpeakerArrangement arr) { return __builtin_popcountll(arr); }
}  // namespace SpeakerArr

// Category and class flags of the factory's class information.
inline constexpr const char* kVstAudioEffectClass = "Audio Module Class";
inline constexpr const char* kVstComponentControllerClass = "Component Controller Class";
enum ComponentFlags : uint32 { kDistributable = 1, kSimpleModeSupported = 2 };

struct BusInfo {
  enum BusFlags : uint32 { kDefaultActive = 1, kIsControlVoltage = 2 };
  MediaType mediaType;
  BusDirection direction;
  int32 channelCount;
  String128 name;
  BusType busType;
  uint32 flags;
};
// Three 4-byte fields, 128 two-byte characters and two more 4-byte fields: 12 + 256 + 8 = 276,
// without padding.
static_assert(sizeof(BusInfo) == 276);

struct RoutingInfo {
  MediaType mediaType;
  int32 busIndex;
  int32 channel;
};
static_assert(sizeof(RoutingInfo) == 12);

// These slots follow the ones inherited from IPluginBase, and callers reach them by position.
// Inserting, removing or reordering a method would send existing hosts to the wrong function.
class IComponent : public IPluginBase {
 public:
  virtual tresult getControllerClassId(TUID classId) = 0;
  virtual tresult setIoMode(IoMode mode) = 0;
  virtual int32 getBusCount(MediaType type, BusDirection dir) = 0;
  virtual tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) = 0;
  virtual tresult getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) = 0;
  virtual tresult activateBus(MediaType type, BusDirection dir, int32 index, TBool state) = 0;
  virtual tresult setActive(TBool state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
  SORVEX_VST3_IID(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
};

}  // namespace Steinberg::Vst
