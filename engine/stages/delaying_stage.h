#pragma once
// A stage that delays the working pair and the reference pair by a fixed number of samples and
// changes nothing else: the state of the stages whose repair is not built yet but whose delay
// is part of the chain's latency. Its listen output (delayed input - output) is silence.
// Prepared on the control thread, processed on the audio thread.

#include "engine/dsp/frame_delay.h"
#include "engine/stages/stage_control.h"
#include "engine/stages/stage_probe.h"

namespace sorvex {

template <int Latency>
class DelayingStage : public StageCommon {
 public:
  // Samples by which the stage delays audio and the reference pair, at every rate.
  static constexpr int kLatency = Latency;

  // Control thread: sizes and clears the delay line.
  void prepare(double sampleRate) {
    prepareCommon(sampleRate);
    delay_.prepare(kLatency);
  }

  void process(float& L, float& R, float& refL, float& refR, const StageControl& c) {
    probe_.record(c.enabled, c.amount, c.listen);
    const dsp::ChainFrame delayed = delay_.process({L, R, refL, refR});
    L = c.listen ? 0.0f : delayed.l;
    R = c.listen ? 0.0f : delayed.r;
    refL = delayed.refL;
    refR = delayed.refR;
  }

  int latency() const { return kLatency; }

  void reset() { delay_.reset(); }

 private:
  dsp::FrameDelay delay_;
};

}  // namespace sorvex
