// Edits of the streaming form (added nodes) and its optimisation.

#include <algorithm>
#include <map>
#include <set>

#include "platform/nn/stream.h"

namespace nn::detail {
namespace {

// Names given by the caller are resolved to value indices, and new reduce, constant and multiply
// entries are appended to the streaming graph with their shape, streaming axis and delay worked
// out from the operands. Nodes go at the end, after the producers of their inputs, because the
// node list is the execution order. A separate pass then shrinks the graph: it rewires producers
// to take over the work of their sole consumer, flags the absorbed nodes dead and finally prunes.
int find(const SGraph& s, const std::string& name, const std::string& what) {
  const int v = s.findValue(name);
  if (v < 0) throw Error(what + ": no value named '" + name + "'");
  return v;
}

// Each adder calls this before it touches the graph, so a rejected name leaves the graph
// unchanged.
void checkNewName(const SGraph& s, const std::string& name) {
  if (name.empty()) throw Error("a new node needs a name");
  for (const auto& n : s.nodes)
    if (n.name == name) throw Error("a node named '" + name + "' exists already");
}

}  // namespace

void addReduceNode(SGraph& s, const std::string& name, bool max, const std::string& input, int axis) {
  checkNewName(s, name);
  const int in = find(s, input, "reduce node '" + name + "'");
  const SValue& v = s.values[size_t(in)];
  const int64_t r = int64_t(v.shape.size());
  // Negative axes count from the end: with rank 4, axis -1 becomes 3 and -5 is rejected. A rank 0
  // value has no valid axis.
  if (axis < -r || axis >= r) throw Error("reduce node '" + name + "': axis out of range");
  const int64_t ax = axis < 0 ? axis + r : axis;
  // A run holds one frame of the stream, so a reduction along that axis would not see the whole
  // sequence.
  if (ax == v.axis) throw Error("reduce node '" + name + "': reduces over the streaming axis");
  // Copying the input value carries over its streaming axis and delay, which a reduction over
  // another axis leaves as they are. The copy also has to come before s.add, which may reallocate
  // the vector that v refers into.
  SValue out = v;
  out.name = name;
  out.data = nullptr;
  out.shape[size_t(ax)] = 1;
  SNode n;
  n.name = name;
  n.op = SOp::Reduce;
  n.reduce = max ? ReduceFn::Max : ReduceFn::Sum;
  n.ints = {ax};
  n.in = {in};
  n.out = {s.add(std::move(out))};
  s.nodes.push_back(std::move(n));
}

void addConstNode(SGraph& s, const std::string& name, Data value) {
  checkNewName(s, name);
  if (!value.isFloat()) throw Error("constant node '" + name + "' must hold 32-bit floats");
  if (value.f.size() != value.size()) throw Error("constant node '" + name + "': value count does not match its shape");
  SValue v;
  v.name = name;
  v.shape = value.shape;
  // The shape is copied first because the move gives the data away. Axis and delay keep their
  // defaults of -1 and 0, and no node is created.
  v.data = std::make_shared<Data>(std::move(value));
  s.add(std::move(v));
}

void addMulNode(SGraph& s, const std::string& name, const std::string& a, const std::string& b) {
  checkNewName(s, name);
  int ia = find(s, a, "multiply node '" + name + "'");
  int ib = find(s, b, "multiply node '" + name + "'");
  const SValue& va = s.values[size_t(ia)];
  const SValue& vb = s.values[size_t(ib)];
  // A stand-alone node that never enters the graph; it lends its name and operation to the shape
  // check and to failures.
  Node tmp;
  tmp.name = name;
  tmp.op = Op::Mul;
  SValue out;
  out.name = name;
  out.shape = broadcastShapes(tmp, va.shape, vb.shape);
  const int r = int(out.shape.size());
  int axis = -1;
  int64_t delay = INT64_MIN;
  for (const SValue* v : {&va, &vb}) {
    if (v->isConst()) continue;
    // Broadcasting aligns shapes from the right, so the axis is recounted from the end. A rank 3
    // operand streaming on axis 2 in a rank 4 result gives 4 - (3 - 2) = 3.
    const int ax = r - (int(v->shape.size()) - v->axis);
    if (axis >= 0 && ax != axis) tmp.fail("combines streams whose streaming axes differ");
    axis = ax;
    // The product can only appear once the later operand has arrived, so it takes the larger
    // delay. With delays 2 and 5 the result lags by 5 and the first operand is held back to match.
    delay = std::max(delay, v->delay);
  }
  if (axis < 0) {
    // Both constant: fold.
    tmp.fail("multiplies two constants");
  }
  // Values are looked up by index again, since delayed may append to s.values and leave va and vb
  // dangling. Constants are the same in every run and need no delay.
  ia = s.values[size_t(ia)].isConst() ? ia : delayed(s, ia, delay);
  ib = s.values[size_t(ib)].isConst() ? ib : delayed(s, ib, delay);
  out.axis = axis;
  out.delay = delay;
  SNode n;
  n.name = name;
  n.op = SOp::Binary;
  n.binary = BinaryFn::Mul;
  n.in = {ia, ib};
  n.out = {s.add(std::move(out))};
  s.nodes.push_back(std::move(n));
}

namespace {

// A snapshot of who produces and consumes each value, valid only until the graph is next changed.
// Inputs are counted per slot, so a node that multiplies a value by itself counts as two uses and
// blocks fusion. Graph inputs and constants keep producer -1.
struct Uses {
  std::vector<int> count;
  std::vector<int> producer;
  std::set<int> outputs;
  explicit Uses(const SGraph& s) : count(s.values.size(), 0), producer(s.values.size(), -1) {
    for (size_t k = 0; k < s.nodes.size(); ++k) {
      const SNode& n = s.nodes[k];
      if (n.dead) continue;
      for (int v : n.in)
        if (v >= 0) count[size_t(v)]++;
      for (int v : n.out)
        if (v >= 0) producer[size_t(v)] = int(k);
    }
    outputs.insert(s.outputs.begin(), s.outputs.end());
  }
  // Single consumer and not an output: the value may disappear into a fusion.
  bool internal(int v) const { return count[size_t(v)] == 1 && !outputs.count(v); }
};

// Scales a convolution's output channels: weights and bias.
void scaleConv(SGraph& s, SNode& conv, const Data& scale, const Data& shift) {
  // Uses scale * (Wx + b) + shift = (scale * W)x + (scale * b + shift). The result goes into new
  // constants because another node may still read the old ones.
  const Data& w = *s.values[size_t(conv.in[1])].data;
  Data nw = w;
  const bool transposed = conv.op == SOp::ConvTranspose;
  // Transposed weights are laid out as input channels, then output channels per group: shape {8,
  // 3, 5, 5} with 2 groups has 3 * 2 = 6 outputs.
  const int64_t cout = transposed ? w.shape[1] * conv.conv.group : w.shape[0];
  if (int64_t(scale.size()) != cout) throw Error(conv.name + ": scale size differs from the channels");
  int64_t per = 1;
  for (size_t k = 2; k < w.shape.size(); ++k) per *= w.shape[k];
  if (!transposed) {
    for (int64_t co = 0; co < cout; ++co)
      for (int64_t q = 0; q < w.shape[1] * per; ++q) nw.f[size_t(co * w.shape[1] * per + q)] *= scale.f[size_t(co)];
  } else {
    const int64_t cin = w.shape[0], coutG = w.shape[1], cinG = cin / conv.conv.group;
    for (int64_t ci = 0; ci < cin; ++ci)
      for (int64_t j = 0; j < coutG; ++j) {
        // The group of the input channel selects the block of output channels. With 8 inputs, 2
        // groups and 3 outputs per group, ci = 5 and j = 1 give (5 / 4) * 3 + 1 = 4.
        const float f = scale.f[size_t((ci / cinG) * coutG + j)];
        for (int64_t q = 0; q < per; ++q) nw.f[size_t((ci * coutG + j) * per + q)] *= f;
      }
  }
  Data nb = Data::make(DataType::Float32, {cout});
  for (int64_t co = 0; co < cout; ++co) {
    // A convolution without a bias counts as having zeros, so its new bias is just the shift.
    const float b = conv.in.size() > 2 ? s.values[size_t(conv.in[2])].data->f[size_t(co)] : 0.f;
    nb.f[size_t(co)] = b * scale.f[size_t(co)] + shift.f[size_t(co)];
  }
  SValue wv = s.values[size_t(conv.in[1])];
  wv.name = conv.name + "_folded_weights";
  wv.data = std::make_shared<Data>(std::move(nw));
  SValue bv;
  bv.name = conv.name + "_folded_bias";
  bv.shape = {cout};
  bv.data = std::make_shared<Data>(std::move(nb));
  conv.in[1] = s.add(std::move(wv));
  const int b = s.add(std::move(bv));
  if (conv.in.size() > 2) conv.in[2] = b;
  else conv.in.push_back(b);
}

// A constant that only varies along the last axis of `out` (a bias over the columns).
bool columnBias(const SValue& c, const SValue& out, std::vector<float>& bias) {
  // For an output {1, 4, 8}, constants {1, 8} and {8} pass, a single element is repeated 8 times,
  // and {4, 1} fails because it varies by row.
  if (!c.isConst() || c.shape.size() > out.shape.size()) return false;
  const int64_t n = out.shape.back();
  for (size_t k = 0; k + 1 < c.shape.size(); ++k)
    if (c.shape[k] != 1) return false;
  const int64_t last = c.shape.empty() ? 1 : c.shape.back();
  if (last != n && last != 1) return false;
  bias.resize(size_t(n));
  for (int64_t j = 0; j < n; ++j) bias[size_t(j)] = c.data->f[size_t(last == 1 ? 0 : j)];
  return true;
}

// Act::None also means "not an activation that can be fused"; such functions stay as nodes of
// their own.
Act actOf(const SNode& n) {
  if (n.op != SOp::Unary) return Act::None;
  switch (n.unary) {
    case UnaryFn::Relu: return Act::Relu;
    case UnaryFn::LeakyRelu: return Act::LeakyRelu;
    case UnaryFn::Sigmoid: return Act::Sigmoid;
    case UnaryFn::Tanh: return Act::Tanh;
    case UnaryFn::Softplus: case UnaryFn::Sqrt: case UnaryFn::Neg: case UnaryFn::Abs: case UnaryFn::Exp:
    case UnaryFn::Log: case UnaryFn::Reciprocal: case UnaryFn::Floor: case UnaryFn::Ceil: case UnaryFn::Clip:
      break;
  }
  return Act::None;
}

// Nodes that apply an activation to their own output.
bool fusable(const SNode& n) {
  switch (n.op) {
    case SOp::Conv: case SOp::ConvTranspose: case SOp::MatMul: case SOp::Affine: return true;
    case SOp::View: case SOp::Unary: case SOp::Binary: case SOp::Transpose: case SOp::Slice:
    case SOp::Concat: case SOp::Split: case SOp::Gather: case SOp::Expand: case SOp::Pad:
    case SOp::Reduce: case SOp::Gate: case SOp::Delay: case SOp::GRU: case SOp::LSTM:
      return false;
  }
  return false;
}

// A constant zero padding that a convolution can take over: none on the batch, channel and
// streaming axes, none negative (a crop), and padding lists of the convolution's rank.
bool zeroSpatialPad(const SGraph& s, const SNode& pad, const SNode& conv) {
  const PadParams& p = pad.pad;
  const SValue& in = s.values[size_t(pad.in[0])];
  const size_t rank = in.shape.size();
  if (p.mode != "constant" || p.value != 0.f || rank < 3) return false;
  if (p.begin.size() != rank || p.end.size() != rank) return false;
  if (conv.conv.padBegin.size() != rank - 2 || conv.conv.padEnd.size() != rank - 2) return false;
  for (size_t a = 0; a < rank; ++a) {
    if (p.begin[a] < 0 || p.end[a] < 0) return false;
    // Padding on the streaming axis would add zeros in every run, not just at the ends of the
    // sequence. With streaming axis 2, begin {0, 0, 0, 1} is accepted and {0, 0, 1, 1} is not.
    const bool fixed = a < 2 || int(a) == in.axis;
    if (fixed && (p.begin[a] != 0 || p.end[a] != 0)) return false;
  }
  return true;
}

}  // namespace

void optimiseStream(SGraph& s) {
  // A transpose that keeps the order of every axis longer than 1 moves no data.
  for (SNode& n : s.nodes) {
    if (n.dead || n.op != SOp::Transpose) continue;
    const auto& in = s.values[size_t(n.in[0])].shape;
    int64_t last = -1;
    bool same = true;
    for (int64_t a : n.ints) {
      // Axes of length 1 may move freely. Permutation {0, 2, 1, 3} on {1, 1, 4, 8} visits 2 then 3
      // and becomes a view; on {1, 2, 4, 8} it visits 2 then 1 and stays.
      if (in[size_t(a)] == 1) continue;
      if (a < last) same = false;
      last = a;
    }
    if (same) n.op = SOp::View;
  }
  // A constant added to a stream is taken as the second operand (the same sums), so that a
  // bias in front of a product's output still reaches the product.
  for (SNode& n : s.nodes)
    if (!n.dead && n.op == SOp::Binary && n.binary == BinaryFn::Add && n.in.size() == 2 && n.in[0] >= 0 &&
        n.in[1] >= 0 && s.values[size_t(n.in[0])].isConst() && !s.values[size_t(n.in[1])].isConst())
      std::swap(n.in[0], n.in[1]);
  bool changed = true;
  // Each pass makes at most one fusion and then rebuilds Uses, whose counts and producers are
  // stale by then. This lets chains collapse: in Conv, Affine, Relu the first pass folds the
  // Affine, after which Relu finds the Conv as its producer. Every fusion kills a node, so the
  // loop ends.
  while (changed) {
    changed = false;
    Uses u(s);
    for (size_t k = 0; k < s.nodes.size(); ++k) {
      SNode& n = s.nodes[k];
      if (n.dead || n.in.empty() || n.in[0] < 0) continue;
      const int src = n.in[0];
      const int p = u.producer[size_t(src)];
      if (p < 0 || !u.internal(src)) continue;
      SNode& prod = s.nodes[size_t(p)];
      // A fused activation runs last in its node, so nothing that follows it may be folded into
      // the weights or bias.
      if (prod.dead || prod.act != Act::None || prod.out.size() != 1) continue;
      // Zero padding of the spatial axes into the convolution after it, which pads them itself
      // (the same zeros in the same sums) without a padded copy.
      if (n.op == SOp::Conv && prod.op == SOp::Pad && zeroSpatialPad(s, prod, n)) {
        const PadParams& pad = prod.pad;
        for (size_t a = 2; a < pad.begin.size(); ++a) {
          // Spatial lists leave out batch and channel, hence a - 2: padding of 2 before axis 2
          // turns padBegin[0] from 1 into 3.
          n.conv.padBegin[a - 2] += pad.begin[a];
          n.conv.padEnd[a - 2] += pad.end[a];
        }
        n.in[0] = prod.in[0];
        prod.dead = true;
        changed = true;
        break;
      }
      // Batch normalisation into the convolution before it.
      if (n.op == SOp::Affine && (prod.op == SOp::Conv || prod.op == SOp::ConvTranspose) && n.axis == 1) {
        scaleConv(s, prod, *s.values[size_t(n.in[1])].data, *n.bias);
      }
      // Bias addition into the matrix product before it.
      else if (n.op == SOp::Binary && n.binary == BinaryFn::Add && prod.op == SOp::MatMul && n.in.size() == 2 &&
               s.values[size_t(n.in[1])].isConst()) {
        std::vector<float> bias;
        if (!columnBias(s.values[size_t(n.in[1])], s.values[size_t(n.out[0])], bias)) continue;
        // The product will write straight into the sum's output value, so an addition that also
        // changes the shape has to remain.
        if (s.values[size_t(n.out[0])].shape != s.values[size_t(src)].shape) continue;
        // Successive biases add up: an earlier {1, 2} and a new {3, 4} become {4, 6}.
        if (prod.bias)
          for (size_t j = 0; j < bias.size(); ++j) bias[j] += prod.bias->f[j];
        prod.bias = std::make_shared<Data>(Data::floats(bias, {int64_t(bias.size())}));
      }
      // Activation into the node that produces its input.
      else if (actOf(n) != Act::None && fusable(prod)) {
        prod.act = actOf(n);
        prod.actAlpha = n.alpha;
      } else {
        continue;
      }
      const int out = n.out[0];
      // The producer takes over the consumer's output value, so later nodes and graph outputs keep
      // their index and name. The delay must be read before prod.out[0] is overwritten.
      s.values[size_t(out)].delay = s.values[size_t(prod.out[0])].delay;
      prod.out[0] = out;
      n.dead = true;
      changed = true;
      break;
    }
  }
  s.prune();
}

}  // namespace nn::detail
