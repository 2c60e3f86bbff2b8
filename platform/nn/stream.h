#pragma once
// The streaming form: every value has its per-run shape (the streaming axis one frame long),
// the position of that axis and the delay by which it lags the input stream.

#include <string>
#include <vector>

#include "platform/nn/act.h"
#include "platform/nn/graph.h"
#include "platform/nn/op_kind.h"
#include "platform/nn/ops.h"

namespace nn::detail {

struct SValue {
  std::string name;
  std::vector<int64_t> shape;  // per run
  int axis = -1;               // streaming axis; -1 for constants
  int64_t delay = 0;           // run n holds full-sequence frame n - delay
  DataPtr data;                // constants
  bool isConst() const { return data != nullptr; }
  int64_t size() const { return elementCount(shape); }
};


struct SNode {
  std::string name;
  SOp op = SOp::View;
  UnaryFn unary = UnaryFn::Relu;    // Unary
  BinaryFn binary = BinaryFn::Add;  // Binary
  ReduceFn reduce = ReduceFn::Sum;  // Reduce
  std::vector<int> in, out;
  bool dead = false;

  // Parameters resolved by the streaming conversion.
  std::vector<int64_t> ints;   // perm (Transpose), sizes (Split), indices (Gather)
  int64_t axis = 0;            // Concat, Split, Gather, Affine channel axis
  std::vector<SliceAxis> slices;
  PadParams pad;
  float alpha = 0.f, lo = 0.f, hi = 0.f;  // LeakyRelu slope; Clip bounds
  ConvGeom conv;
  int streamSpatial = -1;      // Conv/ConvTranspose: spatial axis that streams, -1 when none
  int64_t window = 0;          // Conv/ConvTranspose along S: frames kept; Delay: depth
  int64_t until = 0;           // Gate: runs that emit zeros; Conv/RNN: runs before frame 0
  RnnGeom rnn;
  bool stateful = false;       // GRU/LSTM along the streaming axis
  // MatMul: B constant (in[1] may be a constant value); optional bias over the last axis.
  DataPtr bias;
  Act act = Act::None;
  float actAlpha = 0.01f;
};

struct SGraph {
  std::vector<SValue> values;
  std::vector<SNode> nodes;  // in execution order
  std::vector<int> inputs, outputs;
  std::vector<std::string> inputNames, outputNames;

  int add(SValue v) {
    values.push_back(std::move(v));
    return int(values.size()) - 1;
  }
  int findValue(const std::string& name) const;  // output names first, then value names
  void prune();                                  // drops nodes no output needs
};

// Converts the analysed full-sequence graph to its streaming form.
SGraph toStreamGraph(const Graph& g, const std::vector<std::string>& inputNames,
                     const std::vector<std::string>& outputNames);

// Edits and optimisation of the streaming form.
void addReduceNode(SGraph& s, const std::string& name, bool max, const std::string& input, int axis);
void addConstNode(SGraph& s, const std::string& name, Data value);
void addMulNode(SGraph& s, const std::string& name, const std::string& a, const std::string& b);
void optimiseStream(SGraph& s);

// Inserts nodes so that value v is available with the given (larger) delay.
int delayed(SGraph& s, int v, int64_t delay);

}  // namespace nn::detail
