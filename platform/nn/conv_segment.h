#pragma once
// One output row of a convolution's column matrix, as the plan describes it to the kernels.
// Plain data.

#include <cstdint>

namespace nn::detail {

// The columns [lo, hi) read the input from offset start on (by the column stride); the others
// are zero padding.
struct ConvSegment {
  int64_t start, lo, hi;
};

}  // namespace nn::detail
