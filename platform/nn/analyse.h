#pragma once
// Analysis and simplification of the full-sequence model.

#include <vector>

#include "platform/nn/graph.h"

namespace nn::detail {

constexpr int kSampleCount = 3;
extern const int64_t kLengths[kSampleCount];  // stream lengths the analysis infers at

// Infers every shape and type (as a * S + b) and folds constant sub-graphs.
void analyseGraph(Graph& g, const std::vector<InputFact>& facts);
// Forwards identities and drops nodes that no output needs.
void simplifyGraph(Graph& g);

}  // namespace nn::detail
