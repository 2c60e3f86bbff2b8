#pragma once
// A vendor interface of the Sorvex Voice component, for our own host tools: the state of the
// De-music bridge (BridgeState, 0 idle to 6 failed). Asked for through queryInterface on any
// interface of the instance; callable from any thread.

#include "platform/vst3/base.h"

namespace sorvex {

class IDemusicStatus : public Steinberg::FUnknown {
 public:
  virtual Steinberg::int32 bridgeState() = 0;
  SORVEX_VST3_IID(0x9ED51B51, 0xECD1437D, 0xB26FC15D, 0x6014CF48);
};

}  // namespace sorvex
