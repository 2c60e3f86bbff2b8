#pragma once
// A vendor interface of the Sorvex Voice component, for our own host tools: the state of the
// De-music bridge (BridgeState, 0 idle to 6 failed). Asked for through queryInterface on any
// interface of the instance; callable from any thread. IDemusicReason beside it gives the
// reason of a failure.

#include "platform/vst3/base.h"

namespace sorvex {

class IDemusicStatus : public Steinberg::FUnknown {
 public:
  virtual Steinberg::int32 bridgeState() = 0;
  SORVEX_VST3_IID(0x9ED51B51, 0xECD1437D, 0xB26FC15D, 0x6014CF48);
};

// Why the bridge's last request failed (state 6), for the same tools, through the same
// queryInterface. Takes the bridge's lock: any thread but the audio thread.
class IDemusicReason : public Steinberg::FUnknown {
 public:
  // The reason as one line of UTF-8, empty unless the state is 6: at most size - 1 bytes of it
  // and a terminating zero go to text (nothing when text is null or size < 1). Returns the
  // line's whole length in bytes.
  virtual Steinberg::int32 demusicFailureReason(char* text, Steinberg::int32 size) = 0;
  SORVEX_VST3_IID(0x5C2B7E41, 0x0D9A4F63, 0xA81E3B72, 0x96F4C05D);
};

}  // namespace sorvex
