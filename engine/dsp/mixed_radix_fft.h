#pragma once
// The real-signal FFT of the timbre path. N real samples become N/2 complex bins whose bin k lies
// at (k + 0.5) / N cycles per sample (no separate DC or Nyquist bin), and back. Inside it runs a
// single-precision complex FFT of n = N/2 = A x B points on split real and imaginary arrays: A a
// power of two by a self-sorting radix-4 recursion, combined with one radix-3 or radix-5 stage
// (B = 3 or 5) or none (B = 1). Both directions are unnormalised: forward then inverse multiplies
// by N.
//
// A transform is a fixed, numbered list of steps (stepCount(), run 0 to stepCount() - 1 in order),
// so that a caller may spread one transform over time; transform steps keep their state in the
// plan's buffers, so one plan runs one transform at a time.
//
// Threads: setSize allocates and runs on the control thread; the steps allocate nothing and run on
// the thread that owns the plan. Invariant: after setSize(N) with N > 0, n = A x B with A a power
// of two and B in {1, 3, 5}; setSize(0) gives the empty plan (no steps).

#include <complex>
#include <cstdint>
#include <vector>

namespace sorvex::dsp {

// Self-sorting radix-4 decimation-in-time complex FFT of a power-of-two size on split arrays.
class PowerOfTwoFft {
 public:
  // Size A, a power of two (1 included). Allocates.
  void setSize(uint64_t size);
  uint64_t size() const { return size_; }

  // out := FFT(in) (inverse: conjugated twiddles, no scaling). in and out must not overlap.
  void forward(const float* inRe, const float* inIm, float* outRe, float* outIm) {
    run(inRe, inIm, outRe, outIm, false);
  }
  void inverse(const float* inRe, const float* inIm, float* outRe, float* outIm) {
    run(inRe, inIm, outRe, outIm, true);
  }

 private:
  void run(const float* inRe, const float* inIm, float* outRe, float* outIm, bool inverse);
  // The recursion's leaves: leaf j's transform of leafSize_ points from leafBase_[j] (a stride
  // of size / leafSize_ apart) into out at j x leafSize_.
  void leaves(const float* inRe, const float* inIm, float* outRe, float* outIm,
              bool inverse) const;
  void fourPointLeaves(const float* inRe, const float* inIm, float* outRe, float* outIm,
                       bool inverse) const;
  // The 4-point transform of in[0], in[stride], in[2 stride], in[3 stride] into out[0 .. 3].
  static void fourPoint(const float* inRe, const float* inIm, uint64_t stride, float* outRe,
                        float* outIm, bool inverse);

  uint64_t size_ = 0;
  std::vector<float> twRe_, twIm_;      // entry j = exp(-2 pi i j / A), j < 3A/4
  std::vector<float> workRe_, workIm_;  // A points
  // Per level of more than 4 points (the whole size first, then each quarter): the radix-4
  // pass's three twiddles in reading order, real parts then imaginary parts, 6 m values.
  std::vector<std::vector<float>> levelTwiddles_;
  uint64_t leafSize_ = 0;            // 4, 2 or 1 (0 for the empty plan)
  std::vector<uint32_t> leafBase_;   // size / leafSize_ entries
};

// One step of the complex part of the plan.
struct FftStep {
  enum Kind : int32_t {
    kWhole = 0,           // B = 1: the inner FFT of all n points
    kDeinterleave3 = 2,   // split the input into 3 decimated sub-sequences
    kDeinterleave5 = 4,   // the same into 5
    kFirstInner = 6,      // inner FFT of sub-sequence 0
    kInner = 7,           // inner FFT of the sub-sequence at `offset`, written at `offset`
    kTwiddle = 8,         // outputs r A + k (r >= 1) times the stage twiddles
    kRadix3 = 10,         // radix-3 butterflies across the 3 outputs
    kRadix5 = 12,         // radix-5 butterflies across the 5 outputs
  };
  Kind kind;
  uint64_t offset;
};

class MixedRadixFft {
 public:
  using Complex = std::complex<float>;

  // The empty plan.
  MixedRadixFft() = default;

  // Plans the real transform of N samples. N = 0 gives the empty plan. Throws
  // std::invalid_argument when N is odd or when the odd part of N/2 is not 1, 3 or 5. Allocates.
  void setSize(uint64_t N);

  uint64_t size() const { return N_; }
  uint64_t binCount() const { return n_; }
  uint64_t powerOfTwoPart() const { return A_; }
  uint64_t oddPart() const { return B_; }
  const std::vector<FftStep>& complexSteps() const { return steps_; }

  // Steps of one real transform: the complex steps plus packing before and after (0 for the
  // empty plan).
  uint64_t stepCount() const { return n_ == 0 ? 0 : steps_.size() + 2; }

  // Forward: X[k] = sum over m of x[m] exp(-2 pi i (k + 0.5) m / N), from N real samples to
  // N/2 bins. Runs step `step` of that transform.
  void forwardStep(uint64_t step, const float* x, Complex* X);
  // Inverse: x[m] = sum over the N/2 bins and their conjugate mirror of
  // X[k] exp(+2 pi i (k + 0.5) m / N), from N/2 bins to N real samples.
  void inverseStep(uint64_t step, const Complex* X, float* x);

  // Every step in order.
  void forward(const float* x, Complex* X) {
    for (uint64_t s = 0; s < stepCount(); ++s) forwardStep(s, x, X);
  }
  void inverse(const Complex* X, float* x) {
    for (uint64_t s = 0; s < stepCount(); ++s) inverseStep(s, X, x);
  }

 private:
  void planComplex(uint64_t n);
  // Complex step `index` of the forward or inverse complex FFT, from (inRe, inIm) into
  // (outRe, outIm), each n points.
  void complexStep(uint64_t index, const float* inRe, const float* inIm, float* outRe,
                   float* outIm, bool inverse);

  uint64_t N_ = 0, n_ = 0, A_ = 0, B_ = 0;
  std::vector<float> deinterleave_;        // 2n: real parts, then imaginary parts
  PowerOfTwoFft inner_;
  std::vector<float> stageTwRe_, stageTwIm_;  // (r - 1) A + k: exp(-2 pi i r k / n)
  std::vector<FftStep> steps_;
  std::vector<float> buffer1_, buffer2_;   // 2n each: n real parts, then n imaginary parts
  std::vector<Complex> unpack_;            // N/4 + 1: exp(i (-2 pi (k + 0.5) / N - pi / 2))
  std::vector<Complex> rotation_;          // n: exp(-2 pi i m / N)
};

}  // namespace sorvex::dsp
