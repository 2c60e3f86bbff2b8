#pragma once
// The two spectral repair stages of the chain: wind-rumble reduction and de-reverb. Both take
// the working pair and the reference pair once per sample, with their StageControl
// (stage_control.h); its listen flag makes the output the part the stage removed.
//
// Both work on 2048-sample frames and delay the working pair and the reference pair by exactly
// 2048 samples at every rate, enabled or not, so the output is silent for the first 2048
// samples after prepare.
//
// Placeholder state: the spectral frames are not built yet, so the processed signal is the
// delayed input itself and a listened stage (delayed input - output) is silent.

#include "engine/stages/delaying_stage.h"

namespace sorvex {

class WindStage : public DelayingStage<2048> {};

class DereverbStage : public DelayingStage<2048> {};

}  // namespace sorvex
