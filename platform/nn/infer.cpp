// Shape and type inference at one concrete stream length, folding every node whose inputs are
// all constant (which includes every Shape of a known shape).

#include "platform/nn/infer.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/nn/movement.h"
#include "platform/nn/ops.h"

namespace nn::detail {
namespace {

// Walks the graph's nodes once in stored order and works out shape and type for their outputs,
// plus the data itself where the inputs are already known. The entry point seeds per-value tables
// in a Sample from the constants and the given input shapes, then wraps a live node in a Ctx and
// dispatches on its operator. Handlers read inputs through the Ctx, publish the shape first and
// the data afterwards if it can be folded. Later nodes see those results through the same Sample,
// so a producer must come before its consumers. Unsupported input ends in Node::fail, while a
// constant If leaves by throwing InlineIf.
constexpr size_t kFoldLimit = size_t(1) << 24;  // elements a folded value may hold

// Gives a handler access to one node by input or output position; the positions are turned into
// value ids here. It holds only references, so it must not outlive the graph, the node or the
// Sample.
struct Ctx {
  const Graph& g;
  const Node& n;
  Sample& s;

  // An optional input can be missing in two ways: the list ends early, or it holds -1 at that
  // position.
  bool has(size_t k) const { return k < n.inputs.size() && n.inputs[k] >= 0; }
  int id(size_t k) const {
    if (!has(k)) n.fail("missing input " + std::to_string(k));
    return n.inputs[k];
  }
  // The reference points into the Sample, whose tables are sized once before the walk, so it stays
  // valid while out() fills the entries of other values.
  const std::vector<int64_t>& shape(size_t k) const { return s.shape[size_t(id(k))]; }
  DataType type(size_t k) const { return s.type[size_t(id(k))]; }
  // Null means either an absent input or one whose data is not known at this length. Handlers that
  // must tell these apart also ask has().
  DataPtr data(size_t k) const { return has(k) ? s.data[size_t(n.inputs[k])] : nullptr; }
  // Keeps null entries in place so that the parameter helpers can index by the operator's own
  // input numbers.
  ConstInputs consts() const {
    ConstInputs c;
    for (size_t k = 0; k < n.inputs.size(); ++k) c.push_back(data(k));
    return c;
  }
  // Absent optional inputs do not prevent folding, and a node without inputs counts as constant.
  bool allConst() const {
    for (size_t k = 0; k < n.inputs.size(); ++k)
      if (has(k) && !data(k)) return false;
    return true;
  }
  // Outputs that the node lacks or leaves unnamed are ignored, so handlers can publish optional
  // outputs without testing for them. The limits are checked before anything is stored, and they
  // apply to streaming tensors as well as folded ones.
  void out(size_t k, DataType t, std::vector<int64_t> shp) {
    if (k >= n.outputs.size() || n.outputs[k] < 0) return;
    if (shp.size() > 8) n.fail("rank above 8 is not supported");
    if (elementCount(shp) > kMaxElements) n.fail("tensor too large");
    s.shape[size_t(n.outputs[k])] = std::move(shp);
    s.type[size_t(n.outputs[k])] = t;
    s.known[size_t(n.outputs[k])] = 1;
  }
  // Goes through out() first, so folded data meets the same limits and the recorded shape and type
  // match it. The order matters: the shape is copied from d before d is moved away.
  void outData(size_t k, Data d) {
    if (k >= n.outputs.size() || n.outputs[k] < 0) return;
    out(k, d.type, d.shape);
    s.data[size_t(n.outputs[k])] = std::make_shared<Data>(std::move(d));
  }
};

bool isFloatType(DataType t) { return t == DataType::Float32; }

// Elementwise unary on floats (and a few on integers).
template <class F>
void unary(Ctx& c, F f) {
  // f receives the node, the element, then alpha and the two clip bounds, and ignores what it does
  // not need. Shape and type are published before the data is looked at, so a streaming input
  // still gets its output shape.
  const Op op = c.n.op;
  const DataType t = c.type(0);
  DataType outType = t;
  if (op == Op::Not) outType = DataType::Bool;
  if (op == Op::Cast) {
    const int64_t to = c.n.attrInt("to", -1);
    // These are ONNX element type codes. Double (11) is narrowed to Float32, because Data stores
    // floating values in 32 bits only.
    switch (to) {
      case 1: outType = DataType::Float32; break;
      case 7: outType = DataType::Int64; break;
      case 6: outType = DataType::Int32; break;
      case 9: outType = DataType::Bool; break;
      case 11: outType = DataType::Float32; break;
      default: c.n.fail("unsupported cast target type " + std::to_string(to));
    }
  }
  const bool passThrough = op == Op::Cast || op == Op::Identity || op == Op::Dropout;
  const bool floatOnly = !passThrough && op != Op::Neg && op != Op::Abs && op != Op::Not &&
                         op != Op::Relu && op != Op::Clip;
  if (floatOnly && !isFloatType(t)) c.n.fail("supports 32-bit floats only");
  c.out(0, outType, c.shape(0));
  // The second Dropout output gets a shape and type but no data, so nodes that read it are not
  // folded.
  if (op == Op::Dropout && c.n.outputs.size() > 1) c.out(1, DataType::Bool, c.shape(0));
  DataPtr in = c.data(0);
  if (!in) return;
  // Further inputs, such as Clip bounds given as tensors, must also be known before folding;
  // otherwise only the shape stands.
  for (size_t k = 1; k < c.n.inputs.size(); ++k)
    if (c.has(k) && !c.data(k)) return;
  Data o = Data::make(outType, in->shape);
  const size_t n = in->size();
  if (passThrough) {
    for (size_t k = 0; k < n; ++k) {
      // A cast to Bool compares with zero rather than truncating, so 0.5 becomes 1. A cast from
      // float to an integer type drops the fraction towards zero, so -2.7 becomes -2, and toInt
      // saturates values out of range.
      if (outType == DataType::Float32) o.f[k] = in->isFloat() ? in->f[k] : float(in->i[k]);
      else if (outType == DataType::Bool) o.i[k] = in->at(k) != 0;
      else o.i[k] = in->isFloat() ? toInt(std::trunc(in->f[k])) : in->i[k];
      // Int32 values sit in 64-bit slots, so an integer source is cut to its low 32 bits here:
      // 2^32 + 5 becomes 5.
      if (outType == DataType::Int32 && !in->isFloat()) o.i[k] = int32_t(in->i[k]);
    }
    c.outData(0, std::move(o));
    return;
  }
  // The handlers that accept integers use neither alpha nor the bounds, so zeros are passed.
  if (!in->isFloat()) {
    for (size_t k = 0; k < n; ++k) o.i[k] = f(c.n, in->i[k], 0.f, 0.f, 0.f);
    c.outData(0, std::move(o));
    return;
  }
  float lo = 0, hi = 0;
  if (op == Op::Clip) clipBounds(c.n, c.g.opset, c.consts(), lo, hi);
  // Only LeakyRelu reads alpha; 0.01 is the ONNX default for it.
  const float alpha = c.n.attrFloat("alpha", 0.01f);
  for (size_t k = 0; k < n; ++k) o.f[k] = f(c.n, in->f[k], alpha, lo, hi);
  c.outData(0, std::move(o));
}

// A function defined on floats only, as a unary handler.
template <class F>
auto onFloats(F f) {
  // `unary` instantiates its handler for both int64_t and float, so the wrapper must compile for
  // both. The constexpr test keeps f from being instantiated on integers and turns that case into
  // a failure at run time.
  return [f](const Node& n, auto v, float alpha, float lo, float hi) -> decltype(v) {
    if constexpr (std::is_integral_v<decltype(v)>) n.fail("unsupported on integers");
    else return f(v, alpha, lo, hi);
  };
}

// Cast, Identity and Dropout copy in `unary` and never call their handler.
constexpr auto kPassThrough = [](const Node&, auto v, float, float, float) { return v; };

// Integer arithmetic wraps instead of overflowing.
template <class T>
T wrapAdd(T a, T b) {
  // The sum is formed in unsigned arithmetic because signed overflow is undefined in C++; the
  // largest int64_t plus 1 gives the smallest.
  if constexpr (std::is_integral_v<T>) return T(uint64_t(a) + uint64_t(b));
  else return a + b;
}

// Evaluates one pair of elements, with T either float or int64_t. Comparisons and logic return 0
// or 1 in T, which `evalBinary` stores as integers. The node is needed only to report failures.
template <class T>
T binop(Op op, T a, T b, const Node& n) {
  constexpr bool integral = std::is_integral_v<T>;
  switch (op) {
    case Op::Add: case Op::Sum: return wrapAdd(a, b);
    case Op::Sub:
      if constexpr (integral) return T(uint64_t(a) - uint64_t(b));
      else return a - b;
    case Op::Mul:
      if constexpr (integral) return T(uint64_t(a) * uint64_t(b));
      else return a * b;
    case Op::Div:
      if constexpr (integral) {
        if (b == 0) n.fail("integer division by zero");
        // The smallest int64_t divided by -1 does not fit and would trap or be undefined, so this
        // case is a wrapping negation. Other quotients truncate towards zero: -7 / 2 gives -3.
        if (b == -1) return T(0ull - uint64_t(a));
        return a / b;
      } else {
        return a / b;
      }
    case Op::Pow:
      if constexpr (integral) return toInt(std::pow(double(a), double(b)));
      else return T(std::pow(double(a), double(b)));
    case Op::Max: return a > b ? a : b;
    case Op::Min: return a < b ? a : b;
    case Op::Mod:
      if constexpr (integral) {
        if (b == 0) n.fail("integer modulo by zero");
        // The remainder by -1 is 0 for any a, and computing it directly would overflow for the
        // smallest int64_t.
        if (b == -1) return 0;
        T r = a % b;
        // C++ gives the remainder the sign of a, while this result follows the sign of b. For -7
        // and 3, the remainder -1 becomes 2; for 7 and -3, the remainder 1 becomes -2.
        if (r != 0 && ((r < 0) != (b < 0))) r += b;
        return r;
      } else {
        // Unlike the integer branch, fmod keeps the sign of the dividend: -7.0 and 3.0 give -1.0.
        return T(std::fmod(double(a), double(b)));
      }
    case Op::Equal: return a == b;
    case Op::Less: return a < b;
    case Op::Greater: return a > b;
    case Op::LessOrEqual: return a <= b;
    case Op::GreaterOrEqual: return a >= b;
    case Op::And: return a && b;
    case Op::Or: return a || b;
    // Both sides are reduced to bool first, so that 2 and 1 count as equal truth values and give
    // 0.
    case Op::Xor: return bool(a) != bool(b);
    // The remaining operators are listed instead of using a default label, so a compiler can warn
    // when a new Op is not placed in this switch.
    case Op::Relu: case Op::LeakyRelu: case Op::Sigmoid: case Op::Tanh: case Op::Softplus:
    case Op::Sqrt: case Op::Neg: case Op::Abs: case Op::Exp: case Op::Log: case Op::Reciprocal:
    case Op::Floor: case Op::Ceil: case Op::Not: case Op::Clip: case Op::Cast: case Op::Identity:
    case Op::Dropout: case Op::Where: case Op::Shape: case Op::Size: case Op::Reshape:
    case Op::Flatten: case Op::Squeeze: case Op::Unsqueeze: case Op::Transpose: case Op::Concat:
    case Op::Split: case Op::Slice: case Op::Gather: case Op::Expand: case Op::ConstantOfShape:
    case Op::Range: case Op::Pad: case Op::ReduceMean: case Op::ReduceMax: case Op::ReduceSum:
    case Op::ReduceMin: case Op::ReduceProd: case Op::MatMul: case Op::Gemm: case Op::Conv:
    case Op::ConvTranspose: case Op::BatchNormalization: case Op::GRU: case Op::LSTM: case Op::If:
      break;
  }
  n.fail("unsupported operator");
}

// Folds one pair of operands with broadcasting. Both must use the same store, `f` or `i`, because
// a single element type is passed to `binop`; callers convert beforehand where a mix is allowed.
Data evalBinary(const Node& n, bool cmp, const Data& a, const Data& b) {
  if (a.isFloat() != b.isFloat()) n.fail("mixes float and integer operands");
  auto shape = broadcastShapes(n, a.shape, b.shape);
  Data o = Data::make(cmp ? DataType::Bool : a.type, shape);
  const auto sa = broadcastStrides(a.shape, shape), sb = broadcastStrides(b.shape, shape);
  const int r = int(shape.size());
  if (r > kMaxRank) n.fail("rank too high");
  const Op op = n.op;
  if (a.isFloat()) {
    // Bool results live in `i`, so a float comparison reads from `f` but writes to `i` and needs
    // its own call.
    if (cmp)
      broadcastBinary(a.f.data(), sa.data(), b.f.data(), sb.data(), o.i.data(), shape.data(), r,
                      [&](float x, float y) { return int64_t(binop(op, x, y, n)); });
    else
      broadcastBinary(a.f.data(), sa.data(), b.f.data(), sb.data(), o.f.data(), shape.data(), r,
                      [&](float x, float y) { return binop(op, x, y, n); });
  } else {
    // Integer operands need no such split, since arithmetic and comparison results both land in
    // `i`.
    broadcastBinary(a.i.data(), sa.data(), b.i.data(), sb.data(), o.i.data(), shape.data(), r,
                    [&](int64_t x, int64_t y) { return binop(op, x, y, n); });
  }
  return o;
}

// Elementwise arithmetic (cmp = false) and comparisons or logic (cmp = true).
void binary(Ctx& c, bool cmp) {
  const Op op = c.n.op;
  const size_t nin = c.n.inputs.size();
  // Max, Min and Sum take any number of inputs from one upwards; the other operators here need at
  // least two.
  if (nin < 1 || (nin < 2 && op != Op::Max && op != Op::Min && op != Op::Sum)) c.n.fail("needs two inputs");
  std::vector<int64_t> shape = c.shape(0);
  for (size_t k = 1; k < nin; ++k) shape = broadcastShapes(c.n, shape, c.shape(k));
  DataType t = c.type(0);
  // Pow is exempt because its exponent may have another type than its base. Comparisons may mix
  // types too, though folding still refuses a float with an integer.
  if (op != Op::Pow)
    for (size_t k = 1; k < nin; ++k)
      if (c.type(k) != t && !cmp) c.n.fail("operand types differ");
  if (op == Op::Pow && !isFloatType(t)) c.n.fail("supports 32-bit floats only");
  c.out(0, cmp ? DataType::Bool : t, shape);
  if (!c.allConst()) return;
  Data acc = *c.data(0);
  // `evalBinary` rejects mixed operands, so an integer exponent is first copied into float
  // storage.
  if (op == Op::Pow && !c.data(1)->isFloat()) {
    Data e = *c.data(1);
    e.f.assign(e.i.begin(), e.i.end());
    e.i.clear();
    e.type = DataType::Float32;
    acc = evalBinary(c.n, cmp, acc, e);
  } else {
    // Works from left to right, one pair at a time: Sum of 1, 2 and 4 makes 3, then 7. With a
    // single input the loop does not run and the output is a copy of that input.
    for (size_t k = 1; k < nin; ++k) acc = evalBinary(c.n, cmp, acc, *c.data(k));
  }
  c.outData(0, std::move(acc));
}

void where(Ctx& c) {
  // The three operands broadcast together, the condition included, so the condition alone can
  // enlarge the result.
  auto shape = broadcastShapes(c.n, broadcastShapes(c.n, c.shape(0), c.shape(1)), c.shape(2));
  if (c.type(1) != c.type(2)) c.n.fail("operand types differ");
  c.out(0, c.type(1), shape);
  if (!c.allConst()) return;
  const Data& cond = *c.data(0);
  const Data& x = *c.data(1);
  const Data& y = *c.data(2);
  Data o = Data::make(x.type, shape);
  const auto st = stridesOf(shape);
  const size_t n = o.size();
  // Turns a flat output position into an offset in d by taking the index on each axis and applying
  // d's broadcast stride. For output {2, 3} and d of shape {3}, position 4 is row 1, column 2
  // counted from 1, and the row stride of 0 leaves offset 1.
  auto pick = [&](const Data& d, size_t flat) {
    size_t off = 0;
    const auto ds = broadcastStrides(d.shape, shape);
    for (size_t k = 0; k < shape.size(); ++k) off += size_t((int64_t(flat) / st[k]) % shape[k] * ds[k]);
    return off;
  };
  // An empty output runs no iteration, so `pick` never takes a remainder by a zero dimension.
  for (size_t k = 0; k < n; ++k) {
    const bool cv = cond.at(pick(cond, k)) != 0;
    const Data& src = cv ? x : y;
    const size_t off = pick(src, k);
    if (o.isFloat()) o.f[k] = src.f[off];
    else o.i[k] = src.i[off];
  }
  c.outData(0, std::move(o));
}

// Generic data movement on constants through a strided view of the input.
Data moveData(const Data& in, const std::vector<int64_t>& outShape, int64_t offset,
              const std::vector<int64_t>& inStrides) {
  // The caller describes the movement entirely through offset and strides: permuted strides
  // transpose, a shifted offset splits, scaled strides slice and zero strides repeat. Together
  // they must stay inside the input for every output position.
  Data o = Data::make(in.type, outShape);
  const auto os = stridesOf(outShape);
  const int r = int(outShape.size());
  // Returns before any pointer is formed, as the offset need not lie within the data when nothing
  // is copied.
  if (o.size() == 0) return o;
  if (in.isFloat()) stridedCopy(in.f.data() + offset, inStrides.data(), o.f.data(), os.data(), outShape.data(), r);
  else stridedCopy(in.i.data() + offset, inStrides.data(), o.i.data(), os.data(), outShape.data(), r);
  return o;
}

// Only the shape label changes, so the new shape must hold the same number of elements in the same
// row-major order.
Data reshaped(Data d, std::vector<int64_t> shape) {
  d.shape = std::move(shape);
  return d;
}

// Needs only the input's shape, so the result is known even when the input itself is streamed.
// This is where folding of shape computations starts.
void shapeOp(Ctx& c) {
  const auto& in = c.shape(0);
  const int64_t r = int64_t(in.size());
  int64_t start = c.n.attrInt("start", 0), end = c.n.attrInt("end", r);
  // Negative bounds count from the rank. For shape {2, 3, 4} with start -2 and no end, start
  // becomes 1 and the result is {3, 4}.
  if (start < 0) start += r;
  if (end < 0) end += r;
  start = std::clamp<int64_t>(start, 0, r);
  // Keeping end at or above start makes a reversed range an empty tensor instead of one with a
  // negative length.
  end = std::clamp<int64_t>(end, start, r);
  c.outData(0, Data::ints(std::vector<int64_t>(in.begin() + start, in.begin() + end), {end - start}));
}

// Shared last step of the operators that relabel dimensions without moving data. The caller must
// already have made sure that the element count is unchanged.
void reshapeLike(Ctx& c, std::vector<int64_t> outShape) {
  c.out(0, c.type(0), outShape);
  if (auto d = c.data(0)) c.outData(0, reshaped(*d, outShape));
}

void reshape(Ctx& c) {
  auto target = intsOf(c.n, c.data(1), "reshape shape");
  reshapeLike(c, reshapeTarget(c.n, c.shape(0), target));
}

void flatten(Ctx& c) {
  const auto& in = c.shape(0);
  const int64_t r = int64_t(in.size());
  int64_t axis = c.n.attrInt("axis", 1);
  if (axis < 0) axis += r;
  // An axis equal to the rank is allowed and puts everything in the first dimension. For {2, 3,
  // 4}, axis 1 gives {2, 12}, axis 0 gives {1, 24} and axis 3 gives {24, 1}.
  if (axis < 0 || axis > r) c.n.fail("axis out of range");
  int64_t a = 1, b = 1;
  for (int64_t k = 0; k < r; ++k) (k < axis ? a : b) *= in[size_t(k)];
  reshapeLike(c, {a, b});
}

void squeeze(Ctx& c) {
  const auto& in = c.shape(0);
  // The axes must come back in ascending order, because the binary search below depends on it.
  auto axes = squeezeAxes(c.n, c.g.opset, c.consts(), in);
  std::vector<int64_t> out;
  for (size_t k = 0; k < in.size(); ++k)
    if (!std::binary_search(axes.begin(), axes.end(), int64_t(k))) out.push_back(in[k]);
  reshapeLike(c, out);
}

void unsqueeze(Ctx& c) {
  const auto& in = c.shape(0);
  ConstInputs ci = c.consts();
  // The number of new axes is needed first, since the axes are positions in the output, whose rank
  // is the input rank plus this count. From opset 13 on they are an input, before that an
  // attribute.
  int64_t count = 0;
  if (c.g.opset >= 13) count = int64_t(intsOf(c.n, ci.size() > 1 ? ci[1] : nullptr, "axes").size());
  else count = int64_t(c.n.attrInts("axes").size());
  auto axes = unsqueezeAxes(c.n, c.g.opset, ci, int64_t(in.size()) + count);
  std::vector<int64_t> out;
  size_t src = 0;
  // Walks the output axes, placing a 1 at the new ones and the next input dimension elsewhere: {3,
  // 4} with axes 0 and 3 becomes {1, 3, 4, 1}. It relies on `axes` holding `count` distinct
  // entries; a repeat would push src past the end of the input shape.
  for (int64_t k = 0; k < int64_t(in.size()) + count; ++k) {
    if (std::binary_search(axes.begin(), axes.end(), k)) out.push_back(1);
    else out.push_back(in[src++]);
  }
  reshapeLike(c, out);
}

void transpose(Ctx& c) {
  const auto& in = c.shape(0);
  const size_t r = in.size();
  std::vector<int64_t> perm = c.n.attrInts("perm");
  // Without a perm attribute the axes are reversed, as ONNX defines.
  if (perm.empty())
    for (size_t k = 0; k < r; ++k) perm.push_back(int64_t(r - 1 - k));
  if (perm.size() != r) c.n.fail("perm length differs from the rank");
  // With the length already checked, rejecting out-of-range and repeated axes is enough to prove a
  // full permutation.
  std::vector<bool> seen(r, false);
  for (auto& p : perm) {
    p = normAxis(c.n, p, int64_t(r));
    if (seen[size_t(p)]) c.n.fail("perm repeats an axis");
    seen[size_t(p)] = true;
  }
  std::vector<int64_t> out(r);
  for (size_t k = 0; k < r; ++k) out[k] = in[size_t(perm[k])];
  c.out(0, c.type(0), out);
  if (auto d = c.data(0)) {
    const auto st = stridesOf(in);
    std::vector<int64_t> is(r);
    // Output axis k steps through input axis perm[k]. For input {2, 3} and perm {1, 0} the strides
    // {3, 1} become {1, 3}, so the output reads offsets 0, 3, 1, 4, 2, 5.
    for (size_t k = 0; k < r; ++k) is[k] = st[size_t(perm[k])];
    c.outData(0, moveData(*d, out, 0, is));
  }
}

void concat(Ctx& c) {
  const auto& first = c.shape(0);
  const int64_t r = int64_t(first.size());
  const int64_t axis = normAxis(c.n, c.n.attrInt("axis", 0), r);
  std::vector<int64_t> out = first;
  // The joined axis starts from zero because the loop adds the first input's size again.
  out[size_t(axis)] = 0;
  for (size_t k = 0; k < c.n.inputs.size(); ++k) {
    // Reading the shape fails on an absent input, so all inputs of a Concat have to be present.
    const auto& s = c.shape(k);
    if (int64_t(s.size()) != r) c.n.fail("inputs differ in rank");
    if (c.type(k) != c.type(0)) c.n.fail("inputs differ in type");
    for (int64_t a = 0; a < r; ++a)
      if (a != axis && s[size_t(a)] != first[size_t(a)]) c.n.fail("inputs differ in shape");
    out[size_t(axis)] += s[size_t(axis)];
  }
  c.out(0, c.type(0), out);
  if (!c.allConst()) return;
  Data o = Data::make(c.type(0), out);
  const auto os = stridesOf(out);
  int64_t at = 0;
  for (size_t k = 0; k < c.n.inputs.size(); ++k) {
    const Data& d = *c.data(k);
    const auto is = stridesOf(d.shape);
    if (d.size()) {
      // Inputs are written with the output's strides, starting at their place along the axis.
      // Joining {2, 3} and {2, 2} on axis 1 gives {2, 5}, and the second input starts at offset 3,
      // with its next row at 8.
      const int64_t off = at * os[size_t(axis)];
      if (d.isFloat()) stridedCopy(d.f.data(), is.data(), o.f.data() + off, os.data(), d.shape.data(), int(r));
      else stridedCopy(d.i.data(), is.data(), o.i.data() + off, os.data(), d.shape.data(), int(r));
    }
    at += d.shape[size_t(axis)];
  }
  c.outData(0, std::move(o));
}

void split(Ctx& c) {
  const auto& in = c.shape(0);
  const int64_t r = int64_t(in.size());
  const int64_t axis = normAxis(c.n, c.n.attrInt("axis", 0), r);
  auto sizes = splitSizes(c.n, c.g.opset, c.consts(), in[size_t(axis)], c.n.outputs.size());
  const auto st = stridesOf(in);
  int64_t at = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    // A copy is taken because `in` refers to the Sample's own entry for the input.
    auto out = in;
    out[size_t(axis)] = sizes[k];
    c.out(k, c.type(0), out);
    // A part keeps the input's strides and differs only in its starting offset. Splitting {2, 4}
    // on axis 1 into 1 and 3 makes the second part start at offset 1 and read 1, 2, 3, 5, 6, 7.
    if (auto d = c.data(0)) c.outData(k, moveData(*d, out, at * st[size_t(axis)], st));
    at += sizes[k];
  }
}

void slice(Ctx& c) {
  const auto& in = c.shape(0);
  auto axes = sliceParams(c.n, c.g.opset, c.consts(), in);
  auto out = in;
  const auto st = stridesOf(in);
  auto is = st;
  int64_t off = 0;
  // Start moves the origin and step scales the stride, so the slice is a view that one strided
  // copy can read. A start of 8 with step -3 and length 3 reads indices 8, 5 and 2.
  for (const auto& a : axes) {
    out[size_t(a.axis)] = a.length;
    off += a.start * st[size_t(a.axis)];
    is[size_t(a.axis)] = st[size_t(a.axis)] * a.step;
  }
  c.out(0, c.type(0), out);
  if (auto d = c.data(0)) {
    if (elementCount(out) == 0) off = 0;
    c.outData(0, moveData(*d, out, off, is));
  }
}

void gather(Ctx& c) {
  const auto& in = c.shape(0);
  const int64_t r = int64_t(in.size());
  const int64_t axis = normAxis(c.n, c.n.attrInt("axis", 0), r);
  const auto& ishape = c.shape(1);
  // The index shape replaces the gathered axis: {5, 4} on axis 0 with indices of shape {2, 3}
  // gives {2, 3, 4}. A scalar index removes the axis.
  std::vector<int64_t> out(in.begin(), in.begin() + axis);
  out.insert(out.end(), ishape.begin(), ishape.end());
  out.insert(out.end(), in.begin() + axis + 1, in.end());
  c.out(0, c.type(0), out);
  DataPtr d = c.data(0), idx = c.data(1);
  if (!d || !idx) return;
  if (idx->isFloat()) c.n.fail("indices must be integers");
  Data o = Data::make(d->type, out);
  // The input is treated as `outer` blocks of `dim` rows with `inner` consecutive elements per
  // row, which reduces any rank to three loops.
  int64_t outer = 1, inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= in[size_t(k)];
  for (int64_t k = axis + 1; k < r; ++k) inner *= in[size_t(k)];
  const int64_t dim = in[size_t(axis)], ni = int64_t(idx->size());
  for (int64_t o1 = 0; o1 < outer; ++o1)
    for (int64_t j = 0; j < ni; ++j) {
      int64_t ix = idx->i[size_t(j)];
      // Negative indices count from the end of the axis, so -1 is the last entry.
      if (ix < 0) ix += dim;
      if (ix < 0 || ix >= dim) c.n.fail("index out of range");
      for (int64_t q = 0; q < inner; ++q) {
        // For input {2, 3}, axis 1 and the single index 2, the second block reads offset (1 * 3 +
        // 2) * 1 = 5 and writes position 1.
        const size_t src = size_t((o1 * dim + ix) * inner + q), dst = size_t((o1 * ni + j) * inner + q);
        if (o.isFloat()) o.f[dst] = d->f[src];
        else o.i[dst] = d->i[src];
      }
    }
  c.outData(0, std::move(o));
}

void expand(Ctx& c) {
  auto target = intsOf(c.n, c.data(1), "expand shape");
  // Broadcasting works in both directions, so a 1 in the target keeps the input's size: {3, 1}
  // with target {2, 1, 4} gives {2, 3, 4}.
  auto out = broadcastShapes(c.n, c.shape(0), target);
  c.out(0, c.type(0), out);
  if (auto d = c.data(0)) c.outData(0, moveData(*d, out, 0, broadcastStrides(d->shape, out)));
}

void constantOfShape(Ctx& c) {
  auto shape = intsOf(c.n, c.data(0), "shape");
  for (int64_t s : shape)
    if (s < 0) c.n.fail("negative dimension");
  // ONNX fills with a single float zero when there is no value attribute, and in that case the
  // output type is Float32.
  Data fill = Data::floats({0.f}, {1});
  auto it = c.n.attrs.find("value");
  if (it != c.n.attrs.end()) {
    if (it->second.kind != Attr::Kind::Tensor || it->second.t->size() != 1) c.n.fail("value must hold one element");
    fill = *it->second.t;
  }
  c.out(0, fill.type, shape);
  // A larger tensor keeps its shape and type but gets no data, so later nodes treat it as not
  // constant.
  if (size_t(elementCount(shape)) > kFoldLimit) return;
  Data o = Data::make(fill.type, shape);
  if (o.isFloat()) std::fill(o.f.begin(), o.f.end(), fill.f[0]);
  else std::fill(o.i.begin(), o.i.end(), fill.i[0]);
  c.outData(0, std::move(o));
}

void range(Ctx& c) {
  // The output length depends on the values themselves, so without them not even a shape can be
  // given.
  if (!c.allConst()) c.n.fail("needs constant start, limit and delta");
  const Data &s = *c.data(0), &l = *c.data(1), &d = *c.data(2);
  if (s.size() != 1 || l.size() != 1 || d.size() != 1) c.n.fail("needs scalars");
  if (d.at(0) == 0) c.n.fail("delta 0");
  // Start 1, limit 8 and delta 3 give ceil(7 / 3) = 3 elements: 1, 4 and 7. A delta pointing away
  // from the limit makes the count negative, which becomes an empty result.
  const int64_t n = std::max<int64_t>(0, toInt(std::ceil((l.at(0) - s.at(0)) / d.at(0))));
  if (size_t(n) > kFoldLimit) c.n.fail("range too long");
  Data o = Data::make(s.type, {n});
  // Elements are computed from k instead of by repeated addition, so float rounding does not build
  // up along the range.
  for (int64_t k = 0; k < n; ++k) {
    if (o.isFloat()) o.f[size_t(k)] = float(s.f[0] + float(k) * d.f[0]);
    else o.i[size_t(k)] = int64_t(uint64_t(s.i[0]) + uint64_t(k) * uint64_t(d.i[0]));
  }
  c.outData(0, std::move(o));
}

void pad(Ctx& c) {
  const auto& in = c.shape(0);
  auto p = padParams(c.n, c.g.opset, c.consts(), int64_t(in.size()));
  std::vector<int64_t> out(in.size());
  for (size_t k = 0; k < in.size(); ++k) {
    // Pads may be negative and then crop: size 5 with begin -1 and end 2 gives 6.
    out[k] = in[k] + p.begin[k] + p.end[k];
    if (out[k] < 0) c.n.fail("pads remove more than the axis holds");
    // Reflection does not repeat the border element, so it can pad at most one less than the axis
    // holds, 3 for size 4; the other non-constant modes may use the full size.
    if (p.mode != "constant" && (p.begin[k] > in[k] - (p.mode == "reflect") || p.end[k] > in[k] - (p.mode == "reflect")) && (p.begin[k] > 0 || p.end[k] > 0))
      c.n.fail("pads too large for mode '" + p.mode + "'");
  }
  c.out(0, c.type(0), out);
  DataPtr d = c.data(0);
  if (!d) return;
  if (p.mode != "constant") c.n.fail("constant folding supports constant padding only");
  Data o = Data::make(d->type, out);
  // The whole output is filled with the pad value first, so only the part that comes from the
  // input remains to be copied.
  if (o.isFloat()) std::fill(o.f.begin(), o.f.end(), p.value);
  else std::fill(o.i.begin(), o.i.end(), toInt(p.value));
  // Copy the overlap of input and output.
  std::vector<int64_t> dims(in.size());
  const auto is = stridesOf(in), os = stridesOf(out);
  int64_t inOff = 0, outOff = 0;
  for (size_t k = 0; k < in.size(); ++k) {
    // A negative begin skips input elements and a positive one skips output elements. With size 5,
    // begin -1 and end 2, copying starts at input index 1 and output index 0 and takes min(4, 6) =
    // 4 elements, leaving two fill values at the end.
    const int64_t b = p.begin[k];
    const int64_t srcStart = b < 0 ? -b : 0, dstStart = b > 0 ? b : 0;
    dims[k] = std::min(in[k] - srcStart, out[k] - dstStart);
    // No overlap on one axis means nothing to copy at all, so the output is padding only.
    if (dims[k] <= 0) {
      c.outData(0, std::move(o));
      return;
    }
    inOff += srcStart * is[k];
    outOff += dstStart * os[k];
  }
  if (o.isFloat()) stridedCopy(d->f.data() + inOff, is.data(), o.f.data() + outOff, os.data(), dims.data(), int(in.size()));
  else stridedCopy(d->i.data() + inOff, is.data(), o.i.data() + outOff, os.data(), dims.data(), int(in.size()));
  c.outData(0, std::move(o));
}

void reduce(Ctx& c) {
  const auto& in = c.shape(0);
  auto axes = reduceAxes(c.n, c.g.opset, c.consts(), int64_t(in.size()));
  const bool keep = c.n.attrInt("keepdims", 1) != 0;
  std::vector<int64_t> out;
  for (size_t k = 0; k < in.size(); ++k) {
    // Depends on `reduceAxes` returning ascending axes.
    const bool red = std::binary_search(axes.begin(), axes.end(), int64_t(k));
    if (!red) out.push_back(in[k]);
    else if (keep) out.push_back(1);
  }
  const Op op = c.n.op;
  if (!isFloatType(c.type(0)) && op != Op::ReduceProd && op != Op::ReduceSum && op != Op::ReduceMax && op != Op::ReduceMin)
    c.n.fail("supports 32-bit floats only");
  c.out(0, c.type(0), out);
  DataPtr d = c.data(0);
  if (!d) return;
  // Fold through double accumulation.
  std::vector<int64_t> kept = in;
  // `kept` has the input's rank with the reduced axes set to 1, so input indices map to it axis by
  // axis. `out` may have lost those axes but holds the same number of elements.
  for (int64_t a : axes) kept[size_t(a)] = 1;
  Data o = Data::make(d->type, kept);
  const size_t n = o.size();
  // Accumulating in double means that float results are rounded to 32 bits only once, at the end.
  std::vector<double> acc(n, 0.0);
  // The first element seeds Max, Min and Prod, so none of them needs a special starting value.
  std::vector<bool> first(n, true);
  std::vector<int64_t> cnt(n, 0);
  const auto ks = stridesOf(kept);
  const auto is = stridesOf(in);
  for (size_t flat = 0; flat < d->size(); ++flat) {
    size_t dst = 0;
    for (size_t k = 0; k < in.size(); ++k) {
      // Reduced axes add nothing to the target position. For input {2, 3} reduced on axis 1, flat
      // position 5 is row 1, column 2, and lands in result 1.
      const int64_t ix = (int64_t(flat) / is[k]) % in[k];
      if (kept[k] != 1 || in[k] == 1) dst += size_t(ix * ks[k]);
    }
    const double v = d->at(flat);
    if (op == Op::ReduceMax) acc[dst] = first[dst] ? v : std::max(acc[dst], v);
    else if (op == Op::ReduceMin) acc[dst] = first[dst] ? v : std::min(acc[dst], v);
    else if (op == Op::ReduceProd) acc[dst] = first[dst] ? v : acc[dst] * v;
    else acc[dst] += v;
    first[dst] = false;
    cnt[dst]++;
  }
  for (size_t k = 0; k < n; ++k) {
    double v = acc[k];
    // A mean over no elements skips the division and stays 0.
    if (op == Op::ReduceMean && cnt[k]) v /= double(cnt[k]);
    if (o.isFloat()) o.f[k] = float(v);
    else o.i[k] = toInt(v);
  }
  // Replaces the working shape by the published one, dropping the reduced axes when keepdims is 0;
  // the data order is the same.
  o.shape = out;
  c.outData(0, std::move(o));
}

void matmul(Ctx& c) {
  // Taken by value because 1-d operands are given an extra axis below.
  auto a = c.shape(0), b = c.shape(1);
  if (!isFloatType(c.type(0)) || !isFloatType(c.type(1))) c.n.fail("supports 32-bit floats only");
  if (a.empty() || b.empty()) c.n.fail("scalar operand");
  // A vector on the left becomes a row and one on the right a column, and the added axis is left
  // out of the result. Two vectors of length 3 therefore give a scalar.
  const bool va = a.size() == 1, vb = b.size() == 1;
  if (va) a.insert(a.begin(), 1);
  if (vb) b.push_back(1);
  if (a.back() != b[b.size() - 2]) c.n.fail("inner dimensions differ");
  std::vector<int64_t> ba(a.begin(), a.end() - 2), bb(b.begin(), b.end() - 2);
  // The leading dimensions broadcast separately from the matrices: {2, 1, 3, 4} times {5, 4, 6}
  // gives {2, 5, 3, 6}.
  auto batch = broadcastShapes(c.n, ba, bb);
  auto out = batch;
  if (!va) out.push_back(a[a.size() - 2]);
  if (!vb) out.push_back(b.back());
  c.out(0, DataType::Float32, out);
  if (!c.allConst()) return;
  // Fold: plain loops over the broadcast batch.
  const Data &A = *c.data(0), &B = *c.data(1);
  const int64_t M = a[a.size() - 2], K = a.back(), N = b.back();
  Data o = Data::make(DataType::Float32, out);
  const int64_t nb = elementCount(batch);
  const auto bst = stridesOf(batch);
  // These strides count whole matrices, not elements, hence the factors M * K and K * N below.
  const auto sa = broadcastStrides(ba, batch), sb = broadcastStrides(bb, batch);
  for (int64_t q = 0; q < nb; ++q) {
    int64_t oa = 0, ob = 0;
    for (size_t k = 0; k < batch.size(); ++k) {
      const int64_t ix = (q / bst[k]) % batch[k];
      oa += ix * sa[k];
      ob += ix * sb[k];
    }
    const float* pa = A.f.data() + oa * M * K;
    const float* pb = B.f.data() + ob * K * N;
    float* po = o.f.data() + q * M * N;
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < N; ++j) {
        // Sums in double, so each result is rounded to float once.
        double s = 0;
        for (int64_t k = 0; k < K; ++k) s += double(pa[i * K + k]) * pb[k * N + j];
        po[i * N + j] = float(s);
      }
  }
  c.outData(0, std::move(o));
}

void gemm(Ctx& c) {
  const auto& a = c.shape(0);
  const auto& b = c.shape(1);
  if (a.size() != 2 || b.size() != 2) c.n.fail("needs 2-d operands");
  const bool ta = c.n.attrInt("transA", 0), tb = c.n.attrInt("transB", 0);
  // M and N are the result's sizes after any transposition, and K is the shared dimension: a {3,
  // 4} operand with transA gives M = 4 and K = 3.
  const int64_t M = ta ? a[1] : a[0], K = ta ? a[0] : a[1];
  const int64_t K2 = tb ? b[1] : b[0], N = tb ? b[0] : b[1];
  if (K != K2) c.n.fail("inner dimensions differ");
  // Called only for its check that the third operand broadcasts with the product; the returned
  // shape is not needed.
  if (c.has(2)) broadcastShapes(c.n, c.shape(2), {M, N});
  c.out(0, DataType::Float32, {M, N});
  // The shape alone would leave a fully constant node without data, and there is no folding for
  // it, so it is refused. Convolution, batch normalisation and the recurrent layers do the same.
  if (c.allConst()) c.n.fail("constant Gemm is not folded");
}

void conv(Ctx& c, bool transposed) {
  const auto& x = c.shape(0);
  const auto& w = c.shape(1);
  if (!isFloatType(c.type(0))) c.n.fail("supports 32-bit floats only");
  ConvGeom g = convGeom(c.n, x, w, transposed);
  // A transposed convolution stores its weights with the output channels per group on axis 1.
  // Weights {8, 4, 3} with 2 groups therefore produce 8 channels, whereas a plain convolution
  // reads them directly from axis 0.
  std::vector<int64_t> out = {x[0], transposed ? w[1] * g.group : w[0]};
  out.insert(out.end(), g.outSpatial.begin(), g.outSpatial.end());
  if (c.has(2) && (c.shape(2).size() != 1 || c.shape(2)[0] != out[1])) c.n.fail("bias size differs from the output channels");
  // Weights and bias must be known at analysis time, even though the input may be streamed.
  if (!c.data(1)) c.n.fail("weights must be constant");
  if (c.has(2) && !c.data(2)) c.n.fail("bias must be constant");
  c.out(0, DataType::Float32, out);
  if (c.allConst()) c.n.fail("constant convolution is not folded");
}

void batchNorm(Ctx& c) {
  const auto& x = c.shape(0);
  if (x.size() < 2) c.n.fail("input rank below 2");
  if (c.n.attrInt("training_mode", 0)) c.n.fail("training mode is not supported");
  // Inputs 1 to 4 all have to be present and hold one element per channel, which is axis 1 of the
  // input.
  for (size_t k = 1; k <= 4; ++k) {
    if (!c.data(k)) c.n.fail("scale, bias, mean and variance must be constant");
    if (c.data(k)->size() != size_t(x[1])) c.n.fail("parameter size differs from the channels");
  }
  if (c.n.outputs.size() > 1) {
    // Extra outputs may be listed as long as they are unnamed.
    for (size_t k = 1; k < c.n.outputs.size(); ++k)
      if (c.n.outputs[k] >= 0) c.n.fail("training outputs are not supported");
  }
  c.out(0, DataType::Float32, x);
  if (c.allConst()) c.n.fail("constant batch normalisation is not folded");
}

void rnn(Ctx& c, bool lstm) {
  const auto& x = c.shape(0);
  if (!c.data(1) || !c.data(2)) c.n.fail("weights must be constant");
  RnnGeom g = rnnGeom(c.n, x, c.shape(1), lstm);
  const auto& r = c.shape(2);
  // The recurrence weights stack one hidden-by-hidden matrix per gate. An LSTM has four gates, so
  // one direction with hidden size 8 needs {1, 32, 8}.
  if (r.size() != 3 || r[0] != g.dirs || r[1] != g.gates * g.hidden || r[2] != g.hidden)
    c.n.fail("recurrence weight shape does not match hidden_size");
  // The bias has separate halves for the input and the recurrence, hence the factor 2: {1, 64} in
  // the same example.
  if (c.has(3) && (!c.data(3) || c.shape(3) != std::vector<int64_t>{g.dirs, 2 * g.gates * g.hidden}))
    c.n.fail("bias must be constant of shape [dirs, 2*gates*hidden]");
  if (c.has(4)) c.n.fail("sequence_lens is not supported");
  // Layout 0 puts the batch after the directions in the states and the sequence first in the full
  // output; otherwise the batch comes first in both.
  const std::vector<int64_t> hs = g.layout == 0 ? std::vector<int64_t>{g.dirs, g.batch, g.hidden}
                                                : std::vector<int64_t>{g.batch, g.dirs, g.hidden};
  // Initial states are checked for shape only, so unlike the weights they may be computed when the
  // model runs.
  if (c.has(5) && c.shape(5) != hs) c.n.fail("initial_h shape does not match");
  if (lstm && c.has(6) && c.shape(6) != hs) c.n.fail("initial_c shape does not match");
  if (lstm && c.has(7)) c.n.fail("peepholes are not supported");
  const std::vector<int64_t> ys = g.layout == 0 ? std::vector<int64_t>{g.seq, g.dirs, g.batch, g.hidden}
                                                : std::vector<int64_t>{g.batch, g.seq, g.dirs, g.hidden};
  c.out(0, DataType::Float32, ys);
  c.out(1, DataType::Float32, hs);
  if (lstm) c.out(2, DataType::Float32, hs);
  if (c.allConst()) c.n.fail("constant recurrent layer is not folded");
}

// Picks the handler for the node's operator. Supported cases return or throw inside the switch, so
// reaching the end means that the operator has no handler.
void infer(Ctx& c) {
  switch (c.n.op) {
    case Op::Relu:
      return unary(c, [](const Node&, auto v, float, float, float) -> decltype(v) { return v < 0 ? 0 : v; });
    case Op::LeakyRelu: return unary(c, onFloats([](float v, float alpha, float, float) { return v < 0 ? alpha * v : v; }));
    case Op::Sigmoid: return unary(c, onFloats([](float v, float, float, float) { return 1.f / (1.f + std::exp(-v)); }));
    case Op::Tanh: return unary(c, onFloats([](float v, float, float, float) { return std::tanh(v); }));
    case Op::Softplus:
      // Above 20 the exact result exceeds v by less than exp(-20), about 2e-9, which a float of
      // that size cannot show. Returning v also avoids overflow of exp for large inputs.
      return unary(c, onFloats([](float v, float, float, float) { return v > 20.f ? v : std::log1p(std::exp(v)); }));
    case Op::Sqrt: return unary(c, onFloats([](float v, float, float, float) { return std::sqrt(v); }));
    case Op::Neg:
      return unary(c, [](const Node&, auto v, float, float, float) -> decltype(v) {
        // Negating in unsigned arithmetic lets the smallest int64_t map to itself instead of
        // overflowing.
        if constexpr (std::is_integral_v<decltype(v)>) return int64_t(0ull - uint64_t(v));
        else return -v;
      });
    case Op::Abs:
      return unary(c, [](const Node&, auto v, float, float, float) -> decltype(v) {
        if constexpr (std::is_integral_v<decltype(v)>) return v < 0 ? int64_t(0ull - uint64_t(v)) : v;
        else return std::fabs(v);
      });
    case Op::Exp: return unary(c, onFloats([](float v, float, float, float) { return std::exp(v); }));
    case Op::Log: return unary(c, onFloats([](float v, float, float, float) { return std::log(v); }));
    case Op::Reciprocal: return unary(c, onFloats([](float v, float, float, float) { return 1.f / v; }));
    case Op::Floor: return unary(c, onFloats([](float v, float, float, float) { return std::floor(v); }));
    case Op::Ceil: return unary(c, onFloats([](float v, float, float, float) { return std::ceil(v); }));
    case Op::Not:
      return unary(c, [](const Node& n, auto v, float, float, float) -> decltype(v) {
        if constexpr (std::is_integral_v<decltype(v)>) return !v;
        else n.fail("unsupported operator");
      });
    case Op::Clip:
      // The upper bound is applied last, so the result is hi if lo is greater than hi.
      return unary(c, onFloats([](float v, float, float lo, float hi) { return std::min(std::max(v, lo), hi); }));
    case Op::Cast: case Op::Identity: case Op::Dropout: return unary(c, kPassThrough);
    case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::Pow: case Op::Max: case Op::Min:
    case Op::Sum: case Op::Mod:
      return binary(c, false);
    case Op::Equal: case Op::Less: case Op::Greater: case Op::LessOrEqual: case Op::GreaterOrEqual:
    case Op::And: case Op::Or: case Op::Xor:
      return binary(c, true);
    case Op::Where: return where(c);
    case Op::Shape: return shapeOp(c);
    // Like Shape, this depends on the input's shape alone and is constant at this length.
    case Op::Size: return c.outData(0, Data::scalarInt(elementCount(c.shape(0))));
    case Op::Reshape: return reshape(c);
    case Op::Flatten: return flatten(c);
    case Op::Squeeze: return squeeze(c);
    case Op::Unsqueeze: return unsqueeze(c);
    case Op::Transpose: return transpose(c);
    case Op::Concat: return concat(c);
    case Op::Split: return split(c);
    case Op::Slice: return slice(c);
    case Op::Gather: return gather(c);
    case Op::Expand: return expand(c);
    case Op::ConstantOfShape: return constantOfShape(c);
    case Op::Range: return range(c);
    case Op::Pad: return pad(c);
    case Op::ReduceMean: case Op::ReduceMax: case Op::ReduceSum: case Op::ReduceMin: case Op::ReduceProd:
      return reduce(c);
    case Op::MatMul: return matmul(c);
    case Op::Gemm: return gemm(c);
    case Op::Conv: return conv(c, false);
    case Op::ConvTranspose: return conv(c, true);
    case Op::BatchNormalization: return batchNorm(c);
    case Op::GRU: return rnn(c, false);
    case Op::LSTM: return rnn(c, true);
    case Op::If: {
      // The branch must be decided here, so the condition has to be a single known element.
      DataPtr d = c.data(0);
      if (!d || d->size() != 1) c.n.fail("condition is computed from the stream");
      // The graph is const here, so the caller must inline the chosen branch and start inference
      // again. The node pointer refers into the graph's node list and is valid only while that
      // list is unchanged.
      throw InlineIf{&c.n, d->at(0) != 0};
    }
  }
  c.n.fail("unsupported operator");
}

}  // namespace

// Infers the whole graph for one set of concrete input shapes, given in the order of the graph's
// inputs, with at least one entry for each. The returned tables are indexed by value id. The graph
// is not modified, so the call can be repeated for other stream lengths.
Sample inferAtLength(const Graph& g, const std::vector<std::vector<int64_t>>& inputShapes) {
  Sample s;
  const size_t nv = g.values.size();
  s.shape.resize(nv);
  s.type.assign(nv, DataType::Float32);
  s.data.resize(nv);
  // Kept apart from the shapes because an empty shape is a valid scalar and cannot stand for "not
  // inferred yet".
  s.known.assign(nv, 0);
  for (size_t v = 0; v < nv; ++v) {
    const Value& val = g.values[v];
    // Only data that holds at any length is taken over, by sharing the pointer. Values that depend
    // on the length are computed anew in the walk.
    if (val.kind == ValueKind::Const && val.data) {
      s.shape[v] = val.data->shape;
      s.type[v] = val.data->type;
      s.data[v] = val.data;
      s.known[v] = 1;
    }
  }
  for (size_t k = 0; k < g.inputs.size(); ++k) {
    const size_t v = size_t(g.inputs[k]);
    s.shape[v] = inputShapes[k];
    s.type[v] = DataType::Float32;
    s.known[v] = 1;
  }
  for (const Node& n : g.nodes) {
    if (n.dead) continue;
    // Catches a node that comes before the producer of one of its inputs; absent optional inputs
    // are skipped.
    for (int in : n.inputs)
      if (in >= 0 && !s.known[size_t(in)]) n.fail("input '" + g.values[size_t(in)].name + "' has no known shape");
    Ctx c{g, n, s};
    infer(c);
    // Catches named outputs that the handler did not publish, before a later node can read an
    // unset shape.
    for (int out : n.outputs)
      if (out >= 0 && !s.known[size_t(out)]) n.fail("output shape could not be inferred");
  }
  return s;
}

}  // namespace nn::detail
