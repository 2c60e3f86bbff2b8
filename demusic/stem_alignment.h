#pragma once
// Stem alignment: where in a stem the live input sits, and whether it still sits there.
//
// A fingerprint is 64 points of the mono input at the start of one block, with the block's host
// time and the points' rate. Aligning searches the stem's first plane (the music file as
// decoded) for the frame offset and the least-squares gain that explain the fingerprint best;
// the residual is the unexplained part of the fingerprint's energy (0 = a perfect fit, 1 =
// nothing explained). The drift measure compares one block against an aligned stem.
//
// Threads: blockPoints and measureDrift allocate, lock and wait for nothing (audio thread).
// alignFingerprint runs on the bridge's worker; it reads only immutable stems.
//
// The offset search. The plain search tries every frame offset of the stem with 64
// interpolations each, which for a 20-minute stem is billions of operations per fingerprint.
// The bounded search finds the same result with far less work: the residual of the best gain
// over a subset of the points can never exceed the residual over all 64, so an offset whose
// subset residual (the fingerprint's largest points first, in growing subsets) already exceeds
// the bar cannot win and is dropped; the offsets that remain are tried exactly as the plain
// search tries them, in the same order. The bar is the best residual so far, but at most
// kBoundedScanBar. Hence: whenever the plain scan's best integer offset leaves less than
// kBoundedScanBar of the energy unexplained, both searches return the same offset, gain and
// residual (the refinement that follows is the same code). When no integer offset comes under
// the bar, the bounded search reports its best remaining offset, or none; a fit that the
// plain search would find only between two stem frames after such a scan is not found.

#include <atomic>
#include <cstdint>
#include <optional>

#include "demusic/music_stem.h"

namespace sorvex {

inline constexpr int kFingerprintPoints = 64;
// A residual below this aligns.
inline constexpr double kAlignResidual = 0.005;
// A residual below this ends the integer scan at once.
inline constexpr double kPerfectResidual = 1e-10;
// Fingerprint energy below this is silence.
inline constexpr double kSilentEnergy = 1e-9;
// The bounded search's highest bar (see above).
inline constexpr double kBoundedScanBar = 0.1;

struct Fingerprint {
  float points[kFingerprintPoints] = {};
  double hostTime = 0.0;      // seconds, of the first point
  double pointRate = 48000.0; // points per second
};

// The 64 points of a block of n >= 1 frames: point k at input position k x min(n, 64) / 64,
// linearly interpolated, mono as (L + R) / 2. right may equal left.
void blockPoints(const double* left, const double* right, int n, float points[kFingerprintPoints]);

// The mono value of plane A at a fractional frame q: 0 outside [0, frames); each channel
// interpolated linearly between floor(q) and the next frame (the last frame at the end).
float stemMonoAt(const MusicStem& stem, double q);

struct OffsetFit {
  double residual = 1.0;
  double frame = 0.0;  // stem frame of the first point
  double gain = 1.0;
};

// The running best fit of one fingerprint against one stem.
class StemFit {
 public:
  // h: stem frames between two fingerprint points.
  StemFit(const MusicStem& stem, const float* points, double energy, double h)
      : stem_(stem), points_(points), energy_(energy), h_(h) {}

  // Fits the fingerprint at stem frame x; keeps it when its residual is below the best so far
  // (a tie keeps the earlier one). Gains outside [0.01, 100] and silent stem stretches are not
  // fits.
  void tryOffset(double x);

  const OffsetFit& best() const { return best_; }
  void setBest(const OffsetFit& fit) { best_ = fit; }

 private:
  const MusicStem& stem_;
  const float* points_;
  double energy_;
  double h_;
  OffsetFit best_;
};

enum class OffsetScan {
  kEveryOffset,  // every offset tried in full
  kBounded,      // offsets that cannot win dropped early (see above)
};

// Aligns a fingerprint to a stem: first at the frame that the previous offset (seconds, host
// time minus stem time) predicts, then, unless that fits, by the integer scan over the whole
// stem, and finally in eighths of a frame within one frame of the best. Returns nothing for a
// silent fingerprint. The scan stops early once stop is set.
std::optional<OffsetFit> alignFingerprint(const MusicStem& stem, const Fingerprint& fingerprint,
                                          double previousOffset, const std::atomic<bool>& stop,
                                          OffsetScan scan = OffsetScan::kBounded);

// One block against an aligned stem: the input energy e, the energy r of the input minus the
// gain times the stem, and the number of points inside the stem.
struct DriftMeasure {
  double energy = 0.0;
  double residual = 0.0;
  int points = 0;
};

// points from blockPoints of a block of n frames at fs with host time t (seconds); offset and
// gain as published.
DriftMeasure measureDrift(const float points[kFingerprintPoints], int n, double fs, double t,
                          const MusicStem& stem, double offset, double gain);

}  // namespace sorvex
