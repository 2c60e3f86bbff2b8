// Graph representation helpers and the public value types.

#include "platform/nn/graph.h"

#include <climits>
#include <cstring>

namespace nn {

// Backs the public tensor types and the graph that the analysis works on. A Tensor keeps raw bytes
// sized from its type and shape, and its float accessors throw on another type. In the graph a
// value's id is its index in values, and names leads from a name to that id. Nodes look up
// attributes by key, with a fallback or an empty list for an absent one and an Error carrying the
// node's label for one of the wrong kind.
const char* toString(DataType type) {
  switch (type) {
    case DataType::Float32: return "F32";
    case DataType::Int64: return "I64";
    case DataType::Int32: return "I32";
    case DataType::Bool: return "Bool";
  }
  return "?";
}

std::string InputFact::toString() const {
  std::string s;
  for (const Dim& d : shape) {
    s += d.isStreaming() ? std::string("S") : std::to_string(d.size());
    s += ',';
  }
  return s + nn::toString(type);
}

static size_t elementBytes(DataType t) {
  switch (t) {
    case DataType::Float32: return 4;
    case DataType::Int64: return 8;
    case DataType::Int32: return 4;
    case DataType::Bool: return 1;
  }
  return 4;
}

Tensor::Tensor(DataType type, std::vector<int64_t> shape) : type_(type), shape_(std::move(shape)) {
  bytes_.assign(size() * elementBytes(type_), 0);
}

Tensor Tensor::f32(std::vector<int64_t> shape, std::vector<float> values) {
  Tensor t(DataType::Float32, std::move(shape));
  if (values.size() != t.size())
    throw Error("tensor of " + std::to_string(t.size()) + " elements given " +
                std::to_string(values.size()) + " values");
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(t.bytes_.data(), values.data(), values.size() * sizeof(float));
  return t;
}

size_t Tensor::size() const { return size_t(detail::elementCount(shape_)); }

float* Tensor::f32() {
  if (type_ != DataType::Float32) throw Error("tensor is not of 32-bit floats");
  return reinterpret_cast<float*>(bytes_.data());
}

const float* Tensor::f32() const {
  if (type_ != DataType::Float32) throw Error("tensor is not of 32-bit floats");
  return reinterpret_cast<const float*>(bytes_.data());
}

std::span<const float> TensorView::f32() const {
  if (type != DataType::Float32) throw Error("tensor view is not of 32-bit floats");
  return {static_cast<const float*>(data), size};
}

namespace detail {

// An empty shape counts 1, and a zero dimension makes the count 0. The limit of 2^40 is tested by
// division before multiplying, so n cannot overflow: with n = 2^20 and d = 2^21 the quotient is
// 2^19, n is above it, and the shape is refused.
int64_t elementCount(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) throw Error("negative dimension in shape");
    if (d != 0 && n > (int64_t(1) << 40) / d) throw Error("shape has too many elements");
    n *= d;
  }
  return n;
}

// Converting a double outside the int64_t range is undefined, so NaN becomes 0 and values from
// 9.2e18 on, just under 2^63, saturate. The rest is cut toward zero: -2.7 gives -2.
int64_t toInt(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return int64_t(v);
}

size_t Data::size() const { return size_t(elementCount(shape)); }

Data Data::make(DataType type, std::vector<int64_t> shape) {
  if (shape.size() > 8) throw Error("tensor rank above 8 is not supported");
  if (elementCount(shape) > kMaxElements) throw Error("tensor too large");
  Data d;
  d.type = type;
  d.shape = std::move(shape);
  // Only one store is filled: f for floats, i for the integer types and Bool alike.
  if (type == DataType::Float32) d.f.assign(d.size(), 0.f);
  else d.i.assign(d.size(), 0);
  return d;
}

// values must hold as many elements as shape implies; the count is not compared here, and size()
// goes by shape alone.
Data Data::ints(std::vector<int64_t> values, std::vector<int64_t> shape) {
  Data d;
  d.type = DataType::Int64;
  d.shape = std::move(shape);
  d.i = std::move(values);
  return d;
}

Data Data::floats(std::vector<float> values, std::vector<int64_t> shape) {
  Data d;
  d.type = DataType::Float32;
  d.shape = std::move(shape);
  d.f = std::move(values);
  return d;
}

bool Data::sameAs(const Data& o) const {
  return type == o.type && shape == o.shape && f == o.f && i == o.i;
}

// The dimensions {0,1}, {1,-2}, {2,3} print as [1,S-2,2*S+3]; a minus sign comes from the number
// itself.
std::string toString(const std::vector<SymDim>& shape) {
  std::string s = "[";
  for (size_t k = 0; k < shape.size(); ++k) {
    if (k) s += ",";
    const SymDim& d = shape[k];
    if (d.a == 0) s += std::to_string(d.b);
    else {
      if (d.a != 1) {
        s += std::to_string(d.a);
        s += '*';
      }
      s += 'S';
      if (d.b > 0) s += '+';
      if (d.b != 0) s += std::to_string(d.b);
    }
  }
  return s + "]";
}

std::string Node::label() const { return "node '" + name + "' (" + opName(op) + ")"; }

// Never returns. The attribute getters below rely on that when they read a field after the kind
// check.
void Node::fail(const std::string& what) const { throw Error(label() + ": " + what); }

int64_t Node::attrInt(const std::string& key, int64_t fallback) const {
  auto it = attrs.find(key);
  if (it == attrs.end()) return fallback;
  if (it->second.kind != Attr::Kind::Int) fail("attribute '" + key + "' is not an integer");
  return it->second.i;
}

float Node::attrFloat(const std::string& key, float fallback) const {
  auto it = attrs.find(key);
  if (it == attrs.end()) return fallback;
  if (it->second.kind == Attr::Kind::Int) return float(it->second.i);
  if (it->second.kind != Attr::Kind::Float) fail("attribute '" + key + "' is not a float");
  return it->second.f;
}

std::string Node::attrString(const std::string& key, const std::string& fallback) const {
  auto it = attrs.find(key);
  if (it == attrs.end()) return fallback;
  if (it->second.kind != Attr::Kind::String) fail("attribute '" + key + "' is not a string");
  return it->second.s;
}

// A single integer counts as a list of one, so 2 reads as {2}.
std::vector<int64_t> Node::attrInts(const std::string& key, std::vector<int64_t> fallback) const {
  auto it = attrs.find(key);
  if (it == attrs.end()) return fallback;
  if (it->second.kind == Attr::Kind::Int) return {it->second.i};
  if (it->second.kind != Attr::Kind::Ints) fail("attribute '" + key + "' is not a list of integers");
  return it->second.ints;
}

std::vector<float> Node::attrFloats(const std::string& key) const {
  auto it = attrs.find(key);
  if (it == attrs.end()) return {};
  if (it->second.kind != Attr::Kind::Floats) fail("attribute '" + key + "' is not a list of floats");
  return it->second.floats;
}

std::vector<std::string> Node::attrStrings(const std::string& key) const {
  auto it = attrs.find(key);
  if (it == attrs.end()) return {};
  if (it->second.kind != Attr::Kind::Strings) fail("attribute '" + key + "' is not a list of strings");
  return it->second.strings;
}

// Gives the first axis with a nonzero S coefficient, even if several have one. analyseGraph uses
// the -1 to tell ShapeConst from Broadcast.
int Value::streamingAxis() const {
  for (size_t k = 0; k < shape.size(); ++k)
    if (shape[k].a != 0) return int(k);
  return -1;
}

int Graph::valueId(const std::string& name) const {
  auto it = names.find(name);
  return it == names.end() ? -1 : it->second;
}

// A repeated name gets a new id and names moves to it, while nodes holding the old id still reach
// the old value. Growing values can move its elements, so references into it must not be kept
// across this call.
int Graph::addValue(const std::string& name) {
  Value v;
  v.name = name;
  values.push_back(std::move(v));
  int id = int(values.size()) - 1;
  if (!name.empty()) names[name] = id;
  return id;
}

int Graph::addConst(const std::string& name, Data d) {
  int id = addValue(name);
  Value& v = values[size_t(id)];
  v.kind = ValueKind::Const;
  v.type = d.type;
  v.typed = true;
  // The sizes must be read before d is moved into the shared Data below. Coefficient 0 makes each
  // one independent of S.
  for (int64_t s : d.shape) v.shape.push_back({0, s});
  v.data = std::make_shared<Data>(std::move(d));
  return id;
}

}  // namespace detail
}  // namespace nn
