/*
 * Finds where a short run of live input lies in a decoded music file, and measures later whether
 * the input still follows it. blockPoints turns a stereo block into mono points; alignFingerprint
 * tries the offset predicted from the previous alignment, scans the stem if that fits badly, then
 * refines in eighths of a frame. StemFit::tryOffset judges each candidate and holds the best fit
 * so far, against which the bounded scan prunes. measureDrift searches nothing and judges the
 * offset and gain it is given. Matching reads planeA, the file as decoded, not the music part
 * alone.
 */
#include "demusic/stem_alignment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

namespace sorvex {

// Needs n of at least 1. A block longer than the fingerprint gives its first samples unchanged; a
// shorter one is stretched by linear interpolation: with 64 points and n = 16, point 5 lies at
// 1.25, between samples 1 and 2.
void blockPoints(const double* left, const double* right, int n, float points[kFingerprintPoints]) {
  const int d = std::min(n, kFingerprintPoints);
  for (int k = 0; k < kFingerprintPoints; ++k) {
    const double p = static_cast<double>(k) * d / kFingerprintPoints;
    const int i = static_cast<int>(p);
    // Without the clamp the last points of a short block would read past its end; they repeat the
    // last sample instead.
    const int j = std::min(i + 1, n - 1);
    const float w = static_cast<float>(p - i);
    const float a = static_cast<float>(left[i] + right[i]);
    const float b = static_cast<float>(left[j] + right[j]);
    points[k] = 0.5f * ((1.0f - w) * a + w * b);
  }
}

float stemMonoAt(const MusicStem& stem, double q) {
  // The negated comparison also turns away NaN, which must not reach the integer conversion below.
  if (!(q >= 0.0) || q >= static_cast<double>(stem.frames)) return 0.0f;
  const uint64_t v = static_cast<uint64_t>(q);
  const uint64_t v2 = std::min<uint64_t>(v + 1, stem.frames - 1);
  const float w = static_cast<float>(q - static_cast<double>(v));
  const float* a = stem.planeA.data();
  const float l = a[2 * v] + w * (a[2 * v2] - a[2 * v]);
  const float r = a[2 * v + 1] + w * (a[2 * v2 + 1] - a[2 * v + 1]);
  return 0.5f * (l + r);
}

// Fits the stem at offset x to the points with the least-squares gain sf / ss. Points outside the
// stem count as silence.
void StemFit::tryOffset(double x) {
  float s[kFingerprintPoints];
  double ss = 0.0;
  double sf = 0.0;
  for (int k = 0; k < kFingerprintPoints; ++k) {
    s[k] = stemMonoAt(stem_, x + k * h_);
    ss += static_cast<double>(s[k]) * s[k];
    sf += static_cast<double>(s[k]) * points_[k];
  }
  // A silent stretch of the stem has no defined gain.
  if (ss < 1e-12) return;
  const double g = sf / ss;
  // Also rejects zero and negative gains, so a polarity-inverted match never counts.
  if (g < 0.01 || g > 100.0) return;
  double r = 0.0;
  for (int k = 0; k < kFingerprintPoints; ++k) {
    const double e = points_[k] - g * s[k];
    r += e * e;
  }
  // As a share of the fingerprint's energy, 0 is an exact match and values near 1 mean the stem
  // explains almost nothing.
  r /= energy_;
  // Strictly less, so among equal fits the one tried first stays.
  if (r < best_.residual) best_ = {r, x, g};
}

namespace {

// Offsets x = 0, 1, ... below limit keep every point inside the stem with a frame to spare.
uint64_t scanLimit(const MusicStem& stem, double h) {
  // With h = 1 the reach is 66: a stem of 100 frames gives limit 34, and the last offset, 33, puts
  // its last point on frame 96. A stem no longer than the reach gives 0 instead of wrapping
  // around.
  const uint64_t reach = 2 + static_cast<uint64_t>(std::floor(64.0 * h));
  return stem.frames > reach ? stem.frames - reach : 0;
}

void scanEveryOffset(StemFit& fit, uint64_t limit, const std::atomic<bool>& stop) {
  for (uint64_t x = 0; x < limit && !stop.load(std::memory_order_relaxed); ++x) {
    fit.tryOffset(static_cast<double>(x));
    if (fit.best().residual < kPerfectResidual) return;
  }
}

// The bounded scan. Offsets are taken in chunks; for each chunk the stem's mono signal is
// made once, and every offset's sums over the fingerprint's kFirst largest points are formed
// together, in vector code. An offset stays while the residual of the best free gain over the
// points so far (E_K - sf^2 / ss, E_K the fingerprint energy of those points) is within the
// bar; the remaining offsets gain points in doubling subsets, and those left after all 64 are
// tried in full, in order. The margin covers the rounding of the single-precision sums, so an
// offset that the full fit would keep is never dropped.
constexpr int kChunk = 2048;
// Doubling from 8 must land exactly on the fingerprint's point count, and the lane loops rely on
// kChunk being a multiple of 8.
constexpr int kFirst = 8;
constexpr double kMargin = 1e-4;

// The first points' sums for the kChunk offsets of a chunk: mono holds the chunk's mono signal
// (zeros past the stem), frame/weight/f describe the kFirst points.
struct FirstPoints {
  const float* mono;
  int frame[kFirst];
  float weight[kFirst];
  float f[kFirst];
  float reach;  // E_K minus the allowed residual
  bool interpolate;
};

// Eight lanes of floats; GCC lowers them to the vector unit that the function is built for.
typedef float Lanes __attribute__((vector_size(32)));
// Comparing two Lanes gives -1 in each lane where the test holds and 0 elsewhere, which is the
// form keep stores.
typedef int32_t LaneMask __attribute__((vector_size(32)));

template <bool kInterpolate>
inline void sumFirstPoints(const FirstPoints& p, float* sf, float* ss, int32_t* keep) {
  constexpr int kLanes = 8;
  for (int i = 0; i < kChunk; i += kLanes) {
    Lanes f = {};
    Lanes e = {};
    for (int s = 0; s < kFirst; ++s) {
      const float* m = p.mono + p.frame[s] + i;
      Lanes v;
      std::memcpy(&v, m, sizeof(v));
      if (kInterpolate) {
        Lanes next;
        std::memcpy(&next, m + 1, sizeof(next));
        v += p.weight[s] * (next - v);
      }
      f += p.f[s] * v;
      e += v * v;
    }
    std::memcpy(sf + i, &f, sizeof(f));
    std::memcpy(ss + i, &e, sizeof(e));
    // The residual test multiplied through by ss, so nothing is divided. With reach 0.5, ss 2 and
    // sf 0.8, 1.0 <= 0.64 fails and the offset goes. A silent stretch passes as 0 <= 0 and is left
    // to tryOffset.
    const LaneMask stays = p.reach * e <= f * f;
    std::memcpy(keep + i, &stays, sizeof(stays));
  }
}

void sumFirstPointsBase(const FirstPoints& p, float* sf, float* ss, int32_t* keep) {
  if (p.interpolate) {
    sumFirstPoints<true>(p, sf, ss, keep);
  } else {
    sumFirstPoints<false>(p, sf, ss, keep);
  }
}

// The same template body built for AVX2 and FMA; it may run only where hasAvx2 is true. Fused
// operations may round differently from the base build, which kMargin has to absorb.
__attribute__((target("avx2,fma"))) void sumFirstPointsAvx2(const FirstPoints& p, float* sf,
                                                             float* ss, int32_t* keep) {
  if (p.interpolate) {
    sumFirstPoints<true>(p, sf, ss, keep);
  } else {
    sumFirstPoints<false>(p, sf, ss, keep);
  }
}

// The mono signal of kChunk interleaved stereo frames.
inline void makeMonoChunk(const float* __restrict a, float* __restrict mono) {
  for (int j = 0; j < kChunk; ++j) mono[j] = 0.5f * (a[2 * j] + a[2 * j + 1]);
}
void makeMonoBase(const float* a, float* mono) { makeMonoChunk(a, mono); }
__attribute__((target("avx2,fma"))) void makeMonoAvx2(const float* a, float* mono) {
  makeMonoChunk(a, mono);
}

bool hasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
// Set once during static initialisation; until then it reads false, which selects the base
// versions.
const bool kAvx2 = hasAvx2();

void sumFirstPointsFast(const FirstPoints& p, float* sf, float* ss, int32_t* keep) {
  (kAvx2 ? sumFirstPointsAvx2 : sumFirstPointsBase)(p, sf, ss, keep);
}
void makeMono(const float* a, float* mono) { (kAvx2 ? makeMonoAvx2 : makeMonoBase)(a, mono); }

// Serves one fingerprint. It refers to the stem and the points without owning them, so both must
// outlive it. Dropping offsets early is sound because the best-gain residual can only grow as
// points are added.
class BoundedScan {
 public:
  BoundedScan(const MusicStem& stem, const float* points, double energy, double h)
      : stem_(stem), points_(points), energy_(energy) {
    bool interpolate = false;
    for (int k = 0; k < kFingerprintPoints; ++k) {
      const double p = k * h;
      // Scanned offsets are whole frames, so a point's fraction is the same at all of them. With h
      // = 0.91875, point 2 lies at 1.8375: frame 1, weight 0.8375.
      frame_[k] = static_cast<int>(std::floor(p));
      weight_[k] = static_cast<float>(p - frame_[k]);
      interpolate = interpolate || weight_[k] != 0.0f;
    }
    std::iota(order_.begin(), order_.end(), 0);
    // Largest points first, so that a wrong offset gathers residual quickly and falls out after
    // few points.
    std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) {
      return std::fabs(points_[a]) > std::fabs(points_[b]);
    });
    double e = 0.0;
    for (int s = 0; s < kFingerprintPoints; ++s) {
      e += static_cast<double>(points_[order_[s]]) * points_[order_[s]];
      prefixEnergy_[s + 1] = e;
    }
    // The last point's frame, its interpolation neighbour, and one more to make a count: 65 when h
    // is 1.
    span_ = frame_[kFingerprintPoints - 1] + 2;
    mono_.assign(kChunk + span_, 0.0f);
    sf_.resize(kChunk);
    ss_.resize(kChunk);
    keep_.assign(kChunk, 0);
    alive_.reserve(kChunk);
    // Points into mono_, which must therefore not be resized after this, nor the object copied.
    first_.mono = mono_.data();
    first_.interpolate = interpolate;
    for (int s = 0; s < kFirst; ++s) {
      first_.frame[s] = frame_[order_[s]];
      first_.weight[s] = weight_[order_[s]];
      first_.f[s] = points_[order_[s]];
    }
  }

  void run(StemFit& fit, uint64_t limit, const std::atomic<bool>& stop) {
    for (uint64_t start = 0; start < limit; start += kChunk) {
      if (stop.load(std::memory_order_relaxed)) return;
      const int n = static_cast<int>(std::min<uint64_t>(kChunk, limit - start));
      fillMono(start);
      float* mono = mono_.data();
      // Read again for each chunk, so a good fit found in one chunk tightens the pruning of the
      // following ones.
      const double bar = std::min(fit.best().residual, kBoundedScanBar) + kMargin;
      const double allowed = bar * energy_;

      first_.reach = static_cast<float>(prefixEnergy_[kFirst] - allowed);
      sumFirstPointsFast(first_, sf_.data(), ss_.data(), keep_.data());
      alive_.clear();
      for (int i = 0; i < n; i += 8) {
        uint64_t words[4];
        std::memcpy(words, keep_.data() + i, sizeof(words));
        if ((words[0] | words[1] | words[2] | words[3]) == 0) continue;
        // The last chunk computes all its lanes, but offsets at or past the limit are not taken.
        for (int j = i; j < std::min(i + 8, n); ++j) {
          if (keep_[j]) alive_.push_back(j);
        }
      }
      for (int from = kFirst; from < kFingerprintPoints && !alive_.empty(); from *= 2) {
        const int to = std::min(2 * from, kFingerprintPoints);
        const double ek = prefixEnergy_[to];
        size_t kept = 0;
        for (const int i : alive_) {
          float sf = sf_[i];
          float ss = ss_[i];
          for (int s = from; s < to; ++s) {
            const int k = order_[s];
            const float* m = mono + i + frame_[k];
            const float v = m[0] + weight_[k] * (m[1] - m[0]);
            sf += points_[k] * v;
            ss += v * v;
          }
          sf_[i] = sf;
          ss_[i] = ss;
          // The same test as in the first pass, now over the larger subset. Survivors are
          // compacted in place; kept never passes the element being read, and their ascending
          // order is preserved.
          if (ek * ss - static_cast<double>(sf) * sf <= allowed * ss) alive_[kept++] = i;
        }
        alive_.resize(kept);
      }
      for (const int i : alive_) {
        fit.tryOffset(static_cast<double>(start + i));
        if (fit.best().residual < kPerfectResidual) return;
      }
    }
  }

 private:
  // mono_[j] := the mono value of frame start + j, zero past the stem. Consecutive chunks
  // share span_ frames, which are moved rather than made again.
  void fillMono(uint64_t start) {
    float* mono = mono_.data();
    const uint64_t frames = stem_.frames;
    const float* a = stem_.planeA.data();
    uint64_t from = start;
    int at = 0;
    if (start > 0) {
      // The tail of the previous chunk becomes the head of this one, which holds only if chunks
      // come in order. With span_ 65, frames 2048 to 2112 move to the front and filling resumes at
      // 2113. The ranges overlap when span_ exceeds kChunk, hence memmove.
      std::memmove(mono, mono + kChunk, span_ * sizeof(float));
      from = start + span_;
      at = span_;
    }
    const int count = kChunk + span_ - at;
    // makeMono always reads kChunk whole frames, so the longer first fill and chunks reaching past
    // the stem's end take the loop below.
    if (at > 0 && from + count <= frames) {
      makeMono(a + 2 * from, mono + at);  // count == kChunk
      return;
    }
    for (int j = 0; j < count; ++j) {
      const uint64_t frame = from + j;
      mono[at + j] = frame < frames ? 0.5f * (a[2 * frame] + a[2 * frame + 1]) : 0.0f;
    }
  }

  const MusicStem& stem_;
  const float* points_;
  double energy_;
  std::array<int, kFingerprintPoints> frame_{};
  std::array<float, kFingerprintPoints> weight_{};
  std::array<int, kFingerprintPoints> order_{};
  std::array<double, kFingerprintPoints + 1> prefixEnergy_{};
  int span_ = 0;
  FirstPoints first_{};
  std::vector<float> mono_;
  std::vector<float> sf_;
  std::vector<float> ss_;
  std::vector<int32_t> keep_;
  std::vector<int> alive_;
};

}  // namespace

// Returns nothing for a near-silent fingerprint or an empty stem. Otherwise the best fit comes
// back even when it is poor or the scan was stopped, so the caller must check its residual.
std::optional<OffsetFit> alignFingerprint(const MusicStem& stem, const Fingerprint& fingerprint,
                                          double previousOffset, const std::atomic<bool>& stop,
                                          OffsetScan scan) {
  const float* f = fingerprint.points;
  double energy = 0.0;
  for (int k = 0; k < kFingerprintPoints; ++k) energy += static_cast<double>(f[k]) * f[k];
  if (energy < kSilentEnergy || stem.frames == 0) return std::nullopt;
  const double rate = static_cast<double>(stem.sampleRate);
  const double h = rate / fingerprint.pointRate;
  StemFit fit(stem, f, energy, h);

  // Where the stem should be if the old offset still holds: host time 12 s, offset 2 s and 44100
  // Hz give frame 441000. A good fit here spares the whole scan.
  const double predicted = (fingerprint.hostTime - previousOffset) * rate;
  if (predicted >= 0.0 && predicted + 63.0 * h < static_cast<double>(stem.frames)) {
    fit.tryOffset(predicted);
  }
  if (fit.best().residual >= kAlignResidual) {
    const uint64_t limit = scanLimit(stem, h);
    switch (scan) {
      case OffsetScan::kEveryOffset:
        scanEveryOffset(fit, limit, stop);
        break;
      case OffsetScan::kBounded:
        if (limit > 0) BoundedScan(stem, f, energy, h).run(fit, limit, stop);
        break;
    }
  }
  // Copied first, because best() can move during the loop; the refinement stays within one frame
  // either side of this centre.
  const double c = fit.best().frame;
  for (int k = -8; k <= 8; ++k) fit.tryOffset(c + k / 8.0);
  return fit.best();
}

// The gain is not fitted again, so a level change shows up as residual just as a shift in time
// does.
DriftMeasure measureDrift(const float points[kFingerprintPoints], int n, double fs, double t,
                          const MusicStem& stem, double offset, double gain) {
  DriftMeasure m;
  const double rate = static_cast<double>(stem.sampleRate);
  const int d = std::min(n, kFingerprintPoints);
  const double start = (t - offset) * rate;
  // Must match the spacing of blockPoints, converted to stem frames: a full block at 48000 Hz
  // against a 44100 Hz stem steps by 0.91875.
  const double step = d * (rate / fs) / kFingerprintPoints;
  const double frames = static_cast<double>(stem.frames);
  for (int k = 0; k < kFingerprintPoints; ++k) {
    const double q = start + k * step;
    // Points outside the stem add to neither sum; the returned count lets the caller refuse to
    // judge on too few.
    if (!(q >= 0.0) || q >= frames) continue;
    const double x = points[k];
    const double e = x - gain * stemMonoAt(stem, q);
    m.energy += x * x;
    m.residual += e * e;
    ++m.points;
  }
  return m;
}

}  // namespace sorvex
