// Operator parameter resolution.

#include "platform/nn/ops.h"

#include <algorithm>
#include <climits>

namespace nn::detail {

// Resolves the parameters of shape-dependent operators into explicit, checked values: axes in
// 0..rank-1, slice bounds inside the dimension, paddings per axis, output sizes. Depending on the
// operator set, a parameter comes from an attribute or from a constant input; a null entry in the
// constant inputs is treated as not constant, a negative input id as omitted. Negative axes go
// through normAxis, which maps -1 to 3 for rank 4. Bad parameters are reported with n.fail, and
// the code after such a call relies on it not returning.
int64_t normAxis(const Node& n, int64_t axis, int64_t rank) {
  if (axis < -rank || axis >= rank)
    n.fail("axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
  return axis < 0 ? axis + rank : axis;
}

// `what` only names the parameter in the error text. A null pointer means that the value is not
// known at this point, which is an error here because the shapes depend on it.
std::vector<int64_t> intsOf(const Node& n, const DataPtr& d, const char* what) {
  if (!d) n.fail(std::string(what) + " must be constant");
  if (d->isFloat()) n.fail(std::string(what) + " must be integers");
  return d->i;
}

// Shapes are aligned at their last dimension and the shorter one is padded with 1 in front: [4, 1,
// 3] with [5, 3] gives [4, 5, 3].
std::vector<int64_t> broadcastShapes(const Node& n, const std::vector<int64_t>& a,
                                     const std::vector<int64_t>& b) {
  const size_t r = std::max(a.size(), b.size());
  std::vector<int64_t> out(r);
  for (size_t k = 0; k < r; ++k) {
    // The addition comes first because the sizes are unsigned; k - (r - size) would wrap around
    // for the leading dimensions that the shorter shape lacks.
    const int64_t da = k + a.size() >= r ? a[k + a.size() - r] : 1;
    const int64_t db = k + b.size() >= r ? b[k + b.size() - r] : 1;
    if (da != db && da != 1 && db != 1)
      n.fail("shapes do not broadcast (" + std::to_string(da) + " against " + std::to_string(db) + ")");
    // Taking the other side only when this one is 1 also handles empty dimensions: 1 against 0
    // gives 0, not 1.
    out[k] = da == 1 ? db : da;
  }
  return out;
}

// Reads the axes from the attribute before operator set `inputOpset` and from input 1 from then
// on. `given` separates an absent list from an empty one, which matters to squeezeAxes: absent
// means every axis of size 1, empty means none.
static std::vector<int64_t> axesFrom(const Node& n, int64_t opset, int64_t inputOpset,
                                     const ConstInputs& c, bool& given) {
  given = false;
  if (opset >= inputOpset) {
    if (n.has("axes")) n.fail("attribute 'axes' is not allowed in this operator set");
    if (c.size() > 1 && n.inputs[1] >= 0) {
      given = true;
      return intsOf(n, c[1], "axes");
    }
    return {};
  }
  if (n.has("axes")) {
    given = true;
    return n.attrInts("axes");
  }
  return {};
}

std::vector<int64_t> squeezeAxes(const Node& n, int64_t opset, const ConstInputs& c,
                                 const std::vector<int64_t>& shape) {
  bool given;
  auto axes = axesFrom(n, opset, 13, c, given);
  const int64_t r = int64_t(shape.size());
  if (!given) {
    for (int64_t k = 0; k < r; ++k)
      if (shape[size_t(k)] == 1) axes.push_back(k);
    return axes;
  }
  // Axes are normalised before sorting and removing duplicates, since -1 and 2 are the same axis
  // in rank 3. For shape [1, 3, 1] the list [-1, 0] becomes [0, 2].
  for (auto& a : axes) {
    a = normAxis(n, a, r);
    if (shape[size_t(a)] != 1) n.fail("squeezes axis " + std::to_string(a) + " of size " + std::to_string(shape[size_t(a)]));
  }
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  return axes;
}

// Axes count in the output shape, so the caller passes the rank after insertion. With outRank 4,
// [-1, 0] becomes [0, 3]. Unlike in squeezeAxes a repeated axis is an error, because it would
// insert fewer dimensions than the rank promises.
std::vector<int64_t> unsqueezeAxes(const Node& n, int64_t opset, const ConstInputs& c,
                                   int64_t outRank) {
  bool given;
  auto axes = axesFrom(n, opset, 13, c, given);
  if (!given) n.fail("needs axes");
  for (auto& a : axes) a = normAxis(n, a, outRank);
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) n.fail("repeats an axis");
  return axes;
}

std::vector<int64_t> reduceAxes(const Node& n, int64_t opset, const ConstInputs& c, int64_t rank) {
  bool given;
  // ONNX moved the axes from attribute to input at operator set 13 for ReduceSum, and at 18 for
  // the other reductions.
  const int64_t fromInput = n.op == Op::ReduceSum ? 13 : 18;
  auto axes = axesFrom(n, opset, fromInput, c, given);
  // An absent and an empty list are treated alike: reduce over all axes, unless
  // noop_with_empty_axes asks for no reduction.
  if (axes.empty()) {
    if (n.attrInt("noop_with_empty_axes", 0)) return {};
    for (int64_t k = 0; k < rank; ++k) axes.push_back(k);
    return axes;
  }
  for (auto& a : axes) a = normAxis(n, a, rank);
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  return axes;
}

std::vector<int64_t> splitSizes(const Node& n, int64_t opset, const ConstInputs& c, int64_t dim,
                                size_t outputs) {
  std::vector<int64_t> sizes;
  if (opset >= 13) {
    if (n.has("split")) n.fail("attribute 'split' is not allowed in this operator set");
    if (c.size() > 1 && n.inputs[1] >= 0) sizes = intsOf(n, c[1], "split");
  } else {
    sizes = n.attrInts("split");
  }
  if (sizes.empty()) {
    const int64_t parts = int64_t(outputs);
    if (opset >= 18 && n.has("num_outputs")) {
      const int64_t k = n.attrInt("num_outputs", parts);
      if (k != parts) n.fail("num_outputs differs from the output count");
    }
    // Without explicit sizes, each part gets the rounded-up share and the last ones take what is
    // left. A length of 7 in 3 parts gives 3, 3, 1; 5 in 4 parts gives 2, 2, 1, 0, where the clamp
    // to 0 stops the last size from going negative.
    const int64_t each = (dim + parts - 1) / parts;
    for (int64_t k = 0; k < parts; ++k) sizes.push_back(std::max<int64_t>(0, std::min(each, dim - k * each)));
    // Before operator set 18 an uneven split is an error, so the shorter last parts are only ever
    // returned from 18 on.
    if (opset < 18 && dim % parts) n.fail("cannot split " + std::to_string(dim) + " evenly");
  }
  if (sizes.size() != outputs) n.fail("split sizes do not match the output count");
  int64_t sum = 0;
  for (int64_t s : sizes) {
    if (s < 0) n.fail("negative split size");
    sum += s;
  }
  // Applies to explicit sizes as well, so callers can add up the sizes as offsets without leaving
  // the axis.
  if (sum != dim) n.fail("split sizes do not add up to the axis length");
  return sizes;
}

// Returns one entry per sliced axis, in the order the node lists them, holding axis, start, step
// and length. The end is folded into the length, and axes that are not listed are not sliced.
std::vector<SliceAxis> sliceParams(const Node& n, int64_t opset, const ConstInputs& c,
                                   const std::vector<int64_t>& shape) {
  std::vector<int64_t> starts, ends, axes, steps;
  if (opset < 10) {
    starts = n.attrInts("starts");
    ends = n.attrInts("ends");
    axes = n.attrInts("axes");
  } else {
    if (c.size() < 3) n.fail("needs starts and ends");
    starts = intsOf(n, c[1], "starts");
    ends = intsOf(n, c[2], "ends");
    if (c.size() > 3 && n.inputs[3] >= 0) axes = intsOf(n, c[3], "axes");
    if (c.size() > 4 && n.inputs[4] >= 0) steps = intsOf(n, c[4], "steps");
  }
  const int64_t r = int64_t(shape.size());
  if (axes.empty())
    for (size_t k = 0; k < starts.size(); ++k) axes.push_back(int64_t(k));
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
    n.fail("starts, ends, axes and steps differ in length");
  std::vector<SliceAxis> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    const int64_t ax = normAxis(n, axes[k], r);
    for (const auto& o : out)
      if (o.axis == ax) n.fail("slices an axis twice");
    const int64_t dim = shape[size_t(ax)];
    const int64_t step = steps[k];
    if (step == 0) n.fail("slice step 0");
    int64_t s = starts[k], e = ends[k];
    if (s < 0) s = s < -dim ? 0 : s + dim;  // avoids overflow for INT64_MIN
    // -1 stands for the position before the first element, which a backward slice needs in order
    // to include element 0. For a forward slice the clamp below raises it to 0.
    if (e < 0) e = e < -dim ? -1 : e + dim;
    if (step > 0) {
      s = std::clamp<int64_t>(s, 0, dim);
      e = std::clamp<int64_t>(e, 0, dim);
    } else {
      s = std::clamp<int64_t>(s, 0, dim - 1);
      e = std::clamp<int64_t>(e, -1, dim - 1);
    }
    int64_t len = 0;
    // Counts the elements by rounding up: start 1, end 8, step 3 gives (8 - 1 - 1) / 3 + 1 = 3,
    // the elements 1, 4 and 7.
    if (step > 0 && e > s) len = (e - s - 1) / step + 1;
    // The same count backwards: start 4, end -1, step -2 gives (4 + 1 - 1) / 2 + 1 = 3, the
    // elements 4, 2 and 0. INT64_MIN is handled apart because it cannot be negated; a step that
    // large takes one element.
    if (step < 0 && e < s) len = step == INT64_MIN ? 1 : (s - e - 1) / (-step) + 1;
    // Taking at most one element, the step does not matter; keep strides small.
    out.push_back({ax, len <= 1 && s >= dim ? 0 : s, len <= 1 ? 1 : step, len});
  }
  return out;
}

// Expands the node's pads to one begin and one end per axis of the input, with 0 for axes that are
// not listed, so callers need not look at the axes input.
PadParams padParams(const Node& n, int64_t opset, const ConstInputs& c, int64_t rank) {
  PadParams p;
  p.mode = n.attrString("mode", "constant");
  std::vector<int64_t> pads;
  if (opset < 11) {
    pads = n.attrInts("pads");
    p.value = n.attrFloat("value", 0.f);
  } else {
    if (c.size() < 2) n.fail("needs pads");
    pads = intsOf(n, c[1], "pads");
    if (c.size() > 2 && n.inputs[2] >= 0) {
      if (!c[2]) n.fail("constant_value must be constant");
      if (c[2]->size() != 1) n.fail("constant_value must hold one value");
      p.value = float(c[2]->at(0));
    }
  }
  std::vector<int64_t> axes;
  if (c.size() > 3 && n.inputs[3] >= 0) axes = intsOf(n, c[3], "axes");
  if (axes.empty())
    for (int64_t k = 0; k < rank; ++k) axes.push_back(k);
  if (pads.size() != 2 * axes.size()) n.fail("pads length does not match the rank");
  // Negative values pass, within the lower bound. The limits keep later sums of a dimension and
  // its pads far from overflow.
  for (int64_t v : pads)
    if (v > (int64_t(1) << 24) || v < -(int64_t(1) << 40)) n.fail("pads out of range");
  p.begin.assign(size_t(rank), 0);
  p.end.assign(size_t(rank), 0);
  for (size_t k = 0; k < axes.size(); ++k) {
    const int64_t ax = normAxis(n, axes[k], rank);
    // ONNX lists all begins first and then all ends. With axes [2, 3] and pads [1, 2, 3, 4], axis
    // 2 gets 1 and 3, axis 3 gets 2 and 4.
    p.begin[size_t(ax)] = pads[k];
    p.end[size_t(ax)] = pads[k + axes.size()];
  }
  if (p.mode != "constant" && p.mode != "reflect" && p.mode != "edge")
    n.fail("unsupported pad mode '" + p.mode + "'");
  return p;
}

// Expects x as [batch, channels, spatial...]. Weights are [out, in / group, kernel...] for a
// convolution and [in, out / group, kernel...] for a transposed one, which is why the channel
// checks differ.
ConvGeom convGeom(const Node& n, const std::vector<int64_t>& x, const std::vector<int64_t>& w,
                  bool transposed) {
  if (x.size() < 3 || x.size() > 4) n.fail("supports 1-d and 2-d convolutions only");
  if (w.size() != x.size()) n.fail("weight rank differs from input rank");
  const size_t sp = x.size() - 2;
  ConvGeom g;
  g.group = n.attrInt("group", 1);
  if (g.group < 1) n.fail("group must be positive");
  const int64_t cin = x[1];
  if (!transposed) {
    if (cin != w[1] * g.group) n.fail("input channels do not match the weights");
    if (w[0] % g.group) n.fail("output channels not divisible by group");
  } else {
    if (cin != w[0]) n.fail("input channels do not match the weights");
    if (w[0] % g.group) n.fail("input channels not divisible by group");
  }
  g.kernel.assign(w.begin() + 2, w.end());
  // The kernel size comes from the weights; the attribute is only compared with them.
  if (n.has("kernel_shape") && n.attrInts("kernel_shape") != g.kernel) n.fail("kernel_shape differs from the weights");
  g.stride = n.attrInts("strides", std::vector<int64_t>(sp, 1));
  g.dilation = n.attrInts("dilations", std::vector<int64_t>(sp, 1));
  auto pads = n.attrInts("pads", std::vector<int64_t>(2 * sp, 0));
  if (g.stride.size() != sp || g.dilation.size() != sp || pads.size() != 2 * sp)
    n.fail("strides, dilations or pads do not match the rank");
  // With every factor at most 2^24, a product such as kernel times dilation stays near 2^48 and
  // fits in 64 bits.
  constexpr int64_t big = int64_t(1) << 24;
  for (size_t k = 0; k < sp; ++k)
    if (g.stride[k] < 1 || g.dilation[k] < 1 || g.kernel[k] < 1 || pads[k] < 0 || pads[k + sp] < 0 ||
        g.stride[k] > big || g.dilation[k] > big || g.kernel[k] > big || pads[k] > big || pads[k + sp] > big)
      n.fail("invalid strides, dilations, kernel or pads");
  for (int64_t op : n.attrInts("output_padding", std::vector<int64_t>(sp, 0)))
    if (op < 0 || op > big) n.fail("invalid output_padding");
  g.padBegin.assign(pads.begin(), pads.begin() + long(sp));
  g.padEnd.assign(pads.begin() + long(sp), pads.end());
  g.outPad = n.attrInts("output_padding", std::vector<int64_t>(sp, 0));
  if (g.outPad.size() != sp) n.fail("output_padding does not match the rank");
  if (n.has("output_shape")) n.fail("unsupported attribute 'output_shape'");
  const std::string autoPad = n.attrString("auto_pad", "NOTSET");
  for (size_t k = 0; k < sp; ++k) {
    const int64_t d = x[k + 2];
    // Extent of the dilated kernel in input frames: kernel 3 with dilation 2 covers 5.
    const int64_t eff = (g.kernel[k] - 1) * g.dilation[k] + 1;
    if (autoPad == "VALID") {
      g.padBegin[k] = g.padEnd[k] = 0;
    } else if (autoPad == "SAME_UPPER" || autoPad == "SAME_LOWER") {
      if (transposed) n.fail("auto_pad SAME is not supported for transposed convolutions");
      // SAME makes the output the input length divided by the stride, rounded up, and derives the
      // padding from that. Length 6, stride 2 and kernel 3 give 3 outputs and a total padding of
      // 1; SAME_UPPER puts the odd one at the end, SAME_LOWER at the beginning.
      const int64_t out = (d + g.stride[k] - 1) / g.stride[k];
      const int64_t total = std::max<int64_t>(0, (out - 1) * g.stride[k] + eff - d);
      g.padBegin[k] = autoPad == "SAME_UPPER" ? total / 2 : total - total / 2;
      g.padEnd[k] = total - g.padBegin[k];
    } else if (autoPad != "NOTSET") {
      n.fail("unsupported auto_pad '" + autoPad + "'");
    }
    int64_t out;
    if (!transposed) {
      // Room left for the kernel to move. Negative means it does not fit even once, and must be
      // caught before the division, which rounds towards zero and could turn it into one output.
      const int64_t span = d + g.padBegin[k] + g.padEnd[k] - eff;
      if (span < 0) n.fail("kernel larger than the padded input");
      out = span / g.stride[k] + 1;
    } else {
      // Inverse of the convolution size: length 3, stride 2, kernel 3, pads 1 and 1, output
      // padding 1 give 4 + 1 + 3 - 2 = 6.
      out = g.stride[k] * (d - 1) + g.outPad[k] + eff - g.padBegin[k] - g.padEnd[k];
      if (out < 1) n.fail("empty output");
    }
    g.outSpatial.push_back(out);
  }
  return g;
}

// A bound that is not given keeps the largest finite float of its sign, so callers can apply both
// bounds without asking which were present.
void clipBounds(const Node& n, int64_t opset, const ConstInputs& c, float& lo, float& hi) {
  lo = -3.4028235e38f;
  hi = 3.4028235e38f;
  if (opset < 11) {
    lo = n.attrFloat("min", lo);
    hi = n.attrFloat("max", hi);
    return;
  }
  for (size_t k = 1; k < 3; ++k) {
    // Either bound may be omitted on its own, so input 2 is still examined when input 1 is
    // missing.
    if (c.size() <= k || n.inputs[k] < 0) continue;
    if (!c[k]) n.fail("min and max must be constant");
    if (c[k]->size() != 1) n.fail("min and max must be scalars");
    (k == 1 ? lo : hi) = float(c[k]->at(0));
  }
}

// Resolves 0 and -1 in the target against the input shape. Input [2, 3, 4] with target [0, -1]
// copies the 2, then infers 24 / 2 = 12.
std::vector<int64_t> reshapeTarget(const Node& n, const std::vector<int64_t>& in,
                                   std::vector<int64_t> target) {
  const bool allowZero = n.attrInt("allowzero", 0) != 0;
  int64_t known = 1, minus = -1;
  for (size_t k = 0; k < target.size(); ++k) {
    int64_t& t = target[k];
    if (t == 0 && !allowZero) {
      if (k >= in.size()) n.fail("reshape copies a dimension that does not exist");
      t = in[k];
    }
    if (t == -1) {
      if (minus >= 0) n.fail("reshape has more than one -1");
      minus = int64_t(k);
      continue;
    }
    if (t < 0) n.fail("negative reshape dimension");
    // Dividing the limit tests the product before it is formed, so `known` cannot overflow; a
    // dimension of 0 is left out of the division.
    if (t > kMaxElements || (t != 0 && known > kMaxElements / t)) n.fail("reshape target too large");
    known *= t;
  }
  const int64_t total = elementCount(in);
  if (minus >= 0) {
    // With a known product of 0, any value would fit the -1, so it is refused instead of guessed.
    if (known == 0 || total % known) n.fail("reshape cannot infer the -1 dimension");
    target[size_t(minus)] = total / known;
  } else if (known != total) {
    n.fail("reshape changes the element count");
  }
  return target;
}

// Reads sequence, batch and input sizes from x according to the layout and checks them against the
// weights, shaped [directions, gates * hidden, input]. Attributes that would change the arithmetic
// are refused, not ignored.
RnnGeom rnnGeom(const Node& n, const std::vector<int64_t>& x, const std::vector<int64_t>& w,
                bool lstm) {
  RnnGeom g;
  g.gates = lstm ? 4 : 3;
  g.hidden = n.attrInt("hidden_size", 0);
  g.layout = n.attrInt("layout", 0);
  g.direction = n.attrString("direction", "forward");
  g.dirs = g.direction == "bidirectional" ? 2 : 1;
  if (g.direction != "forward" && g.direction != "reverse" && g.direction != "bidirectional")
    n.fail("unsupported direction '" + g.direction + "'");
  if (x.size() != 3) n.fail("input must have rank 3");
  if (w.size() != 3) n.fail("weights must have rank 3");
  if (g.layout != 0 && g.layout != 1) n.fail("unsupported layout");
  g.seq = g.layout == 0 ? x[0] : x[1];
  g.batch = g.layout == 0 ? x[1] : x[0];
  g.input = x[2];
  // Without hidden_size the weights decide: 192 rows of a GRU give 192 / 3 = 64. A row count that
  // does not divide evenly is caught by the shape check below, as 100 rows give 33 and 99 differs
  // from 100.
  if (g.hidden <= 0) g.hidden = w[1] / g.gates;
  if (g.hidden <= 0 || g.hidden > (int64_t(1) << 20)) n.fail("invalid hidden_size");
  if (w[0] != g.dirs || w[1] != g.gates * g.hidden || w[2] != g.input)
    n.fail("weight shape does not match hidden_size and the input");
  if (n.has("clip")) n.fail("unsupported attribute 'clip'");
  // Spelling out the default activations is accepted, once per direction: Sigmoid, Tanh for a GRU
  // and Sigmoid, Tanh, Tanh for an LSTM. The match is exact, including case and order.
  if (n.has("activations")) {
    std::vector<std::string> want;
    for (int64_t d = 0; d < g.dirs; ++d) {
      want.insert(want.end(), {"Sigmoid", "Tanh"});
      if (lstm) want.push_back("Tanh");
    }
    if (n.attrStrings("activations") != want) n.fail("unsupported attribute 'activations'");
  }
  if (n.has("activation_alpha") || n.has("activation_beta")) n.fail("unsupported activation parameters");
  if (lstm && n.attrInt("input_forget", 0)) n.fail("unsupported attribute 'input_forget'");
  g.linearBeforeReset = !lstm && n.attrInt("linear_before_reset", 0) != 0;
  return g;
}

}  // namespace nn::detail
