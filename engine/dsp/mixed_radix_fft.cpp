#include "engine/dsp/mixed_radix_fft.h"

#include <emmintrin.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/dsp/complex_math.h"
#include "engine/dsp/cpu_features.h"

namespace sorvex::dsp {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kPi = 3.141592653589793238462643383279;

// exp(i angle): the angle in double precision, rounded to f32, its cosine and sine in single
// precision; a NaN part is stored as 0.
MixedRadixFft::Complex unitAt(double angle) {
  const float a = static_cast<float>(angle);
  float c = std::cos(a), s = std::sin(a);
  if (std::isnan(c)) c = 0.0f;
  if (std::isnan(s)) s = 0.0f;
  return {c, s};
}

// The radix-4 pass of one level: the four quarter transforms in scratch (each m points), times
// their twiddles, combined into out. Elementwise over i with no fused multiply-add, so the
// AVX2 build (chosen once at load time where the processor has it) gives the same bits as the
// default one, eight points at a time.
__attribute__((always_inline)) inline void radix4PassBody(
    const float* __restrict tw, const float* __restrict scratchRe,
    const float* __restrict scratchIm, float* __restrict outRe, float* __restrict outIm,
    uint64_t m, bool inverse) {
  const float rot = inverse ? -1.0f : 1.0f;
  const float* tw1r = tw;
  const float* tw1i = tw + m;
  const float* tw2r = tw + 2 * m;
  const float* tw2i = tw + 3 * m;
  const float* tw3r = tw + 4 * m;
  const float* tw3i = tw + 5 * m;
  const float conj = inverse ? -1.0f : 1.0f;
  const float* s0r = scratchRe;
  const float* s0i = scratchIm;
  const float* s1r = scratchRe + m;
  const float* s1i = scratchIm + m;
  const float* s2r = scratchRe + 2 * m;
  const float* s2i = scratchIm + 2 * m;
  const float* s3r = scratchRe + 3 * m;
  const float* s3i = scratchIm + 3 * m;
  // Iteration i writes out at i, i + m, i + 2m and i + 3m only, and reads nothing it writes:
  // no iteration depends on another.
#if !defined(__clang__)
#pragma GCC ivdep
#endif
  for (uint64_t i = 0; i < m; ++i) {
    const float w1r = tw1r[i], w1i = conj * tw1i[i];
    const float w2r = tw2r[i], w2i = conj * tw2i[i];
    const float w3r = tw3r[i], w3i = conj * tw3i[i];
    const float a0r = s0r[i], a0i = s0i[i];
    const float a1r = s1r[i] * w1r - s1i[i] * w1i, a1i = s1r[i] * w1i + s1i[i] * w1r;
    const float a2r = s2r[i] * w2r - s2i[i] * w2i, a2i = s2r[i] * w2i + s2i[i] * w2r;
    const float a3r = s3r[i] * w3r - s3i[i] * w3i, a3i = s3r[i] * w3i + s3i[i] * w3r;
    const float t0r = a0r + a2r, t0i = a0i + a2i, t1r = a0r - a2r, t1i = a0i - a2i;
    const float t2r = a1r + a3r, t2i = a1i + a3i, t3r = a1r - a3r, t3i = a1i - a3i;
    outRe[i] = t0r + t2r;
    outIm[i] = t0i + t2i;
    outRe[i + 2 * m] = t0r - t2r;
    outIm[i + 2 * m] = t0i - t2i;
    outRe[i + m] = t1r + rot * t3i;
    outIm[i + m] = t1i - rot * t3r;
    outRe[i + 3 * m] = t1r - rot * t3i;
    outIm[i + 3 * m] = t1i + rot * t3r;
  }
}

__attribute__((target("avx2"))) void radix4PassAvx2(const float* tw, const float* sRe,
                                                    const float* sIm, float* outRe, float* outIm,
                                                    uint64_t m, bool inverse) {
  radix4PassBody(tw, sRe, sIm, outRe, outIm, m, inverse);
}

void radix4PassPlain(const float* tw, const float* sRe, const float* sIm, float* outRe,
                     float* outIm, uint64_t m, bool inverse) {
  radix4PassBody(tw, sRe, sIm, outRe, outIm, m, inverse);
}

void radix4Pass(const float* tw, const float* sRe, const float* sIm, float* outRe, float* outIm,
                uint64_t m, bool inverse) {
  if (kHaveAvx2) {
    radix4PassAvx2(tw, sRe, sIm, outRe, outIm, m, inverse);
  } else {
    radix4PassPlain(tw, sRe, sIm, outRe, outIm, m, inverse);
  }
}

// The mixed-radix plan's elementwise passes, over restrict rows so that the compiler runs
// several points per register with the same arithmetic, point by point.

// Sub-sequence r of B (every B-th point from r) into row r of d (rows of `count` points).
template <uint64_t B>
void deinterleave(const float* __restrict in, float* __restrict d, uint64_t count) {
  for (uint64_t j = 0; j < count; ++j) {
    for (uint64_t r = 0; r < B; ++r) d[r * count + j] = in[j * B + r];
  }
}

// deinterleave<3> four points per row at a time: the 12 inputs of three registers sorted into
// the three rows by shuffles.
void deinterleave3(const float* in, float* d, uint64_t count) {
  uint64_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const __m128 a = _mm_loadu_ps(in + 3 * j), b = _mm_loadu_ps(in + 3 * j + 4);
    const __m128 c = _mm_loadu_ps(in + 3 * j + 8);
    // Row 0: a0 a3 b2 c1; row 1: a1 b0 b3 c2; row 2: a2 b1 c0 c3.
    const __m128 r0 = _mm_shuffle_ps(_mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 3, 0, 0)),
                                     _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2)),
                                     _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 r1 = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1)),
                                     _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3)),
                                     _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 r2 = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2)),
                                     _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 0, 0)),
                                     _MM_SHUFFLE(2, 0, 2, 0));
    _mm_storeu_ps(d + j, r0);
    _mm_storeu_ps(d + count + j, r1);
    _mm_storeu_ps(d + 2 * count + j, r2);
  }
  for (; j < count; ++j) {
    for (uint64_t r = 0; r < 3; ++r) d[r * count + j] = in[j * 3 + r];
  }
}

// y[k] x (w[k] conjugated when inverse), in place.
void twiddleRow(float* __restrict yr, float* __restrict yi, const float* __restrict wr,
                const float* __restrict wi, float conj, uint64_t count) {
  for (uint64_t k = 0; k < count; ++k) {
    const float ar = yr[k], ai = yi[k], br = wr[k], bi = conj * wi[k];
    yr[k] = ar * br - ai * bi;
    yi[k] = ar * bi + ai * br;
  }
}

// Radix-3 butterflies across rows y0, y1, y2; s = -+sin 120 degrees.
void radix3Rows(float* __restrict y0r, float* __restrict y0i, float* __restrict y1r,
                float* __restrict y1i, float* __restrict y2r, float* __restrict y2i, float s,
                uint64_t count) {
  for (uint64_t k = 0; k < count; ++k) {
    const float sr = y1r[k] + y2r[k], si = y1i[k] + y2i[k];
    const float dr = y1r[k] - y2r[k], di = y1i[k] - y2i[k];
    const float mr = y0r[k] - 0.5f * sr, mi = y0i[k] - 0.5f * si;
    // s i d
    const float rr = -s * di, ri = s * dr;
    y0r[k] += sr;
    y0i[k] += si;
    y1r[k] = mr + rr;
    y1i[k] = mi + ri;
    y2r[k] = mr - rr;
    y2i[k] = mi - ri;
  }
}

// z[m] = (x[2m] + i x[2m + 1]) w[m] with w interleaved, into split rows.
void rotateIn(const float* __restrict x, const float* __restrict w, float* __restrict re,
              float* __restrict im, uint64_t count) {
  for (uint64_t m = 0; m < count; ++m) {
    const float zr = x[2 * m], zi = x[2 * m + 1];
    const float wr = w[2 * m], wi = w[2 * m + 1];
    re[m] = zr * wr - zi * wi;
    im[m] = zr * wi + zi * wr;
  }
}

// x[2m] + i x[2m + 1] = z[m] conj(w[m]), from split rows.
void rotateOut(const float* __restrict re, const float* __restrict im, const float* __restrict w,
               float* __restrict x, uint64_t count) {
  for (uint64_t m = 0; m < count; ++m) {
    const float zr = re[m], zi = im[m];
    const float wr = w[2 * m], wi = -w[2 * m + 1];
    x[2 * m] = zr * wr - zi * wi;
    x[2 * m + 1] = zr * wi + zi * wr;
  }
}

// Lanes in the opposite order, and the real and imaginary parts of four interleaved values.
__m128 reversed(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }
void split(const float* z, __m128& re, __m128& im) {
  const __m128 a = _mm_loadu_ps(z), b = _mm_loadu_ps(z + 4);
  re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}
void storeInterleaved(float* z, __m128 re, __m128 im) {
  _mm_storeu_ps(z, _mm_unpacklo_ps(re, im));
  _mm_storeu_ps(z + 4, _mm_unpackhi_ps(re, im));
}

// The forward unpack for k < count (a multiple of 4 at most n / 2 - 1), four k per register:
// bins k and n - 1 - k of X (interleaved) from the half-length spectrum (zr, zi) and the unpack
// factors u (interleaved), with the scalar loop's arithmetic in every lane.
void unpackBins(const float* zr, const float* zi, const float* u, float* X, uint64_t n,
                uint64_t count) {
  const __m128 half = _mm_set1_ps(0.5f), sign = _mm_set1_ps(-0.0f);
  for (uint64_t k = 0; k < count; k += 4) {
    const uint64_t j = n - 4 - k;  // lanes k .. k + 3 pair with n - 1 - k .. n - 4 - k
    const __m128 zkr = _mm_loadu_ps(zr + k), zki = _mm_loadu_ps(zi + k);
    const __m128 zjr = reversed(_mm_loadu_ps(zr + j));
    const __m128 zji = _mm_xor_ps(reversed(_mm_loadu_ps(zi + j)), sign);  // conj(Z[j])
    const __m128 er = _mm_mul_ps(half, _mm_add_ps(zkr, zjr));
    const __m128 ei = _mm_mul_ps(half, _mm_add_ps(zki, zji));
    const __m128 gr = _mm_mul_ps(half, _mm_sub_ps(zkr, zjr));
    const __m128 gi = _mm_mul_ps(half, _mm_sub_ps(zki, zji));
    __m128 ur, ui;
    split(u + 2 * k, ur, ui);
    const __m128 fr = _mm_sub_ps(_mm_mul_ps(ur, gr), _mm_mul_ps(ui, gi));
    const __m128 fi = _mm_add_ps(_mm_mul_ps(ur, gi), _mm_mul_ps(ui, gr));
    storeInterleaved(X + 2 * k, _mm_add_ps(er, fr), _mm_add_ps(ei, fi));
    storeInterleaved(X + 2 * j, reversed(_mm_sub_ps(er, fr)),
                     reversed(_mm_xor_ps(_mm_sub_ps(ei, fi), sign)));
  }
}

// The inverse pack for k < count (as above): the half-length spectrum (zr, zi) at k and
// n - 1 - k from the bins X (interleaved) and the unpack factors u.
void packBins(const float* X, const float* u, float* zr, float* zi, uint64_t n, uint64_t count) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  for (uint64_t k = 0; k < count; k += 4) {
    const uint64_t j = n - 4 - k;
    __m128 xkr, xki, xjr, xji;
    split(X + 2 * k, xkr, xki);
    split(X + 2 * j, xjr, xji);
    xjr = reversed(xjr);
    xji = _mm_xor_ps(reversed(xji), sign);  // conj(X[j])
    const __m128 er = _mm_add_ps(xkr, xjr), ei = _mm_add_ps(xki, xji);
    const __m128 dr = _mm_sub_ps(xkr, xjr), di = _mm_sub_ps(xki, xji);
    __m128 ur, ui;
    split(u + 2 * k, ur, ui);
    const __m128 gr = _mm_add_ps(_mm_mul_ps(dr, ur), _mm_mul_ps(di, ui));
    const __m128 gi = _mm_sub_ps(_mm_mul_ps(di, ur), _mm_mul_ps(dr, ui));
    _mm_storeu_ps(zr + k, _mm_add_ps(er, gr));
    _mm_storeu_ps(zi + k, _mm_add_ps(ei, gi));
    _mm_storeu_ps(zr + j, reversed(_mm_sub_ps(er, gr)));
    _mm_storeu_ps(zi + j, reversed(_mm_xor_ps(_mm_sub_ps(ei, gi), sign)));
  }
}

// radix4PassBody for m = 4 over `groups` consecutive groups of 16 points: one group per
// register, lane i taking the body's arithmetic for its i.
void radix4PassOfFour(const float* tw, const float* sRe, const float* sIm, float* outRe,
                      float* outIm, uint64_t groups, bool inverse) {
  const __m128 rot = _mm_set1_ps(inverse ? -1.0f : 1.0f);
  const __m128 conj = _mm_set1_ps(inverse ? -1.0f : 1.0f);
  const __m128 w1r = _mm_loadu_ps(tw), w1i = _mm_mul_ps(conj, _mm_loadu_ps(tw + 4));
  const __m128 w2r = _mm_loadu_ps(tw + 8), w2i = _mm_mul_ps(conj, _mm_loadu_ps(tw + 12));
  const __m128 w3r = _mm_loadu_ps(tw + 16), w3i = _mm_mul_ps(conj, _mm_loadu_ps(tw + 20));
  // a x w, as the body forms it: (ar wr - ai wi, ar wi + ai wr).
  const auto turn = [](__m128 ar, __m128 ai, __m128 wr, __m128 wi, __m128& outR, __m128& outI) {
    outR = _mm_sub_ps(_mm_mul_ps(ar, wr), _mm_mul_ps(ai, wi));
    outI = _mm_add_ps(_mm_mul_ps(ar, wi), _mm_mul_ps(ai, wr));
  };
  for (uint64_t g = 0; g < 16 * groups; g += 16) {
    const float* r = sRe + g;
    const float* i = sIm + g;
    const __m128 a0r = _mm_loadu_ps(r), a0i = _mm_loadu_ps(i);
    __m128 a1r, a1i, a2r, a2i, a3r, a3i;
    turn(_mm_loadu_ps(r + 4), _mm_loadu_ps(i + 4), w1r, w1i, a1r, a1i);
    turn(_mm_loadu_ps(r + 8), _mm_loadu_ps(i + 8), w2r, w2i, a2r, a2i);
    turn(_mm_loadu_ps(r + 12), _mm_loadu_ps(i + 12), w3r, w3i, a3r, a3i);
    const __m128 t0r = _mm_add_ps(a0r, a2r), t0i = _mm_add_ps(a0i, a2i);
    const __m128 t1r = _mm_sub_ps(a0r, a2r), t1i = _mm_sub_ps(a0i, a2i);
    const __m128 t2r = _mm_add_ps(a1r, a3r), t2i = _mm_add_ps(a1i, a3i);
    const __m128 t3r = _mm_sub_ps(a1r, a3r), t3i = _mm_sub_ps(a1i, a3i);
    const __m128 rt3i = _mm_mul_ps(rot, t3i), rt3r = _mm_mul_ps(rot, t3r);
    float* oR = outRe + g;
    float* oI = outIm + g;
    _mm_storeu_ps(oR, _mm_add_ps(t0r, t2r));
    _mm_storeu_ps(oI, _mm_add_ps(t0i, t2i));
    _mm_storeu_ps(oR + 8, _mm_sub_ps(t0r, t2r));
    _mm_storeu_ps(oI + 8, _mm_sub_ps(t0i, t2i));
    _mm_storeu_ps(oR + 4, _mm_add_ps(t1r, rt3i));
    _mm_storeu_ps(oI + 4, _mm_sub_ps(t1i, rt3r));
    _mm_storeu_ps(oR + 12, _mm_sub_ps(t1r, rt3i));
    _mm_storeu_ps(oI + 12, _mm_add_ps(t1i, rt3r));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Power-of-two part

void PowerOfTwoFft::setSize(uint64_t size) {
  size_ = size;
  const uint64_t entries = 3 * size / 4;
  twRe_.assign(entries, 0.0f);
  twIm_.assign(entries, 0.0f);
  for (uint64_t j = 0; j < entries; ++j) {
    const MixedRadixFft::Complex w =
        unitAt(-kTwoPi * static_cast<double>(j) / static_cast<double>(size));
    twRe_[j] = w.real();
    twIm_[j] = w.imag();
  }
  workRe_.assign(size, 0.0f);
  workIm_.assign(size, 0.0f);
  // The radix-4 passes' twiddles, level by level in the order the pass reads them: for the
  // level of `s` points (m = s / 4, step = size / s), w1 = tw[i step], w2 = tw[2 i step] and
  // w3 = tw[3 i step] for i < m, each as m real parts then m imaginary parts.
  levelTwiddles_.clear();
  for (uint64_t s = size; s > 4; s /= 4) {
    const uint64_t m = s / 4, step = size / s;
    std::vector<float> t(6 * m);
    for (uint64_t i = 0; i < m; ++i) {
      for (uint64_t q = 1; q <= 3; ++q) {
        t[(2 * q - 2) * m + i] = twRe_[q * i * step];
        t[(2 * q - 1) * m + i] = twIm_[q * i * step];
      }
    }
    levelTwiddles_.push_back(std::move(t));
  }
  // Below the levels of more than 4 points the recursion ends in leaves of 4, 2 or 1 points;
  // leaf j (in output order) reads its points from the base whose base-4 digits are j's
  // reversed, a stride of size / leaf apart.
  leafSize_ = size == 0 ? 0 : size >> (2 * levelTwiddles_.size());
  leafBase_.assign(leafSize_ == 0 ? 0 : size / leafSize_, 0);
  for (uint64_t j = 0; j < leafBase_.size(); ++j) {
    uint64_t x = j, base = 0;
    for (size_t d = 0; d < levelTwiddles_.size(); ++d, x /= 4) base = 4 * base + x % 4;
    leafBase_[j] = static_cast<uint32_t>(base);
  }
}

void PowerOfTwoFft::fourPoint(const float* inRe, const float* inIm, uint64_t stride,
                              float* outRe, float* outIm, bool inverse) {
  // The rotation by -i (forward) or +i (inverse) of the radix-4 butterfly.
  const float rot = inverse ? -1.0f : 1.0f;
  const float a0r = inRe[0], a0i = inIm[0];
  const float a1r = inRe[stride], a1i = inIm[stride];
  const float a2r = inRe[2 * stride], a2i = inIm[2 * stride];
  const float a3r = inRe[3 * stride], a3i = inIm[3 * stride];
  const float t0r = a0r + a2r, t0i = a0i + a2i, t1r = a0r - a2r, t1i = a0i - a2i;
  const float t2r = a1r + a3r, t2i = a1i + a3i, t3r = a1r - a3r, t3i = a1i - a3i;
  outRe[0] = t0r + t2r;
  outIm[0] = t0i + t2i;
  outRe[2] = t0r - t2r;
  outIm[2] = t0i - t2i;
  // t1 -/+ i t3
  outRe[1] = t1r + rot * t3i;
  outIm[1] = t1i - rot * t3r;
  outRe[3] = t1r - rot * t3i;
  outIm[3] = t1i + rot * t3r;
}

void PowerOfTwoFft::run(const float* inRe, const float* inIm, float* outRe, float* outIm,
                        bool inverse) {
  if (size_ == 0) return;
  // The recursion of radix-4 levels, run level by level from the leaves up: the level at depth
  // d (the whole size at 0) writes out when d is even and the work arrays when it is odd, and
  // each group of a level reads the four quarter transforms below it from the other buffer.
  const size_t passes = levelTwiddles_.size();
  float* const buffers[2][2] = {{outRe, outIm}, {workRe_.data(), workIm_.data()}};
  const auto at = [&](size_t depth) { return buffers[depth % 2]; };
  leaves(inRe, inIm, at(passes)[0], at(passes)[1], inverse);
  for (size_t d = passes; d-- > 0;) {
    const uint64_t groupSize = size_ >> (2 * d), m = groupSize / 4;
    const float* tw = levelTwiddles_[d].data();
    const float* sRe = at(d + 1)[0];
    const float* sIm = at(d + 1)[1];
    float* oRe = at(d)[0];
    float* oIm = at(d)[1];
    if (m == 4) {
      radix4PassOfFour(tw, sRe, sIm, oRe, oIm, size_ / groupSize, inverse);
      continue;
    }
    for (uint64_t g = 0; g < size_; g += groupSize) {
      radix4Pass(tw, sRe + g, sIm + g, oRe + g, oIm + g, m, inverse);
    }
  }
}

void PowerOfTwoFft::leaves(const float* inRe, const float* inIm, float* outRe, float* outIm,
                           bool inverse) const {
  const uint64_t leaf = leafSize_, stride = size_ / leaf, count = leafBase_.size();
  if (leaf == 4 && count >= 4) {
    fourPointLeaves(inRe, inIm, outRe, outIm, inverse);
    return;
  }
  for (uint64_t j = 0; j < count; ++j) {
    const uint64_t b = leafBase_[j];
    float* re = outRe + j * leaf;
    float* im = outIm + j * leaf;
    if (leaf == 1) {
      re[0] = inRe[b];
      im[0] = inIm[b];
    } else if (leaf == 2) {
      const float ar = inRe[b], ai = inIm[b], br = inRe[b + stride], bi = inIm[b + stride];
      re[0] = ar + br;
      im[0] = ai + bi;
      re[1] = ar - br;
      im[1] = ai - bi;
    } else {
      fourPoint(inRe + b, inIm + b, stride, re, im, inverse);
    }
  }
}

void PowerOfTwoFft::fourPointLeaves(const float* inRe, const float* inIm, float* outRe,
                                    float* outIm, bool inverse) const {
  // The leaves j, j + q, j + 2q and j + 3q (q = a quarter of the leaf count) read four
  // neighbouring inputs at every tap: one register per tap, one leaf per lane, each lane with
  // fourPoint's arithmetic; the outputs are turned back to one leaf per register to be stored.
  const uint64_t stride = size_ / 4, quarter = leafBase_.size() / 4;
  const __m128 rot = _mm_set1_ps(inverse ? -1.0f : 1.0f);
  for (uint64_t j = 0; j < quarter; ++j) {
    const uint64_t b = leafBase_[j];
    const __m128 a0r = _mm_loadu_ps(inRe + b), a0i = _mm_loadu_ps(inIm + b);
    const __m128 a1r = _mm_loadu_ps(inRe + b + stride), a1i = _mm_loadu_ps(inIm + b + stride);
    const __m128 a2r = _mm_loadu_ps(inRe + b + 2 * stride);
    const __m128 a2i = _mm_loadu_ps(inIm + b + 2 * stride);
    const __m128 a3r = _mm_loadu_ps(inRe + b + 3 * stride);
    const __m128 a3i = _mm_loadu_ps(inIm + b + 3 * stride);
    const __m128 t0r = _mm_add_ps(a0r, a2r), t0i = _mm_add_ps(a0i, a2i);
    const __m128 t1r = _mm_sub_ps(a0r, a2r), t1i = _mm_sub_ps(a0i, a2i);
    const __m128 t2r = _mm_add_ps(a1r, a3r), t2i = _mm_add_ps(a1i, a3i);
    const __m128 t3r = _mm_sub_ps(a1r, a3r), t3i = _mm_sub_ps(a1i, a3i);
    const __m128 rt3i = _mm_mul_ps(rot, t3i), rt3r = _mm_mul_ps(rot, t3r);
    __m128 r0 = _mm_add_ps(t0r, t2r), r1 = _mm_add_ps(t1r, rt3i);
    __m128 r2 = _mm_sub_ps(t0r, t2r), r3 = _mm_sub_ps(t1r, rt3i);
    __m128 i0 = _mm_add_ps(t0i, t2i), i1 = _mm_sub_ps(t1i, rt3r);
    __m128 i2 = _mm_sub_ps(t0i, t2i), i3 = _mm_add_ps(t1i, rt3r);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _MM_TRANSPOSE4_PS(i0, i1, i2, i3);
    const __m128 re[4] = {r0, r1, r2, r3}, im[4] = {i0, i1, i2, i3};
    for (uint64_t q = 0; q < 4; ++q) {
      _mm_storeu_ps(outRe + 4 * j + q * stride, re[q]);
      _mm_storeu_ps(outIm + 4 * j + q * stride, im[q]);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Mixed-radix plan

void MixedRadixFft::setSize(uint64_t N) {
  // Both checks come before any member changes, so a rejected size leaves the former plan usable.
  // N = 96 gives n = 48 = 16 x 3 and passes; N = 960 gives n = 480 = 32 x 15 and throws.
  if (N % 2 != 0) {
    throw std::invalid_argument("MixedRadixFft: the real transform size " + std::to_string(N) +
                                " is odd; it must be even");
  }
  // Zero is a valid, empty size and must bypass the halving loop, which would never end on it.
  if (N > 0) {
    uint64_t odd = N / 2;
    while (odd % 2 == 0) odd /= 2;
    if (odd != 1 && odd != 3 && odd != 5) {
      throw std::invalid_argument("MixedRadixFft: the real transform size " + std::to_string(N) +
                                  " has the odd factor " + std::to_string(odd) +
                                  "; only 1, 3 and 5 are supported");
    }
  }
  N_ = N;
  planComplex(N / 2);
  // Each buffer holds n real parts followed by n imaginary parts.
  buffer1_.assign(2 * n_, 0.0f);
  buffer2_.assign(2 * n_, 0.0f);
  // Factors for k = 0..n/2, the half of the bins from which the mirrored half follows. The angle
  // joins the half-bin twiddle of the odd samples with a turn by -pi/2, which cancels the i that
  // packing put on them.
  unpack_.assign(N == 0 ? 0 : N / 4 + 1, Complex{});
  for (uint64_t k = 0; k < unpack_.size(); ++k) {
    unpack_[k] = unitAt(-kTwoPi * (static_cast<double>(k) + 0.5) / static_cast<double>(N) -
                        kPi / 2.0);
  }
  // Turning point m by m/N of a circle shifts the n-point spectrum by half a bin, since m/N = 0.5
  // m/n.
  rotation_.assign(n_, Complex{});
  for (uint64_t m = 0; m < n_; ++m) {
    rotation_[m] = unitAt(-kTwoPi * static_cast<double>(m) / static_cast<double>(N));
  }
}

// Splits n into A B and lists the steps of the complex transform: B interleaved groups of A points
// are transformed separately, multiplied by twiddles and joined by a radix-B butterfly. For n =
// 48, A = 16 and B = 3 give six steps; B = 5 gives eight, and a pure power of two a single one.
void MixedRadixFft::planComplex(uint64_t n) {
  n_ = n;
  steps_.clear();
  // Must return early, as the factoring loop below would never end on zero.
  if (n == 0) {
    // The empty plan: no points, no steps.
    A_ = 0;
    B_ = 0;
    deinterleave_.clear();
    stageTwRe_.clear();
    stageTwIm_.clear();
    inner_.setSize(0);
    return;
  }
  A_ = 1;
  B_ = n;
  while (B_ % 2 == 0) {
    A_ *= 2;
    B_ /= 2;
  }
  deinterleave_.assign(2 * n, 0.0f);
  inner_.setSize(A_);
  stageTwRe_.assign(A_ * (B_ - 1), 0.0f);
  stageTwIm_.assign(A_ * (B_ - 1), 0.0f);
  // Group 0 has twiddles of 1 and gets no row, so the row of group r starts at (r - 1) A.
  for (uint64_t r = 1; r < B_; ++r) {
    for (uint64_t k = 0; k < A_; ++k) {
      const Complex w = unitAt(-kTwoPi * static_cast<double>(r * k) / static_cast<double>(n));
      stageTwRe_[(r - 1) * A_ + k] = w.real();
      stageTwIm_[(r - 1) * A_ + k] = w.imag();
    }
  }
  if (B_ == 1) {
    steps_.push_back({FftStep::kWhole, 0});
    return;
  }
  // The order is binding: the inner transforms read what the deinterleave step stored, and the
  // last two steps rework their output in place. The offset selects the group an inner step
  // handles.
  steps_.push_back({B_ == 3 ? FftStep::kDeinterleave3 : FftStep::kDeinterleave5, 0});
  steps_.push_back({FftStep::kFirstInner, 0});
  for (uint64_t r = 1; r < B_; ++r) steps_.push_back({FftStep::kInner, r * A_});
  steps_.push_back({FftStep::kTwiddle, 0});
  steps_.push_back({B_ == 3 ? FftStep::kRadix3 : FftStep::kRadix5, 0});
}

void MixedRadixFft::complexStep(uint64_t index, const float* inRe, const float* inIm,
                                float* outRe, float* outIm, bool inverse) {
  const FftStep& step = steps_[index];
  const uint64_t n = n_, A = A_;
  const float conj = inverse ? -1.0f : 1.0f;
  switch (step.kind) {
    case FftStep::kWhole:
      if (inverse) {
        inner_.inverse(inRe, inIm, outRe, outIm);
      } else {
        inner_.forward(inRe, inIm, outRe, outIm);
      }
      return;
    case FftStep::kDeinterleave3:
      deinterleave3(inRe, deinterleave_.data(), A);
      deinterleave3(inIm, deinterleave_.data() + n, A);
      return;
    case FftStep::kDeinterleave5:
      deinterleave<5>(inRe, deinterleave_.data(), A);
      deinterleave<5>(inIm, deinterleave_.data() + n, A);
      return;
    case FftStep::kFirstInner:
    case FftStep::kInner: {
      const uint64_t o = step.offset;
      const float* dRe = deinterleave_.data() + o;
      const float* dIm = deinterleave_.data() + n + o;
      if (inverse) {
        inner_.inverse(dRe, dIm, outRe + o, outIm + o);
      } else {
        inner_.forward(dRe, dIm, outRe + o, outIm + o);
      }
      return;
    }
    case FftStep::kTwiddle:
      for (uint64_t r = 1; r < B_; ++r) {
        twiddleRow(outRe + r * A, outIm + r * A, stageTwRe_.data() + (r - 1) * A,
                   stageTwIm_.data() + (r - 1) * A, conj, A);
      }
      return;
    case FftStep::kRadix3:
      // exp(-+2 pi i / 3) = -0.5 -+ 0.8660254 i
      radix3Rows(outRe, outIm, outRe + A, outIm + A, outRe + 2 * A, outIm + 2 * A,
                 inverse ? 0.8660254f : -0.8660254f, A);
      return;
    case FftStep::kRadix5: {
      // cos 72, cos 144 and -+sin 72, -+sin 144 degrees
      const float c1 = 0.309017f, c2 = -0.809017f;
      const float s1 = inverse ? 0.95105654f : -0.95105654f;
      const float s2 = inverse ? 0.58778524f : -0.58778524f;
      float *y0r = outRe, *y0i = outIm;
      float *y1r = outRe + A, *y1i = outIm + A;
      float *y2r = outRe + 2 * A, *y2i = outIm + 2 * A;
      float *y3r = outRe + 3 * A, *y3i = outIm + 3 * A;
      float *y4r = outRe + 4 * A, *y4i = outIm + 4 * A;
      for (uint64_t k = 0; k < A; ++k) {
        const float a1r = y1r[k] + y4r[k], a1i = y1i[k] + y4i[k];
        const float b1r = y1r[k] - y4r[k], b1i = y1i[k] - y4i[k];
        const float a2r = y2r[k] + y3r[k], a2i = y2i[k] + y3i[k];
        const float b2r = y2r[k] - y3r[k], b2i = y2i[k] - y3i[k];
        const float x0r = y0r[k], x0i = y0i[k];
        // q = 1 and 4: y0 + c1 a1 + c2 a2 +- i (s1 b1 + s2 b2)
        const float m1r = x0r + c1 * a1r + c2 * a2r, m1i = x0i + c1 * a1i + c2 * a2i;
        const float n1r = s1 * b1r + s2 * b2r, n1i = s1 * b1i + s2 * b2i;
        // q = 2 and 3: y0 + c2 a1 + c1 a2 +- i (s2 b1 - s1 b2)
        const float m2r = x0r + c2 * a1r + c1 * a2r, m2i = x0i + c2 * a1i + c1 * a2i;
        const float n2r = s2 * b1r - s1 * b2r, n2i = s2 * b1i - s1 * b2i;
        y0r[k] = x0r + a1r + a2r;
        y0i[k] = x0i + a1i + a2i;
        y1r[k] = m1r - n1i;
        y1i[k] = m1i + n1r;
        y4r[k] = m1r + n1i;
        y4i[k] = m1i - n1r;
        y2r[k] = m2r - n2i;
        y2i[k] = m2i + n2r;
        y3r[k] = m2r + n2i;
        y3i[k] = m2i - n2r;
      }
      return;
    }
  }
}

void MixedRadixFft::forwardStep(uint64_t step, const float* x, Complex* X) {
  const uint64_t n = n_, S = steps_.size();
  if (n == 0) return;
  float* b1r = buffer1_.data();
  float* b1i = buffer1_.data() + n;
  float* b2r = buffer2_.data();
  float* b2i = buffer2_.data() + n;
  if (step == 0) {
    // z[m] = (x[2m] + i x[2m + 1]) rotation[m]
    rotateIn(x, reinterpret_cast<const float*>(rotation_.data()), b1r, b1i, n);
  } else if (step <= S) {
    complexStep(step - 1, b1r, b1i, b2r, b2i, false);
  } else if (step == S + 1) {
    // Unpack the two interleaved half-length spectra into the half-bin spectrum: bins k and
    // n - 1 - k from k, four k at a time while they stay clear of the middle; the rest (the
    // last two k write the middle bins twice) one by one, in order.
    const uint64_t paired = n / 2 >= 1 ? (n / 2 - 1) / 4 * 4 : 0;
    unpackBins(b2r, b2i, reinterpret_cast<const float*>(unpack_.data()),
               reinterpret_cast<float*>(X), n, paired);
    for (uint64_t k = paired; k <= n / 2; ++k) {
      const uint64_t j = n - 1 - k;
      const Complex zk{b2r[k], b2i[k]};
      const Complex zj{b2r[j], -b2i[j]};  // conj(Z[j])
      const Complex e = 0.5f * (zk + zj);
      const Complex g = 0.5f * (zk - zj);
      const Complex f = cmul(unpack_[k], g);
      X[k] = e + f;
      X[j] = std::conj(e - f);
    }
  }
}

void MixedRadixFft::inverseStep(uint64_t step, const Complex* X, float* x) {
  const uint64_t n = n_, S = steps_.size();
  if (n == 0) return;
  float* b1r = buffer1_.data();
  float* b1i = buffer1_.data() + n;
  float* b2r = buffer2_.data();
  float* b2i = buffer2_.data() + n;
  if (step == 0) {
    // Pack the half-bin spectrum into one half-length complex spectrum: k and n - 1 - k from k,
    // four k at a time while they stay clear of the middle; the rest (the last two k write the
    // middle twice) one by one, in order.
    const uint64_t paired = n / 2 >= 1 ? (n / 2 - 1) / 4 * 4 : 0;
    packBins(reinterpret_cast<const float*>(X), reinterpret_cast<const float*>(unpack_.data()),
             b2r, b2i, n, paired);
    for (uint64_t k = paired; k <= n / 2; ++k) {
      const uint64_t j = n - 1 - k;
      const Complex xj = std::conj(X[j]);
      const Complex e = X[k] + xj;
      const Complex g = cmulConj(X[k] - xj, unpack_[k]);
      const Complex zk = e + g;
      const Complex zj = std::conj(e - g);
      b2r[k] = zk.real();
      b2i[k] = zk.imag();
      b2r[j] = zj.real();
      b2i[j] = zj.imag();
    }
  } else if (step <= S) {
    complexStep(step - 1, b2r, b2i, b1r, b1i, true);
  } else if (step == S + 1) {
    rotateOut(b1r, b1i, reinterpret_cast<const float*>(rotation_.data()), x, n);
  }
}

}  // namespace sorvex::dsp
