/*
 * Answers queryInterface for the vendor status interfaces with this object and hands out the
 * bridge's failure text; other ids, and a null obj, go on to the iPlug base class.
 */
#include "plugin/demusic_status.h"

#include <string>

#include "plugin/sorvex_plugin.h"

namespace sorvex {

Steinberg::tresult SorvexIntegratedPOC::queryInterface(const Steinberg::TUID iid, void** obj) {
  if (obj != nullptr && (Steinberg::answerInterface<IDemusicStatus>(iid, obj, this) ||
                         Steinberg::answerInterface<IDemusicReason>(iid, obj, this) ||
                         Steinberg::answerInterface<ICleanStatus>(iid, obj, this) ||
                         Steinberg::answerInterface<ICleanHistory>(iid, obj, this))) {
    return Steinberg::kResultOk;
  }
  return iplug::IPlugVST3::queryInterface(iid, obj);
}

Steinberg::int32 SorvexIntegratedPOC::demusicFailureReason(char* text, Steinberg::int32 size) {
  // One local copy gives both the text and the length, so they agree even if the bridge changes
  // meanwhile.
  const std::string reason = mChain.bridge().failureReason();
  if (text != nullptr && size >= 1) Steinberg::copyString8(text, reason.c_str(), size);
  return static_cast<Steinberg::int32>(reason.size());
}

}  // namespace sorvex
