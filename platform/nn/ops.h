#pragma once
// Operator parameters: attributes and constant inputs resolved into plain numbers, with the
// differences between operator set versions handled in one place.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/nn/graph.h"

namespace nn::detail {

// Constant data of each node input (null when absent or not constant).
using ConstInputs = std::vector<DataPtr>;

int64_t normAxis(const Node& n, int64_t axis, int64_t rank);
std::vector<int64_t> intsOf(const Node& n, const DataPtr& d, const char* what);
std::vector<int64_t> broadcastShapes(const Node& n, const std::vector<int64_t>& a,
                                     const std::vector<int64_t>& b);

// Axes of Squeeze (empty result with `all` = squeeze every 1), Unsqueeze, Reduce*.
std::vector<int64_t> squeezeAxes(const Node& n, int64_t opset, const ConstInputs& c,
                                 const std::vector<int64_t>& shape);
std::vector<int64_t> unsqueezeAxes(const Node& n, int64_t opset, const ConstInputs& c,
                                   int64_t outRank);
// Reduced axes, sorted; empty when the node reduces nothing (noop_with_empty_axes).
std::vector<int64_t> reduceAxes(const Node& n, int64_t opset, const ConstInputs& c, int64_t rank);
std::vector<int64_t> splitSizes(const Node& n, int64_t opset, const ConstInputs& c, int64_t dim,
                                size_t outputs);

struct SliceAxis {
  int64_t axis, start, step, length;
};
std::vector<SliceAxis> sliceParams(const Node& n, int64_t opset, const ConstInputs& c,
                                   const std::vector<int64_t>& shape);

struct PadParams {
  std::vector<int64_t> begin, end;
  std::string mode;
  float value = 0;
};
PadParams padParams(const Node& n, int64_t opset, const ConstInputs& c, int64_t rank);

struct ConvGeom {
  int64_t group = 1;
  std::vector<int64_t> kernel, stride, dilation, padBegin, padEnd, outPad, outSpatial;
};
// Geometry of Conv (transposed = false) or ConvTranspose for input and weight shapes.
ConvGeom convGeom(const Node& n, const std::vector<int64_t>& x, const std::vector<int64_t>& w,
                  bool transposed);

void clipBounds(const Node& n, int64_t opset, const ConstInputs& c, float& lo, float& hi);

// Reshape target with 0 and -1 resolved.
std::vector<int64_t> reshapeTarget(const Node& n, const std::vector<int64_t>& in,
                                   std::vector<int64_t> target);

struct RnnGeom {
  int64_t hidden = 0, dirs = 1, layout = 0, seq = 0, batch = 0, input = 0, gates = 3;
  bool linearBeforeReset = false;
  std::string direction;
};
RnnGeom rnnGeom(const Node& n, const std::vector<int64_t>& x, const std::vector<int64_t>& w,
                bool lstm);

}  // namespace nn::detail
