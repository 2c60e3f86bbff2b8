#include "engine/stages/dynamics_stage.h"

namespace sorvex {

bool equalDynamicsSettings(const DynamicsSettings& a, const DynamicsSettings& b) {
  return a.threshold == b.threshold && a.ratio == b.ratio && a.attack == b.attack &&
         a.release == b.release && a.knee == b.knee && a.makeup == b.makeup && a.mix == b.mix &&
         a.levelerOff == b.levelerOff && a.upward == b.upward &&
         a.dynamicsListen == b.dynamicsListen && a.hold == b.hold &&
         a.gateThreshold == b.gateThreshold && a.expandRatio == b.expandRatio &&
         a.sidechainHz == b.sidechainHz && a.limitCeiling == b.limitCeiling &&
         a.warmth == b.warmth && a.gateOn == b.gateOn && a.expandOn == b.expandOn &&
         a.sidechainOn == b.sidechainOn && a.limitOn == b.limitOn && a.warmthOn == b.warmthOn &&
         a.declipActive == b.declipActive && a.limiterRun == b.limiterRun;
}

}  // namespace sorvex
