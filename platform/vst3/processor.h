/*
 * Mirrors the audio-processing part of the VST3 binary interface, so field order, padding, method
 * order and interface IDs are all fixed by what hosts expect. A host describes the setup through
 * setupProcessing(), then passes a ProcessData to process() for each block, with pointers to
 * buffers, parameter queues, events and the transport context. The static assertions stop the
 * build if a layout drifts.
 */
#pragma once
// The audio processor: setup, the per-block process data, buffers, the host's time information and
// the parameter changes that arrive with each block.

#include <cstddef>

#include "platform/vst3/component.h"

namespace Steinberg::Vst {

enum ProcessModes : int32 { kRealtime = 0, kPrefetch = 1, kOffline = 2 };
// Tells which member of the AudioBusBuffers union is in use: kSample32 means channelBuffers32,
// kSample64 means channelBuffers64.
enum SymbolicSampleSizes : int32 { kSample32 = 0, kSample64 = 1 };
inline constexpr uint32 kNoTail = 0;
inline constexpr uint32 kInfiniteTail = 0xFFFFFFFF;

struct ProcessSetup {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 maxSamplesPerBlock;
  SampleRate sampleRate;
};
// Three int32 fields take 12 bytes, 4 bytes of padding align the double at 16, and it ends at 24.
static_assert(sizeof(ProcessSetup) == 24);

struct AudioBusBuffers {
  int32 numChannels;
  // One bit per channel, bit 0 for the first: 0b11 marks both channels of a stereo bus as silent.
  uint64 silenceFlags;
  union {
    Sample32** channelBuffers32;
    Sample64** channelBuffers64;
  };
};
static_assert(sizeof(AudioBusBuffers) == 24);

struct Chord {
  uint8 keyNote;
  uint8 rootNote;
  int16 chordMask;
};

struct FrameRate {
  // The flags modify the nominal rate: 30 with kPullDownRate means 30 * 1000 / 1001, about 29.97
  // frames per second.
  enum FrameRateFlags : uint32 { kPullDownRate = 1, kDropRate = 2 };
  uint32 framesPerSecond;
  uint32 flags;
};

struct ProcessContext {
  // Bits 1 to 3 are transport states; the bits from 8 up say which fields below hold usable
  // values. A state of 0x402 is kPlaying plus kTempoValid: tempo may be read, but the bar position
  // may not.
  enum StatesAndFlags : uint32 {
    kPlaying = 1 << 1,
    kCycleActive = 1 << 2,
    kRecording = 1 << 3,
    kSystemTimeValid = 1 << 8,
    kProjectTimeMusicValid = 1 << 9,
    kTempoValid = 1 << 10,
    kBarPositionValid = 1 << 11,
    kCycleValid = 1 << 12,
    kTimeSigValid = 1 << 13,
    kSmpteValid = 1 << 14,
    kClockValid = 1 << 15,
    kContTimeValid = 1 << 17,
    kChordValid = 1 << 18,
  };
  uint32 state;
  double sampleRate;
  TSamples projectTimeSamples;
  int64 systemTime;
  TSamples continousTimeSamples;
  TQuarterNotes projectTimeMusic;
  TQuarterNotes barPositionMusic;
  TQuarterNotes cycleStartMusic;
  TQuarterNotes cycleEndMusic;
  double tempo;
  int32 timeSigNumerator;
  int32 timeSigDenominator;
  Chord chord;
  int32 smpteOffsetSubframes;
  FrameRate frameRate;
  int32 samplesToNextClock;
};
static_assert(sizeof(ProcessContext) == 112);
// Checks the middle of the struct as well as its size, since two swapped or resized fields could
// leave the total at 112. The last int32 ends at 108 and 4 bytes of padding follow.
static_assert(offsetof(ProcessContext, chord) == 88);
static_assert(offsetof(ProcessContext, samplesToNextClock) == 104);

// The points of one parameter within one block. Offsets count samples from the start of the block,
// and values are normalized to 0..1.
class IParamValueQueue : public FUnknown {
 public:
  virtual ParamID getParameterId() = 0;
  virtual int32 getPointCount() = 0;
  virtual tresult getPoint(int32 index, int32& sampleOffset, ParamValue& value) = 0;
  virtual tresult addPoint(int32 sampleOffset, ParamValue value, int32& index) = 0;
  SORVEX_VST3_IID(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
};

class IParameterChanges : public FUnknown {
 public:
  virtual int32 getParameterCount() = 0;
  // The index is a position in this block's list, from 0 to getParameterCount() - 1, not a
  // parameter ID; the ID comes from the queue itself.
  virtual IParamValueQueue* getParameterData(int32 index) = 0;
  virtual IParamValueQueue* addParameterData(const ParamID& id, int32& index) = 0;
  SORVEX_VST3_IID(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
};

struct Event;  // note events; an effect without event buses never reads them

class IEventList : public FUnknown {
 public:
  virtual int32 getEventCount() = 0;
  virtual tresult getEvent(int32 index, Event& e) = 0;
  virtual tresult addEvent(Event& e) = 0;
  SORVEX_VST3_IID(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
};

// Valid for the duration of one process() call. The parameter, event and context pointers may be
// null, and numSamples may be 0 when a host merely flushes parameter changes, so test them before
// use.
struct ProcessData {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 numSamples;
  int32 numInputs;
  int32 numOutputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  ProcessContext* processContext;
};
static_assert(sizeof(ProcessData) == 80);
// Five int32 fields end at 20, so the first pointer sits at 24 after padding; seven pointers of 8
// bytes then reach 80.
static_assert(offsetof(ProcessData, inputs) == 24);
static_assert(offsetof(ProcessData, processContext) == 72);

// Calls go through the virtual table by position, so reordering, inserting or removing a method
// would make hosts call the wrong one.
class IAudioProcessor : public FUnknown {
 public:
  virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32 numIns,
                                     SpeakerArrangement* outputs, int32 numOuts) = 0;
  virtual tresult getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) = 0;
  virtual tresult canProcessSampleSize(int32 symbolicSampleSize) = 0;
  virtual uint32 getLatencySamples() = 0;
  virtual tresult setupProcessing(ProcessSetup& setup) = 0;
  virtual tresult setProcessing(TBool state) = 0;
  virtual tresult process(ProcessData& data) = 0;
  virtual uint32 getTailSamples() = 0;
  SORVEX_VST3_IID(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
};

class IProcessContextRequirements : public FUnknown {
 public:
  // These bits are numbered differently from ProcessContext::StatesAndFlags and must not be mixed
  // with them: 1 << 10 is kNeedTransportState here but kTempoValid there. Tempo plus transport
  // state is 0x440.
  enum Flags : uint32 {
    kNeedSystemTime = 1 << 0,
    kNeedContinousTimeSamples = 1 << 1,
    kNeedProjectTimeMusic = 1 << 2,
    kNeedBarPositionMusic = 1 << 3,
    kNeedCycleMusic = 1 << 4,
    kNeedSamplesToNextClock = 1 << 5,
    kNeedTempo = 1 << 6,
    kNeedTimeSignature = 1 << 7,
    kNeedChord = 1 << 8,
    kNeedFrameRate = 1 << 9,
    kNeedTransportState = 1 << 10,
  };
  virtual uint32 getProcessContextRequirements() = 0;
  SORVEX_VST3_IID(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
};

// Here information flows from host to plug-in: the host reports the latency for one bus, chosen by
// direction and index.
class IAudioPresentationLatency : public FUnknown {
 public:
  virtual tresult setAudioPresentationLatencySamples(BusDirection dir, int32 busIndex,
                                                     uint32 latencyInSamples) = 0;
  SORVEX_VST3_IID(0x309ECE78, 0xEB7D4FAE, 0x8B2225D9, 0x09FD08B6);
};

}  // namespace Steinberg::Vst
