#pragma once
// Rank-generic strided copies and broadcasting loops, used both for constant folding and by
// the execution plan. None of these allocate.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nn::detail {

constexpr int kMaxRank = 8;

// Row-major strides of a shape.
inline std::vector<int64_t> stridesOf(const std::vector<int64_t>& shape) {
  std::vector<int64_t> s(shape.size(), 1);
  for (int k = int(shape.size()) - 2; k >= 0; --k) s[size_t(k)] = s[size_t(k) + 1] * shape[size_t(k) + 1];
  return s;
}

// out[i0..] = in[sum ik * inStride[k]] for every index of `dims`; out written with outStride.
template <class T>
void stridedCopy(const T* in, const int64_t* inStride, T* out, const int64_t* outStride,
                 const int64_t* dims, int rank) {
  if (rank == 0) {
    *out = *in;
    return;
  }
  for (int k = 0; k < rank; ++k)
    if (dims[k] == 0) return;
  int64_t idx[kMaxRank] = {};
  const int last = rank - 1;
  const int64_t n = dims[last], is = inStride[last], os = outStride[last];
  while (true) {
    if (is == 1 && os == 1) {
      for (int64_t j = 0; j < n; ++j) out[j] = in[j];
    } else {
      for (int64_t j = 0; j < n; ++j) out[j * os] = in[j * is];
    }
    int k = last - 1;
    for (; k >= 0; --k) {
      ++idx[k];
      in += inStride[k];
      out += outStride[k];
      if (idx[k] < dims[k]) break;
      in -= inStride[k] * dims[k];
      out -= outStride[k] * dims[k];
      idx[k] = 0;
    }
    if (k < 0) return;
  }
}

// Strides of `shape` broadcast to `outShape` (right-aligned): 0 where the input has size 1.
inline std::vector<int64_t> broadcastStrides(const std::vector<int64_t>& shape,
                                             const std::vector<int64_t>& outShape) {
  std::vector<int64_t> s(outShape.size(), 0);
  const auto own = stridesOf(shape);
  const size_t off = outShape.size() - shape.size();
  for (size_t k = 0; k < shape.size(); ++k) s[off + k] = shape[k] == 1 ? 0 : own[k];
  return s;
}

// out[i] = f(a[ia], b[ib]) over `dims` with broadcast strides sa, sb; out contiguous.
template <class A, class B, class O, class F>
void broadcastBinary(const A* a, const int64_t* sa, const B* b, const int64_t* sb, O* out,
                     const int64_t* dims, int rank, F f) {
  if (rank == 0) {
    *out = f(*a, *b);
    return;
  }
  for (int k = 0; k < rank; ++k)
    if (dims[k] == 0) return;
  int64_t idx[kMaxRank] = {};
  const int last = rank - 1;
  const int64_t n = dims[last], ia = sa[last], ib = sb[last];
  while (true) {
    if (ia == 1 && ib == 1) {
      for (int64_t j = 0; j < n; ++j) out[j] = f(a[j], b[j]);
    } else if (ia == 1 && ib == 0) {
      const B bv = *b;
      for (int64_t j = 0; j < n; ++j) out[j] = f(a[j], bv);
    } else if (ia == 0 && ib == 1) {
      const A av = *a;
      for (int64_t j = 0; j < n; ++j) out[j] = f(av, b[j]);
    } else {
      for (int64_t j = 0; j < n; ++j) out[j] = f(a[j * ia], b[j * ib]);
    }
    out += n;
    int k = last - 1;
    for (; k >= 0; --k) {
      ++idx[k];
      a += sa[k];
      b += sb[k];
      if (idx[k] < dims[k]) break;
      a -= sa[k] * dims[k];
      b -= sb[k] * dims[k];
      idx[k] = 0;
    }
    if (k < 0) return;
  }
}

}  // namespace nn::detail
