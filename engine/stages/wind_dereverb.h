#pragma once
// The two spectral repair stages of the chain: wind-rumble reduction (`WindStage`) and
// de-reverb (`DereverbStage`). Both take the working pair and the reference pair once per
// sample (or a block of samples, with the same bits) on the audio thread, with their control
// record (enable flag, amount 0..1, listen flag, which makes the output the part the stage
// removed: delayed input minus output).
//
// Both analyse 2048-point frames (periodic Hann) every 512 samples and overlap-add their
// resynthesis, so they delay the working pair and the reference pair by exactly 2048 samples at
// every rate, enabled or not. The transform work runs inside the sample loop, once per hop.
//
// A stage whose mix has come to rest at exactly 0 with a target of 0 (disabled, or an amount of
// 0) idles: it keeps writing its rings and passing the delayed pairs on, but runs no hops, since
// their result would be multiplied by 0. When its target rises again it starts its hop state
// and output rings from rest and keeps the mix at 0 until four fresh frames overlap at the
// output, so the fade-in never plays a partly built frame. A stage that has seen nothing but
// silence since its last prepare or reset does not idle: its hops then leave it as it started,
// and a switch-on after the first blocks (hosts often run one before the settings arrive)
// gives exactly the output of a stage that ran all along.
//
// Buffers are allocated by the constructor; prepare and process allocate nothing. A value that
// is not finite, coming in or arising inside, resets the stage, which goes on from silence: its
// output is always finite and follows the input again after its latency.

#include <complex>
#include <cstdint>
#include <vector>

#include "engine/dsp/frame_delay.h"
#include "engine/dsp/radix_fft.h"
#include "engine/stages/stage_control.h"
#include "engine/stages/stage_probe.h"

namespace sorvex {

// The frame machinery that both stages share: the record ring (both pairs), the delayed dry and
// reference pairs, the mix crossfade, analysis of a frame pair and overlap-add resynthesis.
class SpectralFrame {
 public:
  static constexpr int kSize = 2048;
  static constexpr int kBins = kSize / 2 + 1;
  static constexpr int kHop = 512;
  static constexpr int kRing = 8192;
  static constexpr int kLatency = kSize;

  SpectralFrame();

  // Clears every ring, the counter and the mix, and sets the mix coefficient (30 ms).
  void prepare(double sampleRate);
  void clear();

  // Called before step with the sample's mix target. True when the frame was idle and the
  // target is no longer 0: the frame has then cleared its output rings and spectra and holds
  // the mix at 0 until its pipeline is full again, and the caller starts its hop state from
  // rest before the next hop.
  bool resume(float mixTarget) { return idle_ && mixTarget != 0.0f && restart(); }

  // Steps 1-6 of a sample: writes the pairs into the rings, moves the mix toward mixTarget and
  // replaces the pairs by the crossfaded output (or the removed part, with listen) and the
  // delayed reference. Returns true when a hop is due for the sample just written (index
  // lastIndex()); the caller runs it and then calls advance(). Returns false with `bad` set
  // when a value leaving the stage is not finite. Once the mix and its target are both 0 the
  // frame goes idle: the output is the delayed input and no hop is due until resume.
  // Inlined into the two stages' per-sample process (its only callers, in the same file):
  // called out of line, the chain with every stage off costs about 3 % more.
  inline bool step(float& L, float& R, float& refL, float& refR, float mixTarget, bool listen,
                   bool& bad);
  // The steps of up to n samples at once where the one-sample step would change no state but
  // the rings and the counter: the frame idles, or its mix stands still (held before a fresh
  // pipeline fills, or where a step leaves it as it is) with a target above 0, and every value
  // coming in and going out is finite. Returns the samples taken, 0 where the next one must go
  // through step; a run ends at the next sample that a hop follows, and hopDue tells whether
  // that hop is due. The counter is left at the run's last sample: the caller runs the hop,
  // then advance(). The same bits as step sample by sample.
  int stepRun(float* L, float* R, float* refL, float* refR, int n, float mixTarget, bool listen,
              bool& hopDue);
  static constexpr int kRun = 128;  // the longest run stepRun takes
  void advance() { ++counter_; }
  int64_t lastIndex() const { return static_cast<int64_t>(counter_); }

  // The spectra (bins 0..1024) of the frames of the working pair ending at hop index h, and of
  // the reference pair; samples before index 0 read as 0.
  void analyseInput(int64_t h, std::complex<float>* left, std::complex<float>* right);
  void analyseReference(int64_t h, std::complex<float>* left, std::complex<float>* right);
  // Whether the reference pair equals the input pair over the frame ending at h (as values:
  // a zero of either sign matches both), so that its analysis would give the input's spectra
  // to the bit but for the signs of zeros.
  bool referenceIsInput(int64_t h) const;
  // Overlap-adds the resynthesis of two spectra into the output rings after hop index h.
  void synthesise(int64_t h, const std::complex<float>* left, const std::complex<float>* right);

  double sampleRate() const { return sampleRate_; }
  float mix() const { return mix_; }
  bool idle() const { return idle_; }
  const dsp::ChainFrame& record(int64_t index) const {
    return record_[static_cast<size_t>(index % kRing)];
  }

  std::vector<std::complex<float>> spectrum[2];  // kBins each, the current frame's bins

 private:
  bool restart();
  // The spectra of one pair of the records (0 the working pair, 1 the reference pair).
  void analysePair(int64_t h, int pair, std::complex<float>* a, std::complex<float>* b);

  dsp::RadixFft fft_{11};
  std::vector<float> window_;
  std::vector<float> output_[2];
  std::vector<dsp::ChainFrame> record_;
  uint64_t counter_ = 0;
  double sampleRate_ = 48000.0;
  float mix_ = 0.0f;
  float mixCoefficient_ = 0.0f;
  bool idle_ = false;
  bool heard_ = false;      // a value other than 0 has come in since the last clear
  uint64_t holdUntil_ = 0;  // the mix stays at 0 for samples before this index
};

// Detects wind rumble in the reference (the input before Duvav Ezeve and De-music): low,
// spectrally flat energy between 45 and 450 Hz. Turns down low, flat bins by up to 40 dB at
// full probability, sparing bins that stand above their neighbours (voice harmonics). Mixes
// by the square root of the amount.
class WindStage : public StageCommon {
 public:
  static constexpr int kLatency = SpectralFrame::kLatency;

  WindStage();
  void prepare(double sampleRate);
  void reset();
  void process(float& L, float& R, float& refL, float& refR, const StageControl& c);
  // n samples in place, the same bits as n calls of the one-sample form.
  void process(float* L, float* R, float* refL, float* refR, int n, const StageControl& c);
  int latency() const { return kLatency; }

  // One transform hop for both channels at hop index h.
  void processHop(int64_t h);

  float windProbability() const { return probability_; }
  float binGain(int k) const { return gains_[static_cast<size_t>(k)]; }
  // The crossfade weight after the last sample, and whether the stage is idling.
  float mix() const { return frame_.mix(); }
  bool idle() const { return frame_.idle(); }

 private:
  // The detector and the per-bin gains back to rest (as after prepare).
  void restartHops();
  // The exponent of bin k's target gain (at f Hz) from the hop's powers and the probability:
  // 0 where no wind is seen, down to -4.6 (40 dB) for low, flat bins at full probability,
  // sparing bins that stand above their six neighbours.
  double windExponent(int k, double f) const;

  SpectralFrame frame_;
  std::vector<std::complex<float>> reference_[2];
  std::vector<float> gains_;
  std::vector<float> power_;  // Ps of the current hop
  float probability_ = 0.0f;
};

// How much of each de-reverb cut a bin takes (1 full, 0 none), set by its frequency at prepare.
struct DereverbCutWeights {
  double late = 1.0;
  double error = 1.0;
};

// Predicts the late reverberation of every bin between 60 Hz and 10 kHz from the frames 3 to 10
// hops old with a recursive least-squares predictor per bin and channel, and turns down the
// bins where it dominates (to no less than 0.2). Touches nothing for the first 11 hops. A hop
// is 512 samples at every rate, so above 64 kHz the taps are spaced by the rate (every second
// hop at 88.2 and 96 kHz, every fourth from 176.4 kHz up): they reach 32-107 ms back as at
// 48 kHz, and the first 21 or 41 hops touch nothing. With the taps one hop apart at 96 kHz
// the predictor, looking back only 16-53 ms, took a sustained voice for a tail.
//
// Two cuts, each from 1 down to 0.2: the late-power cut (the smoothed predicted power against
// the bin's power) and the error cut (the prediction error against the bin). Below 300 Hz the
// predictor cannot tell a voice's sustained fundamental from a room's tail (both are as
// predictable), so there the cuts fade with frequency: the error cut to nothing at 100 Hz, the
// late-power cut, which clears the tails in pauses, to three quarters (below 32 kHz less, in
// proportion to the rate: at 22.05 kHz three quarters took 1.1 dB out of the 125 Hz octave of
// a dry voice). Bin 1, whose main lobe reaches 0 Hz, is never adapted. A bin's smoothed gain
// falls halfway to the cut each hop and rises to it at once at an onset (the bin's power more
// than doubled since the last hop), so a syllable after a pause keeps its start.
class DereverbStage : public StageCommon {
 public:
  static constexpr int kLatency = SpectralFrame::kLatency;
  static constexpr int kTaps = 8;
  static constexpr int kHistory = 12;      // frames of history per tap spacing
  static constexpr uint64_t kWarmUp = 11;  // hops of history before any bin is adapted, at 48 kHz
  static constexpr int kMaxSpacing = 4;
  // The hops between taps at a rate: round(rate / 48 kHz), from 1 to kMaxSpacing.
  static int tapSpacingAt(double sampleRate);

  using CutWeights = DereverbCutWeights;
  // The low-frequency fade of the cuts: full from kFadeTo Hz up, lateBelowAt(rate) of the
  // late-power cut and none of the error cut at kFadeFrom Hz and below, linear in between.
  static constexpr double kFadeFrom = 100.0;
  static constexpr double kFadeTo = 300.0;
  static constexpr double kLateBelow = 0.75;
  // Below this rate the late-power share below kFadeFrom falls in proportion to the rate.
  static constexpr double kFullLateFrom = 32000.0;
  static double lateBelowAt(double sampleRate);
  static CutWeights cutWeightsAt(double hz, double sampleRate);

  // P is Hermitian, so only its upper triangle is kept, row by row: entry (r, j) for r <= j at
  // packedIndex(r, j), entry (j, r) being its conjugate. Entry (0, 0) is at 0.
  static constexpr int kPacked = kTaps * (kTaps + 1) / 2;
  static constexpr int packedIndex(int r, int j) { return r * kTaps - r * (r - 1) / 2 + (j - r); }

  struct Predictor {
    double wRe[kTaps], wIm[kTaps];
    double pRe[kPacked], pIm[kPacked];  // the upper triangle of P
    double errorPower;
    double latePower;
    float gain;
  };

  // The predictors of kLanes consecutive bins of one channel, field by field: lane l of every
  // field is bin first + l. The vector forms read a field of four or eight bins with one
  // aligned load and write it back with one masked store, instead of moving every field in and
  // out of the lanes of registers.
  static constexpr int kLanes = 8;
  struct alignas(64) PredictorBlock {
    double wRe[kTaps][kLanes], wIm[kTaps][kLanes];
    double pRe[kPacked][kLanes], pIm[kPacked][kLanes];
    double errorPower[kLanes], latePower[kLanes];
    float gain[kLanes];

    Predictor lane(int l) const;
    void setLane(int l, const Predictor& p);
  };
  // What a block's adaptation reads, lane by lane: each bin's spectrum value x (also widened),
  // its regression vector y (the bins of the frames 3 to 10 hops old), its cut weights and its
  // value in the frame one hop old.
  struct alignas(64) BlockInput {
    double xr[kLanes], xi[kLanes];
    double yr[kTaps][kLanes], yi[kTaps][kLanes];
    double lateWeight[kLanes], errorWeight[kLanes];
    std::complex<float> x[kLanes], previous[kLanes];
  };

  DereverbStage();
  void prepare(double sampleRate);
  void reset();
  void process(float& L, float& R, float& refL, float& refR, const StageControl& c);
  // n samples in place, the same bits as n calls of the one-sample form.
  void process(float* L, float* R, float* refL, float* refR, int n, const StageControl& c);
  int latency() const { return kLatency; }

  // One transform hop for both channels at hop index h.
  void processHop(int64_t h);

  // Adapts bin k of a channel to the spectrum value x with the regression vector y (the bins of
  // the frames 3 to 10 hops old) and returns x scaled by the bin's smoothed gain. `weights` are
  // the bin's, `previous` its value in the frame one hop old.
  std::complex<float> adaptBin(Predictor& p, std::complex<float> x, const std::complex<double>* y,
                               const CutWeights& weights = {}, std::complex<float> previous = {});

  static void resetPredictor(Predictor& p);
  // The builds of the block adaptation: all eight lanes in one AVX-512 pass, four per AVX2
  // pass, or one by one through adaptBin. Each gives the same results to the bit.
  enum class LaneBuild { kOneByOne, kAvx2, kAvx512 };
  // Whether the processor runs a build, and the widest one it runs (what the hops use).
  static bool runs(LaneBuild build);
  static LaneBuild widestBuild();
  // adaptBin on the lanes of a block set in `active` (bit l for lane l), in the given build.
  // Writes out[l] for those lanes; the other lanes, and their predictors, stay untouched.
  void adaptBlock(PredictorBlock& block, const BlockInput& in, unsigned active,
                  std::complex<float>* out, LaneBuild build = widestBuild());
  // A copy of the predictor of a bin.
  Predictor predictor(int channel, int bin) const {
    return block(channel, bin).lane(bin % kLanes);
  }
  uint64_t hopCount() const { return hopCount_; }
  float mix() const { return frame_.mix(); }
  bool idle() const { return frame_.idle(); }

 private:
  // The predictors, the spectrum history and the hop counter back to rest (as after prepare).
  // With `spread` the predictors, which no hop reads for the first 11, are reset a slice per
  // hop over those hops instead of all at once on one sample.
  void restartHops(bool spread);
  // Fills a block's input for the bins first .. first + kLanes - 1 (those past the last bin
  // read as 0) from channel ch's spectrum and history.
  void gatherBlock(int first, const std::complex<float>* spectrum,
                   const std::complex<float>* history, const size_t* tapSlot, size_t lastSlot,
                   BlockInput& in) const;
  // adaptBin on one lane of a block.
  std::complex<float> adaptLane(PredictorBlock& block, int l, const BlockInput& in);

  static constexpr int kBlocks = (SpectralFrame::kBins + kLanes - 1) / kLanes;  // per channel
  PredictorBlock& block(int channel, int bin) {
    return predictors_[static_cast<size_t>(channel * kBlocks + bin / kLanes)];
  }
  const PredictorBlock& block(int channel, int bin) const {
    return predictors_[static_cast<size_t>(channel * kBlocks + bin / kLanes)];
  }

  SpectralFrame frame_;
  uint64_t hopCount_ = 0;
  std::vector<PredictorBlock> predictors_;        // 2 x kBlocks
  std::vector<std::complex<float>> history_;      // 2 x slots x kBins, room for kMaxSpacing
  int tapSpacing_ = 1;
  size_t historySlots_ = kHistory;                // kHistory x tapSpacing_
  uint64_t warmUp_ = kWarmUp;                     // 10 x tapSpacing_ + 1
  // The cut weights of each bin by its frequency, field by field, 0 past the last bin.
  std::vector<double> lateWeights_, errorWeights_;  // kBlocks x kLanes
  int firstAdapted_ = 2, lastAdapted_ = 0;        // the bins from 60 Hz to 10 kHz, 2 up
  double lateCoefficient_ = 0.0;                  // beta
  bool spreadReset_ = false;                      // predictors still being reset by the hops
};

}  // namespace sorvex
