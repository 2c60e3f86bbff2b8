#pragma once
// Internal graph representation of the inference engine: the imported ONNX graph, constant
// tensors used for folding, and the analysis results attached to each value.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/nn/nn.h"
#include "platform/nn/op_kind.h"

namespace nn::detail {

// Dense constant tensor. Float32 values live in `f`; Int64, Int32 and Bool values in `i`.
struct Data {
  DataType type = DataType::Float32;
  std::vector<int64_t> shape;
  std::vector<float> f;
  std::vector<int64_t> i;

  size_t size() const;
  bool isFloat() const { return type == DataType::Float32; }
  double at(size_t k) const { return isFloat() ? double(f[k]) : double(i[k]); }
  static Data make(DataType type, std::vector<int64_t> shape);
  static Data ints(std::vector<int64_t> values, std::vector<int64_t> shape);
  static Data scalarInt(int64_t v) { return ints({v}, {}); }
  static Data floats(std::vector<float> values, std::vector<int64_t> shape);
  bool sameAs(const Data& o) const;
};
using DataPtr = std::shared_ptr<const Data>;

struct Attr {
  enum class Kind : uint8_t { Int, Float, String, Ints, Floats, Strings, Tensor, Graph, Other };
  Kind kind = Kind::Other;
  int64_t i = 0;
  float f = 0;
  std::string s;
  std::vector<int64_t> ints;
  std::vector<float> floats;
  std::vector<std::string> strings;
  DataPtr t;  // Tensor; a Graph attribute keeps its serialised form in `s`
};

// One dimension in the full-sequence model: a * S + b.
struct SymDim {
  int64_t a = 0;
  int64_t b = 0;
  bool isFixed() const { return a == 0; }
  bool operator==(const SymDim&) const = default;
};
std::string toString(const std::vector<SymDim>& shape);

struct Node {
  std::string name;
  Op op = Op::Identity;
  std::vector<int> inputs;  // value ids; -1 for an absent optional input
  std::vector<int> outputs;
  std::map<std::string, Attr> attrs;
  bool dead = false;

  std::string label() const;  // "node 'name' (Op)"
  bool has(const std::string& key) const { return attrs.count(key) != 0; }
  int64_t attrInt(const std::string& key, int64_t fallback) const;
  float attrFloat(const std::string& key, float fallback) const;
  std::string attrString(const std::string& key, const std::string& fallback) const;
  std::vector<int64_t> attrInts(const std::string& key, std::vector<int64_t> fallback = {}) const;
  std::vector<float> attrFloats(const std::string& key) const;
  std::vector<std::string> attrStrings(const std::string& key) const;
  [[noreturn]] void fail(const std::string& what) const;
};

// What the analysis knows about a value.
enum class ValueKind : uint8_t {
  Unknown,
  Const,      // same data whatever the stream length
  ShapeConst, // integer data that depends on the stream length (shape computations)
  Broadcast,  // constant data with a streaming axis, uniform along it
  Dynamic,    // computed from the inputs when the model runs
};

struct Value {
  std::string name;
  int producer = -1;
  DataType type = DataType::Float32;
  bool typed = false;
  ValueKind kind = ValueKind::Unknown;
  std::vector<SymDim> shape;
  DataPtr data;                   // Const and Broadcast (sampled at the first analysis length)
  std::vector<DataPtr> samples;   // per analysis length, for ShapeConst and Broadcast
  std::vector<std::vector<int64_t>> sampleShapes;  // shape at each analysis length
  bool irregular = false;         // a dimension that is not linear in S

  int streamingAxis() const;      // axis whose size grows with S, -1 when none
};

struct Graph {
  std::vector<Node> nodes;   // topologically ordered after import
  std::vector<Value> values;
  std::vector<int> inputs;
  std::vector<int> outputs;
  int64_t opset = 13;
  std::map<std::string, int> names;

  int valueId(const std::string& name) const;  // -1 when unknown
  int addValue(const std::string& name);
  int addConst(const std::string& name, Data d);
};

// Parses ONNX bytes into a graph. Throws Error.
Graph importOnnx(const uint8_t* bytes, size_t size);

// Adds the values of a serialised sub-graph (an If branch) to g, with names made unique by
// `prefix`, and returns its nodes in order; `outputs` receives the branch's output values.
std::vector<Node> importBranch(Graph& g, const std::string& serialized, const std::string& prefix,
                               std::vector<int>& outputs);

// Largest tensor the engine holds, in elements.
constexpr int64_t kMaxElements = int64_t(1) << 26;

// Converts to an integer, saturating (NaN gives 0).
int64_t toInt(double v);

// Number of elements of a shape, with overflow and sign checks.
int64_t elementCount(const std::vector<int64_t>& shape);

}  // namespace nn::detail
