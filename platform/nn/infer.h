#pragma once
// Shape inference and constant folding at one concrete stream length.

#include <string>
#include <vector>

#include "platform/nn/graph.h"

namespace nn::detail {

// Everything known about the graph's values at one stream length.
struct Sample {
  std::vector<std::vector<int64_t>> shape;
  std::vector<DataType> type;
  std::vector<DataPtr> data;  // folded data, null for values computed at run time
  std::vector<char> known;
};

// Thrown by inference at an If whose condition is constant: the caller inlines the branch.
struct InlineIf {
  const Node* node;
  bool condition;
};

// Infers every live node's outputs for the given input shapes; folds constant nodes.
Sample inferAtLength(const Graph& g, const std::vector<std::vector<int64_t>>& inputShapes);

}  // namespace nn::detail
