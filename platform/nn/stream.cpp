// Conversion of the analysed full-sequence graph to the streaming form.
//
// Every streaming value carries a delay d: run n holds full-sequence frame n - d. A negative
// delay means the first -d frames of the value are zero and are never emitted; consumers that
// keep past frames start from zeros, so they see those frames as they are. Operators that do
// not map zero frames to zero frames get inputs with a delay of at least 0. Frames with a
// negative index (runs before the delay has passed) hold no meaningful data; every operator
// that keeps state across runs (convolutions along the stream, recurrent layers, padding)
// uses the run counter to treat them as the zero padding that precedes the sequence.

#include "platform/nn/stream.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

#include "platform/nn/analyse.h"

namespace nn::detail {

// Caller-visible names win: outputs are searched first, then inputs, then all values from the
// newest to the oldest, so a name shared by several values gives the one added last. Returns -1
// when nothing matches.
int SGraph::findValue(const std::string& name) const {
  for (size_t k = 0; k < outputNames.size(); ++k)
    if (outputNames[k] == name) return outputs[k];
  for (size_t k = 0; k < inputNames.size(); ++k)
    if (inputNames[k] == name) return inputs[k];
  for (size_t v = values.size(); v-- > 0;)
    if (values[v].name == name) return int(v);
  return -1;
}

// Drops nodes whose results cannot reach an output. One backward sweep is enough because nodes are
// kept in execution order, so all consumers of a value have been seen before its producer. Values
// are not removed, which keeps the indices held by nodes, inputs and outputs valid.
void SGraph::prune() {
  std::vector<char> live(values.size(), 0);
  for (int o : outputs) live[size_t(o)] = 1;
  for (size_t k = nodes.size(); k-- > 0;) {
    SNode& n = nodes[k];
    if (n.dead) continue;
    bool used = false;
    // A negative output index marks a result without a streaming form. It never keeps a node
    // alive.
    for (int o : n.out)
      if (o >= 0 && live[size_t(o)]) used = true;
    if (!used) {
      n.dead = true;
      continue;
    }
    for (int in : n.in)
      if (in >= 0) live[size_t(in)] = 1;
  }
  std::vector<SNode> kept;
  for (auto& n : nodes)
    if (!n.dead) kept.push_back(std::move(n));
  nodes = std::move(kept);
}

// Returns a value holding the same frames at a larger delay, adding a Delay node when the delays
// differ. A delay can only grow, since a smaller one would need frames that have not arrived yet.
// Raising -2 to 0, for example, adds a node of window 2 whose first two runs yield the zero frames
// that were implied until then.
int delayed(SGraph& s, int v, int64_t delay) {
  const int64_t have = s.values[size_t(v)].delay;
  if (delay == have) return v;
  if (delay < have) throw Error("internal: cannot reduce the delay of '" + s.values[size_t(v)].name + "'");
  // A copy rather than a reference, because it becomes the new value and the add below may move
  // the elements of the vector.
  SValue out = s.values[size_t(v)];
  out.name += "_delay" + std::to_string(delay - have);
  out.delay = delay;
  SNode n;
  n.name = out.name;
  n.op = SOp::Delay;
  n.window = delay - have;
  n.in = {v};
  const int o = s.add(std::move(out));
  n.out = {o};
  s.nodes.push_back(std::move(n));
  return o;
}

namespace {

// Negative like the plain "none" mark, so a single test below zero catches both, yet distinct so
// that dyn can report the more precise reason.
constexpr int kReduced = -2;  // marks a value that depends on the whole stream

// Holds the state of one conversion. Nodes must be converted in execution order: each one looks up
// its inputs in the map that newOut filled for earlier nodes. Delay nodes and constants are added
// while a consumer is being converted, before that consumer is appended, so the node list stays in
// execution order too.
struct Converter {
  const Graph& g;
  SGraph s;
  std::vector<int> map;  // graph value -> stream value (-1 none, kReduced)
  // Graph constant to stream value, so that a constant used by several nodes is added once.
  std::map<int, int> consts;
  // Keyed by value and target delay, so that consumers wanting the same delayed stream share one
  // Delay node and its history.
  std::map<std::pair<int, int64_t>, int> delayCache;

  explicit Converter(const Graph& graph) : g(graph), map(graph.values.size(), -1) {}

  const Value& val(int id) const { return g.values[size_t(id)]; }

  // Per-run shape of a streaming graph value.
  std::vector<int64_t> streamShape(const Value& v, const Node& n) const { return streamShape(v, n.label()); }
  // A dimension is a * length + b. Those with a = 0 keep their size b, and the one with a = 1
  // becomes a single frame whatever its b, so {1, 80, T + 3} gives {1, 80, 1}. The offset b does
  // not matter per run, as it only changes how many frames there are in total.
  std::vector<int64_t> streamShape(const Value& v, const std::string& where) const {
    auto fail = [&](const std::string& what) { throw Error(where + ": " + what); };
    if (v.irregular) fail("value '" + v.name + "' has a dimension that is not linear in the stream length");
    std::vector<int64_t> out;
    int streaming = 0;
    for (const SymDim& d : v.shape) {
      if (d.a == 0) {
        out.push_back(d.b);
        continue;
      }
      // A factor other than 1 means that one frame of the stream no longer matches one index of
      // this axis, as after a reshape of {T, 2} to {2T}.
      if (d.a != 1) fail("value '" + v.name + "' merges the streaming axis with another axis " + toString(v.shape));
      ++streaming;
      out.push_back(1);
    }
    if (streaming > 1) fail("value '" + v.name + "' has more than one streaming axis " + toString(v.shape));
    return out;
  }

  bool isDyn(int id) const { return id >= 0 && val(id).kind == ValueKind::Dynamic; }

  // Looks up the stream value of a dynamic input and fails if there is none, so callers may use
  // the result as an index without checking it.
  int dyn(int id, const Node& n) const {
    const int m = map[size_t(id)];
    if (m == kReduced)
      n.fail("input '" + val(id).name + "' depends on the whole sequence (for example the last state of a recurrent layer)");
    if (m < 0) n.fail("input '" + val(id).name + "' is not available in the streaming form");
    return m;
  }

  // Stream value of a constant input, made on first use. A plain constant shares the data of the
  // model. One whose shape follows the stream length is cut down to a single frame, which is
  // possible only if all its frames are equal.
  int constant(int id, const Node& n) {
    auto it = consts.find(id);
    if (it != consts.end()) return it->second;
    const Value& v = val(id);
    SValue sv;
    sv.name = v.name;
    if (v.kind == ValueKind::Const) {
      sv.data = v.data;
    } else if (v.kind == ValueKind::Broadcast) {
      // The data of the first sample length stands for the constant.
      const int ax = v.streamingAxis();
      if (v.irregular || ax < 0) n.fail("constant '" + v.name + "' depends on the stream length");
      const Data& d = *v.samples[0];
      // Uniform along the streaming axis: take frame 0.
      std::vector<int64_t> shape = d.shape;
      const int64_t len = shape[size_t(ax)];
      int64_t inner = 1;
      for (size_t k = size_t(ax) + 1; k < shape.size(); ++k) inner *= shape[k];
      // The lower bound of 1 avoids a division by zero when the constant is empty.
      const int64_t outer = int64_t(d.size()) / std::max<int64_t>(1, len * inner);
      shape[size_t(ax)] = 1;
      Data o = Data::make(d.type, shape);
      for (int64_t a = 0; a < outer; ++a)
        for (int64_t t = 0; t < len; ++t)
          for (int64_t q = 0; q < inner; ++q) {
            // Example: shape {2, 3, 4} with streaming axis 1 has outer 2, len 3 and inner 4.
            // Element a = 1, t = 2, q = 3 is read at (1 * 3 + 2) * 4 + 3 = 23 and compared with
            // element 1 * 4 + 3 = 7 of the result, which frame 0 has already written.
            const size_t src = size_t((a * len + t) * inner + q), dst = size_t(a * inner + q);
            if (t == 0) {
              if (d.isFloat()) o.f[dst] = d.f[src];
              else o.i[dst] = d.i[src];
            } else if (d.at(src) != o.at(dst)) {
              n.fail("constant '" + v.name + "' varies along the streaming axis");
            }
          }
      sv.data = std::make_shared<Data>(std::move(o));
    } else {
      n.fail("input '" + v.name + "' is a shape computation used as data");
    }
    if (!sv.data->isFloat()) n.fail("constant '" + v.name + "' used as data is not of 32-bit floats");
    sv.shape = sv.data->shape;
    const int sid = s.add(std::move(sv));
    consts[id] = sid;
    return sid;
  }

  // Stream value for any data input.
  int input(int id, const Node& n) { return isDyn(id) ? dyn(id, n) : constant(id, n); }

  // Constant inputs as seen at one sample length. Absent and dynamic inputs become null instead of
  // being skipped, so that each parameter keeps its position. Callers compare the results for
  // several samples to find parameters that depend on the length.
  ConstInputs params(const Node& n, int sample) const {
    ConstInputs c;
    for (int id : n.inputs) {
      if (id < 0) {
        c.push_back(nullptr);
        continue;
      }
      const Value& v = val(id);
      if (v.kind == ValueKind::Const) c.push_back(v.data);
      else if (v.kind == ValueKind::ShapeConst || v.kind == ValueKind::Broadcast) c.push_back(v.samples[size_t(sample)]);
      else c.push_back(nullptr);
    }
    return c;
  }

  // Creates the stream value of output k and records it in the map, from where later nodes find
  // it. Returns -1 for an output the node does not have, and for one without a streaming axis. The
  // latter is marked kReduced, so it causes an error only if something uses it. May grow the list
  // of values, so references into it must not be used afterwards.
  int newOut(const Node& n, size_t k, int64_t delay) {
    const int id = n.outputs[k];
    if (id < 0) return -1;
    const Value& v = val(id);
    if (v.kind != ValueKind::Dynamic) n.fail("internal: output is not dynamic");
    if (v.type != DataType::Float32) n.fail("computes a non-float value from the stream");
    SValue sv;
    sv.name = v.name;
    sv.shape = streamShape(v, n);
    sv.axis = v.streamingAxis();
    sv.delay = delay;
    if (sv.axis < 0) {
      map[size_t(id)] = kReduced;
      return -1;
    }
    const int sid = s.add(std::move(sv));
    map[size_t(id)] = sid;
    return sid;
  }

  // Goes through the cache, unlike delayed, and therefore is the form to use during conversion. It
  // fails if the value already has a larger delay.
  int delayTo(int v, int64_t d) {
    if (s.values[size_t(v)].delay == d) return v;
    auto key = std::make_pair(v, d);
    auto it = delayCache.find(key);
    if (it != delayCache.end()) return it->second;
    const int o = delayed(s, v, d);
    delayCache[key] = o;
    return o;
  }

  // Brings every streaming input to one delay; returns it.
  int64_t align(std::vector<int>& ins, bool zeroPreserving) {
    // The latest stream decides, since the others can wait for it but not the reverse. Delays -1
    // and 2 give 2, and the first input gets a Delay of 3. A lone input at -3 stays there if the
    // operator keeps zeros and is raised to 0 otherwise, so that its zero frames really pass
    // through the operator.
    int64_t target = INT64_MIN;
    for (int v : ins)
      if (v >= 0 && !s.values[size_t(v)].isConst()) target = std::max(target, s.values[size_t(v)].delay);
    // Nothing but constants or absent inputs: there is no stream to wait for.
    if (target == INT64_MIN) return 0;
    if (!zeroPreserving && target < 0) target = 0;
    for (int& v : ins)
      if (v >= 0 && !s.values[size_t(v)].isConst()) v = delayTo(v, target);
    return target;
  }

  // A node with one streaming output that copies or aliases.
  void view(const Node& n, int in, int64_t delay) {
    SNode sn;
    sn.name = n.name;
    sn.op = SOp::View;
    sn.in = {in};
    const int o = newOut(n, 0, delay);
    sn.out = {o};
    s.nodes.push_back(std::move(sn));
  }

  // Position of the streaming axis in the full-sequence shape. It is the same in the per-run
  // shape, because streamShape keeps the rank.
  int mainAxis(int id) const { return val(id).streamingAxis(); }

  // Elementwise operands: streams that share their streaming axis, counted from the end.
  void checkElementwise(const Node& n) {
    int rank = int(val(n.outputs[0]).shape.size());
    int fromEnd = -1;
    for (int id : n.inputs) {
      if (id < 0) continue;
      if (isDyn(id)) {
        const Value& v = val(id);
        const int ax = v.streamingAxis();
        if (ax < 0) dyn(id, n);
        // Broadcasting lines shapes up at their last axis, so positions are compared from the end:
        // {1, T, 80} and {T, 80} both give 2 and can be combined, although their axes are 1 and 0.
        const int fe = int(v.shape.size()) - ax;
        if (fromEnd >= 0 && fe != fromEnd) n.fail("combines streams whose streaming axes differ");
        fromEnd = fe;
        // The output must have its stream in the same place, otherwise an operand's frames would
        // be repeated along another axis.
        if (rank - fe != mainAxis(n.outputs[0])) n.fail("broadcasts the streaming axis");
      }
    }
  }

  // Cast, Identity and Dropout on a float stream.
  void convertPassThrough(const Node& n) {
    checkElementwise(n);
    view(n, dyn(n.inputs[0], n), s.values[size_t(dyn(n.inputs[0], n))].delay);
  }

  // zeroPreserving: the function maps 0 to 0, so zero frames before the stream stay zero.
  void convertUnary(const Node& n, UnaryFn fn, bool zeroPreserving) {
    checkElementwise(n);
    std::vector<int> ins = {dyn(n.inputs[0], n)};
    const int64_t d = align(ins, zeroPreserving);
    SNode sn;
    sn.name = n.name;
    sn.op = SOp::Unary;
    sn.unary = fn;
    sn.alpha = n.attrFloat("alpha", 0.01f);
    // The bounds are taken at the first sample length. They need not include 0, which is why
    // convert passes Clip as not preserving zeros.
    if (fn == UnaryFn::Clip) clipBounds(n, g.opset, params(n, 0), sn.lo, sn.hi);
    sn.in = ins;
    sn.out = {newOut(n, 0, d)};
    s.nodes.push_back(std::move(sn));
  }

  // Aligns all operands to one delay and emits a chain of two-operand nodes. The choice of zp
  // decides whether leading zero frames may stay implied or must be computed.
  void convertBinary(const Node& n, BinaryFn fn) {
    checkElementwise(n);
    std::vector<int> ins;
    for (int id : n.inputs) ins.push_back(input(id, n));
    bool allDyn = true;
    for (int id : n.inputs) allDyn = allDyn && isDyn(id);
    bool zp = false;
    switch (fn) {
      // A zero frame times a finite factor is zero, whether the factor is a stream or a constant.
      case BinaryFn::Mul: zp = true; break;
      // A zero numerator over a non-zero constant stays zero. With a stream as the divisor, its
      // zero frames would give 0 / 0, and a constant numerator would be divided by zero.
      case BinaryFn::Div: zp = isDyn(n.inputs[0]) && !isDyn(n.inputs[1]); break;
      // Zero frames combine to zero only if every operand is a stream: adding a constant 3 turns
      // them into frames of 3.
      case BinaryFn::Add: case BinaryFn::Sub: case BinaryFn::Max: case BinaryFn::Min: zp = allDyn; break;
      // Raising to the power 0 gives 1 even for a zero base, so zeros are not kept.
      case BinaryFn::Pow: zp = false; break;
    }
    const int64_t d = align(ins, zp);
    // Variadic forms become a chain of binary nodes.
    int acc = ins[0];
    for (size_t k = 1; k < ins.size(); ++k) {
      SNode sn;
      // Only the last node carries the name and output of the graph node. A sum of three inputs
      // named n becomes n_1 = a + b followed by n = n_1 + c.
      sn.name = k + 1 == ins.size() ? n.name : n.name + "_" + std::to_string(k);
      sn.op = SOp::Binary;
      sn.binary = fn;
      sn.in = {acc, ins[k]};
      int o;
      if (k + 1 == ins.size()) {
        o = newOut(n, 0, d);
      } else {
        SValue tmp;
        tmp.name = sn.name;
        const auto& a = s.values[size_t(acc)].shape;
        const auto& b = s.values[size_t(ins[k])].shape;
        tmp.shape = broadcastShapes(n, a, b);
        tmp.axis = -1;
        tmp.delay = d;
        // The axis is carried over counted from the end, as in checkElementwise. An operand of
        // rank 2 streaming on axis 0 puts the axis of a rank 3 result at 3 - (2 - 0) = 1. If both
        // operands are constants it stays -1.
        for (int v : sn.in)
          if (!s.values[size_t(v)].isConst()) tmp.axis = int(tmp.shape.size()) - (int(s.values[size_t(v)].shape.size()) - s.values[size_t(v)].axis);
        o = s.add(std::move(tmp));
      }
      sn.out = {o};
      s.nodes.push_back(std::move(sn));
      acc = o;
    }
    // With a single operand the loop above makes no node, so the output has to be attached as a
    // copy of the input.
    if (ins.size() == 1) view(n, ins[0], d);
  }

  // A reshape can be done run by run only if the element counts before and after the streaming
  // axis are unchanged, since then one frame has the same elements in the same order. {1, T, 80}
  // to {1, T, 4, 20} passes with 1 and 80 on both sides, while {1, 80, T} to {1, T, 80} has 80
  // against 1 in front and is refused.
  void checkSameLayout(const Node& n, const Value& in, const Value& out) {
    const int a = in.streamingAxis(), b = out.streamingAxis();
    auto prod = [](const Value& v, int from, int to) {
      int64_t p = 1;
      for (int k = from; k < to; ++k) p *= v.shape[size_t(k)].b;
      return p;
    };
    if (in.shape[size_t(a)] != out.shape[size_t(b)] || prod(in, 0, a) != prod(out, 0, b) ||
        prod(in, a + 1, int(in.shape.size())) != prod(out, b + 1, int(out.shape.size())))
      n.fail("reshapes across the streaming axis " + toString(in.shape) + " -> " + toString(out.shape));
  }

  void convertView(const Node& n) {
    const int in = dyn(n.inputs[0], n);
    checkSameLayout(n, val(n.inputs[0]), val(n.outputs[0]));
    view(n, in, s.values[size_t(in)].delay);
  }

  void convertTranspose(const Node& n) {
    const int in = dyn(n.inputs[0], n);
    const auto& shape = s.values[size_t(in)].shape;
    // Without the attribute the axes are reversed. The order applies unchanged to the per-run
    // shape, as its rank is that of the full sequence.
    std::vector<int64_t> perm = n.attrInts("perm");
    if (perm.empty())
      for (size_t k = 0; k < shape.size(); ++k) perm.push_back(int64_t(shape.size() - 1 - k));
    for (auto& p : perm) p = normAxis(n, p, int64_t(shape.size()));
    SNode sn;
    sn.name = n.name;
    sn.op = SOp::Transpose;
    sn.ints = perm;
    sn.in = {in};
    sn.out = {newOut(n, 0, s.values[size_t(in)].delay)};
    s.nodes.push_back(std::move(sn));
  }

  // Slice: a start along the streaming axis shifts the stream; other axes slice per run.
  void convertSlice(const Node& n) {
    int in = dyn(n.inputs[0], n);
    const int ax = mainAxis(n.inputs[0]);
    const Value& v = val(n.inputs[0]);
    std::vector<std::vector<SliceAxis>> per;
    // The parameters are worked out for each sample length. A start or length that moves with the
    // sequence then shows up as a difference between the samples.
    for (int k = 0; k < kSampleCount; ++k) per.push_back(sliceParams(n, g.opset, params(n, k), v.sampleShapes[size_t(k)]));
    std::vector<SliceAxis> rest;
    int64_t shift = 0;
    for (size_t j = 0; j < per[0].size(); ++j) {
      const SliceAxis& a = per[0][j];
      if (a.axis == ax) {
        for (auto& p : per)
          if (p[j].start != a.start || p[j].step != 1)
            n.fail("slices the streaming axis other than by dropping leading frames");
        // Output frame f is input frame f + start. A run that holds input frame n - d therefore
        // holds output frame n - d - start, so the delay grows by start: dropping 3 frames of a
        // stream at delay 0 gives delay 3, and frame 0 comes out in run 3.
        shift = a.start;
      } else {
        for (auto& p : per)
          if (p[j].start != a.start || p[j].step != a.step || p[j].length != a.length) n.fail("slice depends on the stream length");
        rest.push_back(a);
      }
    }
    // A result with a fixed number of frames, such as the first five, has no streaming axis left.
    if (val(n.outputs[0]).streamingAxis() != ax) n.fail("slices the streaming axis to a fixed length");
    const int64_t delay = s.values[size_t(in)].delay + shift;
    SNode sn;
    sn.name = n.name;
    // Slicing the stream alone needs no work on the data, only the new delay.
    sn.op = rest.empty() ? SOp::View : SOp::Slice;
    sn.slices = rest;
    sn.in = {in};
    sn.out = {newOut(n, 0, delay)};
    s.nodes.push_back(std::move(sn));
  }

  // Leading zeros along the stream need no stored frames: they lower the delay by their number.
  // Padding on the other axes becomes a Pad node, and a Gate node follows where runs without a
  // valid input frame would otherwise be taken for padding.
  void convertPad(const Node& n) {
    int in = dyn(n.inputs[0], n);
    const int ax = mainAxis(n.inputs[0]);
    const int64_t rank = int64_t(val(n.inputs[0]).shape.size());
    PadParams p0 = padParams(n, g.opset, params(n, 0), rank);
    for (int k = 1; k < kSampleCount; ++k) {
      PadParams pk = padParams(n, g.opset, params(n, k), rank);
      if (pk.begin != p0.begin || pk.end != p0.end) n.fail("pads depend on the stream length");
    }
    const int64_t pb = p0.begin[size_t(ax)];
    // Other modes fill the padding from later frames of the sequence, and only zeros can be
    // expressed by a negative delay.
    if (pb != 0 && p0.mode != "constant") n.fail("pads the streaming axis in mode '" + p0.mode + "'");
    if (pb > 0 && p0.value != 0.f) n.fail("pads the streaming axis with a value other than 0");
    PadParams rest = p0;
    // The streaming axis is removed from the per-run padding. Its leading part is handled through
    // the delay, and its trailing part lies after the last input frame and affects no earlier one.
    rest.begin[size_t(ax)] = rest.end[size_t(ax)] = 0;
    bool other = false;
    for (int64_t k = 0; k < rank; ++k) other = other || rest.begin[size_t(k)] || rest.end[size_t(k)];
    // Padding with a value other than zero turns zero frames into non-zero ones.
    if (other && p0.value != 0.f && s.values[size_t(in)].delay < 0) in = delayTo(in, 0);
    const int64_t din = s.values[size_t(in)].delay;
    // Input frame f becomes output frame f + pb. With din = 0 and pb = 2 the delay is -2: run 0
    // already holds output frame 2, and frames 0 and 1 are implied zeros.
    const int64_t dout = din - pb;
    // With din = 3 and pb = 2 the output delay is 1, so runs 1 and 2 stand for the padding frames
    // 0 and 1, but the input holds nothing meaningful before run 3. The gate covers the runs
    // before din. With din at or below 0 there are no such runs.
    const bool gate = pb > 0 && din > 0;
    if (!other && !gate) {
      view(n, in, dout);
      return;
    }
    int cur = in;
    if (other) {
      SNode sn;
      sn.name = gate ? n.name + "_pad" : n.name;
      sn.op = SOp::Pad;
      sn.pad = rest;
      sn.in = {cur};
      if (gate) {
        // Between the two nodes the value has the padded shape but still the delay and axis of the
        // input. The shift by pb belongs to the gate's output.
        SValue tmp = s.values[size_t(cur)];
        tmp.name = sn.name;
        tmp.shape = streamShape(val(n.outputs[0]), n);
        cur = s.add(std::move(tmp));
        sn.out = {cur};
      } else {
        sn.out = {newOut(n, 0, dout)};
      }
      s.nodes.push_back(std::move(sn));
    }
    if (gate) {
      SNode sn;
      sn.name = n.name;
      sn.op = SOp::Gate;
      sn.until = din;
      sn.in = {cur};
      sn.out = {newOut(n, 0, dout)};
      s.nodes.push_back(std::move(sn));
    }
  }

  void convertConcat(const Node& n) {
    const int64_t r = int64_t(val(n.outputs[0]).shape.size());
    const int64_t axis = normAxis(n, n.attrInt("axis", 0), r);
    if (axis == mainAxis(n.outputs[0])) n.fail("concatenates along the streaming axis");
    std::vector<int> ins;
    bool allDyn = true;
    for (int id : n.inputs) {
      ins.push_back(input(id, n));
      allDyn = allDyn && isDyn(id);
      if (isDyn(id) && mainAxis(id) != mainAxis(n.outputs[0])) n.fail("combines streams whose streaming axes differ");
    }
    // A constant part is non-zero in general, so the joined frame is zero only if all parts are
    // streams.
    const int64_t d = align(ins, allDyn);
    SNode sn;
    sn.name = n.name;
    sn.op = SOp::Concat;
    sn.axis = axis;
    sn.in = ins;
    sn.out = {newOut(n, 0, d)};
    s.nodes.push_back(std::move(sn));
  }

  void convertSplit(const Node& n) {
    const int in = dyn(n.inputs[0], n);
    const Value& v = val(n.inputs[0]);
    const int64_t axis = normAxis(n, n.attrInt("axis", 0), int64_t(v.shape.size()));
    if (axis == v.streamingAxis()) n.fail("splits along the streaming axis");
    auto sizes = splitSizes(n, g.opset, params(n, 0), v.shape[size_t(axis)].b, n.outputs.size());
    SNode sn;
    sn.name = n.name;
    sn.op = SOp::Split;
    sn.axis = axis;
    sn.ints = sizes;
    sn.in = {in};
    // All parts come from the same frame and so share its delay. Unused outputs yield -1 and keep
    // their place in the list.
    for (size_t k = 0; k < n.outputs.size(); ++k) sn.out.push_back(newOut(n, k, s.values[size_t(in)].delay));
    s.nodes.push_back(std::move(sn));
  }

  void convertGather(const Node& n) {
    const int in = dyn(n.inputs[0], n);
    const Value& v = val(n.inputs[0]);
    const int64_t axis = normAxis(n, n.attrInt("axis", 0), int64_t(v.shape.size()));
    if (axis == v.streamingAxis()) n.fail("gathers along the streaming axis");
    if (isDyn(n.inputs[1])) n.fail("indices computed from the stream are not supported");
    const Value& iv = val(n.inputs[1]);
    if (iv.kind != ValueKind::Const) n.fail("indices depend on the stream length");
    auto idx = intsOf(n, iv.data, "indices");
    const int64_t dim = v.shape[size_t(axis)].b;
    for (auto& i : idx) {
      // Negative indices count from the end: with 8 entries, -1 becomes 7. The range check follows
      // the correction, so the plan gets indices from 0 to dim - 1.
      if (i < 0) i += dim;
      if (i < 0 || i >= dim) n.fail("index out of range");
    }
    SNode sn;
    sn.name = n.name;
    sn.op = SOp::Gather;
    sn.axis = axis;
    sn.ints = idx;
    sn.in = {in};
    sn.out = {newOut(n, 0, s.values[size_t(in)].delay)};
    s.nodes.push_back(std::move(sn));
  }

  void convertExpand(const Node& n) {
    const int in = dyn(n.inputs[0], n);
    const Value& v = val(n.inputs[0]);
    const Value& o = val(n.outputs[0]);
    // New axes may be added in front, so the streaming axis must keep its distance from the end.
    // Expanding {T, 80} to {4, T, 80} moves it from 0 to 3 - (2 - 0) = 1.
    if (int(o.shape.size()) - (int(v.shape.size()) - v.streamingAxis()) != o.streamingAxis()) n.fail("broadcasts the streaming axis");
    SNode sn;
    sn.name = n.name;
    sn.op = SOp::Expand;
    sn.in = {in};
    sn.out = {newOut(n, 0, s.values[size_t(in)].delay)};
    s.nodes.push_back(std::move(sn));
  }

  // Along a streaming spatial axis, the convolution keeps a window of past frames and computes one
  // output frame per run. If the stream is the batch axis, each run is an independent convolution
  // of one item.
  void convertConv(const Node& n, bool transposed) {
    int in = dyn(n.inputs[0], n);
    const Value& x = val(n.inputs[0]);
    const int ax = x.streamingAxis();
    if (ax == 1) n.fail("streams along the channel axis");
    if (isDyn(n.inputs[1]) || (n.inputs.size() > 2 && isDyn(n.inputs[2]))) n.fail("weights must be constant");
    const Value& w = val(n.inputs[1]);
    ConvGeom geom = convGeom(n, x.sampleShapes[0], w.data->shape, transposed);
    for (int k = 1; k < kSampleCount; ++k) {
      ConvGeom gk = convGeom(n, x.sampleShapes[size_t(k)], w.data->shape, transposed);
      // Only the leading padding has to be constant, as it sets the delay. Trailing padding along
      // the stream is dropped below.
      if (gk.padBegin != geom.padBegin) n.fail("padding depends on the stream length");
    }
    SNode sn;
    sn.name = n.name;
    sn.op = transposed ? SOp::ConvTranspose : SOp::Conv;
    sn.in = {in, constant(n.inputs[1], n)};
    if (n.inputs.size() > 2 && n.inputs[2] >= 0) sn.in.push_back(constant(n.inputs[2], n));
    int64_t din = s.values[size_t(in)].delay;
    int64_t dout = din;
    if (ax >= 2) {
      const size_t sp = size_t(ax - 2);
      // With a stride, a run would not produce exactly one output frame.
      if (geom.stride[sp] != 1) n.fail("strides along the streaming axis");
      const int64_t k = geom.kernel[sp], dl = geom.dilation[sp];
      // With stride 1, a transposed convolution is an ordinary one with a mirrored kernel and a
      // leading padding of (k - 1) * dl - p. For k = 3, dl = 1 and p = 1 that is 1.
      const int64_t pb = transposed ? (k - 1) * dl - geom.padBegin[sp] : geom.padBegin[sp];
      // Output frame t needs input up to frame t - pb + (k - 1) * dl, which fixes the earliest run
      // that can compute it. A causal case with k = 3, dl = 2, pb = 4 and din = 0 gives 0, and
      // without padding it gives 4. The result is kept at 0 or above because a bias makes even the
      // output of zero frames non-zero.
      dout = std::max<int64_t>(din + (k - 1) * dl - pb, 0);
      sn.streamSpatial = int(sp);
      // Number of frames from the oldest one needed, t - pb, to the newest one received. It equals
      // (k - 1) * dl + 1 unless the delay was raised to 0: with k = 3, dl = 2, pb = 0 and din = -6
      // the delay goes from -2 to 0 and the window from 5 to 7 frames.
      sn.window = dout - din + pb + 1;
      // Runs before this one carry frames with a negative index, which must count as zero padding
      // in the window.
      sn.until = din;
      // The window already contains the padding frames, so an ordinary convolution needs none. For
      // a transposed one, cropping (k - 1) * dl frames leaves the output position to which every
      // kernel tap contributes.
      geom.padBegin[sp] = transposed ? (k - 1) * dl : 0;
      geom.padEnd[sp] = 0;
      geom.outPad[sp] = 0;
      geom.outSpatial[sp] = 1;
    } else {
      std::vector<int> ins = {in};
      dout = align(ins, false);
      sn.in[0] = ins[0];
      // The geometry is taken again from the per-run shape, because the first one describes a
      // sample with many items in the batch.
      geom = convGeom(n, s.values[size_t(ins[0])].shape, w.data->shape, transposed);
    }
    sn.conv = geom;
    sn.out = {newOut(n, 0, dout)};
    s.nodes.push_back(std::move(sn));
  }

  // The product sums over the last axis of A and the second to last of B. A stream there would
  // need the whole sequence for one result, so it must lie on a row, column or batch axis.
  void convertMatMul(const Node& n) {
    const bool da = isDyn(n.inputs[0]), db = isDyn(n.inputs[1]);
    const Value& a = val(n.inputs[0]);
    const Value& b = val(n.inputs[1]);
    if (da && a.shape.size() >= 1 && a.streamingAxis() == int(a.shape.size()) - 1)
      n.fail("contracts over the streaming axis");
    if (db && b.shape.size() >= 2 && b.streamingAxis() == int(b.shape.size()) - 2)
      n.fail("contracts over the streaming axis");
    if (db && b.shape.size() == 1) n.fail("contracts over the streaming axis");
    if (da && db) {
      const int fa = int(a.shape.size()) - a.streamingAxis(), fb = int(b.shape.size()) - b.streamingAxis();
      // Two streams are multiplied frame by frame only along a common batch axis, that is one more
      // than two places from the end, as in {T, 4, 8} times {T, 8, 4}, where both distances are 3.
      if (fa != fb || fa <= 2) n.fail("multiplies two streams that do not share a batch axis");
    }
    std::vector<int> ins = {input(n.inputs[0], n), input(n.inputs[1], n)};
    // A product with a zero operand is zero, so leading zero frames stay implied.
    const int64_t d = align(ins, true);
    SNode sn;
    sn.name = n.name;
    sn.op = SOp::MatMul;
    sn.in = ins;
    sn.out = {newOut(n, 0, d)};
    s.nodes.push_back(std::move(sn));
  }

  // Becomes a MatMul with an optional bias. alpha and the transposition of B are folded into a new
  // weight matrix, and beta into the bias, so nothing of them is left to do per run.
  void convertGemm(const Node& n) {
    if (!isDyn(n.inputs[0]) || isDyn(n.inputs[1]) || (n.inputs.size() > 2 && isDyn(n.inputs[2])))
      n.fail("supports a streaming A with constant B and C only");
    if (n.attrInt("transA", 0)) n.fail("transA with a streaming input is not supported");
    const Value& bv = val(n.inputs[1]);
    if (bv.kind != ValueKind::Const) n.fail("B must be constant");
    const float alpha = n.attrFloat("alpha", 1.f), beta = n.attrFloat("beta", 1.f);
    const Data& B = *bv.data;
    const bool tb = n.attrInt("transB", 0);
    const int64_t K = tb ? B.shape[1] : B.shape[0], N = tb ? B.shape[0] : B.shape[1];
    Data w = Data::make(DataType::Float32, {K, N});
    for (int64_t k = 0; k < K; ++k)
      for (int64_t j = 0; j < N; ++j)
        w.f[size_t(k * N + j)] = alpha * B.f[size_t(tb ? j * K + k : k * N + j)];
    SValue wv;
    wv.name = n.name + "_weights";
    wv.shape = {K, N};
    wv.data = std::make_shared<Data>(std::move(w));
    const int wid = s.add(std::move(wv));
    std::vector<int> ins = {dyn(n.inputs[0], n)};
    SNode sn;
    sn.name = n.name;
    sn.op = SOp::MatMul;
    if (n.inputs.size() > 2 && n.inputs[2] >= 0) {
      const Value& cv = val(n.inputs[2]);
      if (cv.kind != ValueKind::Const) n.fail("C must be constant");
      const Data& C = *cv.data;
      // One value per column or a single one for all. A C that differs between rows would differ
      // between frames.
      if (C.size() != size_t(N) && C.size() != 1) n.fail("C must broadcast along the rows");
      Data bias = Data::make(DataType::Float32, {N});
      for (int64_t j = 0; j < N; ++j) bias.f[size_t(j)] = beta * (C.size() == 1 ? C.f[0] : C.f[size_t(j)]);
      sn.bias = std::make_shared<Data>(std::move(bias));
    }
    // Without a bias, zero rows give zero rows. With one, the stream must be at delay 0 or more.
    const int64_t d = align(ins, !sn.bias);
    sn.in = {ins[0], wid};
    sn.out = {newOut(n, 0, d)};
    s.nodes.push_back(std::move(sn));
  }

  // Uses the stored statistics, so the normalisation is a fixed factor and offset per channel and
  // needs no state.
  void convertBatchNorm(const Node& n) {
    std::vector<int> ins = {dyn(n.inputs[0], n)};
    if (mainAxis(n.inputs[0]) == 1) n.fail("normalises along the streaming axis");
    const float eps = n.attrFloat("epsilon", 1e-5f);
    const std::vector<SymDim>& xs = val(n.inputs[0]).shape;
    if (n.inputs.size() < 5 || xs.size() < 2 || xs[1].a != 0) n.fail("needs scale, bias, mean and variance per channel");
    const size_t c = size_t(xs[1].b);
    // Scale, bias, mean and variance: constants of 32-bit floats, one per channel.
    auto perChannel = [&](size_t k) -> const Data& {
      const Value* v = n.inputs[k] >= 0 ? &val(n.inputs[k]) : nullptr;
      if (!v || v->kind != ValueKind::Const || !v->data || !v->data->isFloat() || v->data->size() != c)
        n.fail("scale, bias, mean and variance must be constants of " + std::to_string(c) + " 32-bit floats");
      return *v->data;
    };
    const Data& sc = perChannel(1);
    const Data& bi = perChannel(2);
    const Data& mean = perChannel(3);
    const Data& var = perChannel(4);
    Data scale = Data::make(DataType::Float32, {int64_t(c)});
    Data shift = Data::make(DataType::Float32, {int64_t(c)});
    for (size_t k = 0; k < c; ++k) {
      // (x - mean) * sc / sqrt(var + eps) + bias is rewritten as x * scale + shift. With sc = 2,
      // var = 4, mean = 3, bias = 0.5 and a negligible eps, scale is 1 and shift is -2.5, so x = 3
      // gives 0.5. The steps are done in double to limit rounding.
      scale.f[k] = float(double(sc.f[k]) / std::sqrt(double(var.f[k]) + double(eps)));
      shift.f[k] = float(double(bi.f[k]) - double(mean.f[k]) * double(scale.f[k]));
    }
    // The shift makes zero frames non-zero, so they have to be computed.
    const int64_t d = align(ins, false);
    SNode sn;
    sn.name = n.name;
    sn.op = SOp::Affine;
    sn.axis = 1;
    sn.in = ins;
    SValue scv;
    scv.name = n.name + "_scale";
    scv.shape = {int64_t(c)};
    scv.data = std::make_shared<Data>(std::move(scale));
    sn.in.push_back(s.add(std::move(scv)));
    sn.bias = std::make_shared<Data>(std::move(shift));
    sn.out = {newOut(n, 0, d)};
    s.nodes.push_back(std::move(sn));
  }

  void convertReduce(const Node& n, ReduceFn fn) {
    const int in = dyn(n.inputs[0], n);
    const Value& v = val(n.inputs[0]);
    auto axes = reduceAxes(n, g.opset, params(n, 0), int64_t(v.shape.size()));
    if (std::find(axes.begin(), axes.end(), int64_t(v.streamingAxis())) != axes.end())
      n.fail("reduces over the streaming axis");
    SNode sn;
    sn.name = n.name;
    sn.op = SOp::Reduce;
    sn.reduce = fn;
    sn.ints = axes;
    sn.in = {in};
    // The mean, maximum, sum and minimum of zeros are zero, so a negative delay can stay.
    sn.out = {newOut(n, 0, s.values[size_t(in)].delay)};
    s.nodes.push_back(std::move(sn));
  }

  // If the stream is the time axis, one step is made per run and the state is kept between runs.
  // If it is the batch axis, each run handles a complete sequence of its own and keeps nothing.
  void convertRnn(const Node& n, bool lstm) {
    const int in = dyn(n.inputs[0], n);
    const Value& x = val(n.inputs[0]);
    for (size_t k = 1; k < n.inputs.size(); ++k)
      if (isDyn(n.inputs[k])) n.fail("weights and initial states must be constant");
    RnnGeom geom = rnnGeom(n, x.sampleShapes[0], val(n.inputs[1]).data->shape, lstm);
    const int ax = x.streamingAxis();
    const int seqAxis = geom.layout == 0 ? 0 : 1, batchAxis = geom.layout == 0 ? 1 : 0;
    SNode sn;
    sn.name = n.name;
    sn.op = lstm ? SOp::LSTM : SOp::GRU;
    // The first geometry serves to read the layout and direction. The node gets the one for the
    // per-run shape.
    sn.rnn = rnnGeom(n, s.values[size_t(in)].shape, val(n.inputs[1]).data->shape, lstm);
    std::vector<int> ins = {in};
    int64_t d;
    if (ax == seqAxis) {
      if (geom.direction != "forward")
        n.fail("runs " + geom.direction + " along the streaming axis, which needs the future of the stream");
      sn.stateful = true;
      // Leading zero frames cannot be skipped, since they still change the state and have an
      // output. Raising the delay to 0 feeds them to the cell.
      d = align(ins, false);
      // Runs before this one hold no frame of the sequence and must not leave a trace in the
      // state.
      sn.until = d;
    } else if (ax == batchAxis) {
      d = align(ins, false);
    } else {
      n.fail("streams along the feature axis");
    }
    sn.in = {ins[0]};
    // Absent optional inputs are kept as -1, so that the others stay at their positions.
    for (size_t k = 1; k < n.inputs.size(); ++k) sn.in.push_back(n.inputs[k] >= 0 ? constant(n.inputs[k], n) : -1);
    // When streaming along time, a final state has no streaming axis, so newOut returns -1 for it
    // and only a node that uses it fails.
    for (size_t k = 0; k < n.outputs.size(); ++k) sn.out.push_back(newOut(n, k, d));
    s.nodes.push_back(std::move(sn));
  }

  // Translates one node. Inputs are checked first, so that a value that depends on the whole
  // sequence is reported as such before any check specific to the operator. The flag given to
  // convertUnary tells whether the function maps 0 to 0: Tanh does, while Sigmoid gives 0.5 and
  // Exp gives 1.
  void convert(const Node& n) {
    for (int id : n.inputs)
      if (isDyn(id)) dyn(id, n);
    switch (n.op) {
      case Op::Relu: return convertUnary(n, UnaryFn::Relu, true);
      case Op::LeakyRelu: return convertUnary(n, UnaryFn::LeakyRelu, true);
      case Op::Sigmoid: return convertUnary(n, UnaryFn::Sigmoid, false);
      case Op::Tanh: return convertUnary(n, UnaryFn::Tanh, true);
      case Op::Softplus: return convertUnary(n, UnaryFn::Softplus, false);
      case Op::Sqrt: return convertUnary(n, UnaryFn::Sqrt, true);
      case Op::Neg: return convertUnary(n, UnaryFn::Neg, true);
      case Op::Abs: return convertUnary(n, UnaryFn::Abs, true);
      case Op::Exp: return convertUnary(n, UnaryFn::Exp, false);
      case Op::Log: return convertUnary(n, UnaryFn::Log, false);
      case Op::Reciprocal: return convertUnary(n, UnaryFn::Reciprocal, false);
      case Op::Floor: return convertUnary(n, UnaryFn::Floor, false);
      case Op::Ceil: return convertUnary(n, UnaryFn::Ceil, false);
      case Op::Clip: return convertUnary(n, UnaryFn::Clip, false);
      case Op::Cast: case Op::Identity: case Op::Dropout: return convertPassThrough(n);
      case Op::Add: case Op::Sum: return convertBinary(n, BinaryFn::Add);
      case Op::Sub: return convertBinary(n, BinaryFn::Sub);
      case Op::Mul: return convertBinary(n, BinaryFn::Mul);
      case Op::Div: return convertBinary(n, BinaryFn::Div);
      case Op::Pow: return convertBinary(n, BinaryFn::Pow);
      case Op::Max: return convertBinary(n, BinaryFn::Max);
      case Op::Min: return convertBinary(n, BinaryFn::Min);
      case Op::Reshape: case Op::Flatten: case Op::Squeeze: case Op::Unsqueeze: return convertView(n);
      case Op::Transpose: return convertTranspose(n);
      case Op::Slice: return convertSlice(n);
      case Op::Pad: return convertPad(n);
      case Op::Concat: return convertConcat(n);
      case Op::Split: return convertSplit(n);
      case Op::Gather: return convertGather(n);
      case Op::Expand: return convertExpand(n);
      case Op::Conv: return convertConv(n, false);
      case Op::ConvTranspose: return convertConv(n, true);
      case Op::MatMul: return convertMatMul(n);
      case Op::Gemm: return convertGemm(n);
      case Op::BatchNormalization: return convertBatchNorm(n);
      case Op::ReduceMean: return convertReduce(n, ReduceFn::Mean);
      case Op::ReduceMax: return convertReduce(n, ReduceFn::Max);
      case Op::ReduceSum: return convertReduce(n, ReduceFn::Sum);
      case Op::ReduceMin: return convertReduce(n, ReduceFn::Min);
      case Op::GRU: return convertRnn(n, false);
      case Op::LSTM: return convertRnn(n, true);
      // Integer, logic and shape computations: folded during analysis or refused here.
      case Op::Not: case Op::Mod: case Op::Equal: case Op::Less: case Op::Greater:
      case Op::LessOrEqual: case Op::GreaterOrEqual: case Op::And: case Op::Or: case Op::Xor:
      case Op::Where: case Op::Shape: case Op::Size: case Op::ConstantOfShape: case Op::Range:
      case Op::ReduceProd: case Op::If:
        // Leaves the switch for the failure below, whereas the supported operators have returned.
        break;
    }
    n.fail("is not supported on streaming values");
  }
};

}  // namespace

// Registers the inputs, converts the live nodes in order, then attaches the outputs. The order
// matters: nodes find their inputs through the map, and pruning needs the final outputs as its
// starting points.
SGraph toStreamGraph(const Graph& g, const std::vector<std::string>& inputNames,
                     const std::vector<std::string>& outputNames) {
  Converter c(g);
  for (size_t k = 0; k < g.inputs.size(); ++k) {
    const Value& v = g.values[size_t(g.inputs[k])];
    if (v.streamingAxis() < 0) throw Error("input '" + v.name + "' has no streaming axis");
    SValue sv;
    sv.name = v.name;
    sv.shape = c.streamShape(v, "node 'input' (Input)");
    sv.axis = v.streamingAxis();
    const int id = c.s.add(std::move(sv));
    c.map[size_t(g.inputs[k])] = id;
    c.s.inputs.push_back(id);
  }
  for (const Node& n : g.nodes)
    if (!n.dead) c.convert(n);
  for (size_t k = 0; k < g.outputs.size(); ++k) {
    const int id = g.outputs[k];
    const Value& v = g.values[size_t(id)];
    if (v.kind != ValueKind::Dynamic) throw Error("output '" + v.name + "' does not depend on the inputs");
    int m = c.map[size_t(id)];
    if (m < 0) throw Error("output '" + v.name + "' depends on the whole sequence");
    // A caller expects the leading zero frames as well, so they are made explicit. An output at -2
    // gets a Delay of 2, and run 0 then emits frame 0. Positive delays are left as they are.
    if (c.s.values[size_t(m)].delay < 0) m = c.delayTo(m, 0);
    c.s.outputs.push_back(m);
  }
  c.s.inputNames = inputNames;
  c.s.outputNames = outputNames;
  // Empty names fall back to those of the graph. There must not be more names than inputs, because
  // the loop follows the names.
  for (size_t k = 0; k < c.s.inputNames.size(); ++k)
    if (c.s.inputNames[k].empty()) c.s.inputNames[k] = c.s.values[size_t(c.s.inputs[k])].name;
  // Unlike the input names, missing output names are filled in, so a shorter list is allowed.
  c.s.outputNames.resize(c.s.outputs.size());
  for (size_t k = 0; k < c.s.outputNames.size(); ++k)
    if (c.s.outputNames[k].empty()) c.s.outputNames[k] = g.values[size_t(g.outputs[k])].name;
  c.s.prune();
  // The graph is a member of a local object, which a plain return would copy.
  return std::move(c.s);
}

}  // namespace nn::detail
