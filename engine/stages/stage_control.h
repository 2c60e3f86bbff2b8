#pragma once
// The one control record of a repair or tone stage, filled by the chain once per block and
// read by the stage on every sample of that block (audio thread).
//
// Every such stage has the same shape:
//   void prepare(double sampleRate);            control thread: sizes and clears its state
//   void process(float& L, float& R, const StageControl& c);
//   void process(float& L, float& R, float& refL, float& refR, const StageControl& c);
//                                               (stages that delay the reference pair)
//   void process(float* L, float* R, [float* refL, float* refR,] int n, const StageControl& c);
//                                               n samples in arrays, in place: the bits of n
//                                               calls of the one-sample form, in order
//   int latency() const;                        samples by which it delays both pairs
//   void reset();                               back to its state right after prepare
// While listen is set the stage outputs the part it removed instead of its result. A stage
// with recursive or running state that meets a non-finite value calls reset() and carries on
// from rest, so that its output is finite again within latency() plus one of its frames
// (engine/stages/tests/stage_recovery_test.cpp holds one row per stage).

namespace sorvex {

struct StageControl {
  bool enabled = false;
  float amount = 0.0f;  // 0 to 1 (the timbre stage: its shift in semitones, -1 to 1)
  bool listen = false;
};

}  // namespace sorvex
