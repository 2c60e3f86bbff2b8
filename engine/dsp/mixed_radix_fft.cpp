#include "engine/dsp/mixed_radix_fft.h"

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
}

void PowerOfTwoFft::run(const float* inRe, const float* inIm, float* outRe, float* outIm,
                        bool inverse) {
  if (size_ == 0) return;
  level(inRe, inIm, 1, outRe, outIm, workRe_.data(), workIm_.data(), size_, inverse);
}

void PowerOfTwoFft::level(const float* inRe, const float* inIm, uint64_t stride, float* outRe,
                          float* outIm, float* scratchRe, float* scratchIm, uint64_t size,
                          bool inverse) {
  if (size == 1) {
    outRe[0] = inRe[0];
    outIm[0] = inIm[0];
    return;
  }
  if (size == 2) {
    const float ar = inRe[0], ai = inIm[0], br = inRe[stride], bi = inIm[stride];
    outRe[0] = ar + br;
    outIm[0] = ai + bi;
    outRe[1] = ar - br;
    outIm[1] = ai - bi;
    return;
  }
  // The rotation by -i (forward) or +i (inverse) of the radix-4 butterfly.
  const float rot = inverse ? -1.0f : 1.0f;
  const uint64_t m = size / 4;
  if (size == 4) {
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
    return;
  }
  // The four decimated quarter transforms into the scratch array (using out as their scratch),
  // then one radix-4 pass from scratch into out.
  for (uint64_t q = 0; q < 4; ++q) {
    level(inRe + q * stride, inIm + q * stride, 4 * stride, scratchRe + q * m, scratchIm + q * m,
          outRe + q * m, outIm + q * m, m, inverse);
  }
  // The level's own twiddle table: level 0 is the whole size, each further level a quarter.
  size_t depth = 0;
  for (uint64_t s = size_; s > size; s /= 4) ++depth;
  radix4Pass(levelTwiddles_[depth].data(), scratchRe, scratchIm, outRe, outIm, m, inverse);
}

// ---------------------------------------------------------------------------------------------
// Mixed-radix plan

void MixedRadixFft::setSize(uint64_t N) {
  if (N % 2 != 0) {
    throw std::invalid_argument("MixedRadixFft: the real transform size " + std::to_string(N) +
                                " is odd; it must be even");
  }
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
  buffer1_.assign(2 * n_, 0.0f);
  buffer2_.assign(2 * n_, 0.0f);
  unpack_.assign(N == 0 ? 0 : N / 4 + 1, Complex{});
  for (uint64_t k = 0; k < unpack_.size(); ++k) {
    unpack_[k] = unitAt(-kTwoPi * (static_cast<double>(k) + 0.5) / static_cast<double>(N) -
                        kPi / 2.0);
  }
  rotation_.assign(n_, Complex{});
  for (uint64_t m = 0; m < n_; ++m) {
    rotation_[m] = unitAt(-kTwoPi * static_cast<double>(m) / static_cast<double>(N));
  }
}

void MixedRadixFft::planComplex(uint64_t n) {
  n_ = n;
  steps_.clear();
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
    case FftStep::kDeinterleave5: {
      const uint64_t B = step.kind == FftStep::kDeinterleave3 ? 3 : 5;
      float* dRe = deinterleave_.data();
      float* dIm = deinterleave_.data() + n;
      for (uint64_t r = 0; r < B; ++r) {
        for (uint64_t j = 0; j < A; ++j) {
          dRe[r * A + j] = inRe[j * B + r];
          dIm[r * A + j] = inIm[j * B + r];
        }
      }
      return;
    }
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
        float* yr = outRe + r * A;
        float* yi = outIm + r * A;
        const float* wr = stageTwRe_.data() + (r - 1) * A;
        const float* wi = stageTwIm_.data() + (r - 1) * A;
        for (uint64_t k = 0; k < A; ++k) {
          const float ar = yr[k], ai = yi[k], br = wr[k], bi = conj * wi[k];
          yr[k] = ar * br - ai * bi;
          yi[k] = ar * bi + ai * br;
        }
      }
      return;
    case FftStep::kRadix3: {
      // exp(-+2 pi i / 3) = -0.5 -+ 0.8660254 i
      const float s = inverse ? 0.8660254f : -0.8660254f;
      float *y0r = outRe, *y0i = outIm, *y1r = outRe + A, *y1i = outIm + A;
      float *y2r = outRe + 2 * A, *y2i = outIm + 2 * A;
      for (uint64_t k = 0; k < A; ++k) {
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
      return;
    }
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
    for (uint64_t m = 0; m < n; ++m) {
      const float zr = x[2 * m], zi = x[2 * m + 1];
      const float wr = rotation_[m].real(), wi = rotation_[m].imag();
      b1r[m] = zr * wr - zi * wi;
      b1i[m] = zr * wi + zi * wr;
    }
  } else if (step <= S) {
    complexStep(step - 1, b1r, b1i, b2r, b2i, false);
  } else if (step == S + 1) {
    // Unpack the two interleaved half-length spectra into the half-bin spectrum.
    for (uint64_t k = 0; k <= n / 2; ++k) {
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
    // Pack the half-bin spectrum into one half-length complex spectrum.
    for (uint64_t k = 0; k <= n / 2; ++k) {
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
    for (uint64_t m = 0; m < n; ++m) {
      const float zr = b1r[m], zi = b1i[m];
      const float wr = rotation_[m].real(), wi = -rotation_[m].imag();
      x[2 * m] = zr * wr - zi * wi;
      x[2 * m + 1] = zr * wi + zi * wr;
    }
  }
}

}  // namespace sorvex::dsp
