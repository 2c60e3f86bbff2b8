// The execution plan: one buffer per value allocated once, one step per node, a run counter
// and the state each stateful step carries from run to run.

#include "platform/nn/plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <typeinfo>

#include "platform/nn/half.h"
#include "platform/nn/kernels.h"
#include "platform/nn/movement.h"
#include "platform/os/denormals.h"

namespace nn::detail {
namespace {

using Buf = std::vector<float>;

// One unit of work of a plan. Buffers, geometry and weights are bound when the plan is built, so
// run() just computes from them. The argument n is the plan's run counter, starting at 0 and back
// to 0 after a reset; steps with an `until` compare it with that bound to tell whether the
// sequence has started.
struct Step {
  virtual ~Step() = default;
  virtual void run(int64_t n) = 0;
  // This step of two plans of one model at once (`other` is the same step of the other plan,
  // at its run n2): the results of run(n) and other.run(n2). Steps with one-row products share
  // each read of the weights between the two; the others run one after the other.
  virtual void runPair(Step& other, int64_t n, int64_t n2) {
    run(n);
    other.run(n2);
  }
  // Steps that carry nothing between runs keep this empty body. A step that does carry something
  // must override it, or a plan that was reset would begin its new stream with remains of the old
  // one.
  virtual void reset() {}
  virtual uint64_t macs() const { return 0; }
};

int64_t count(const std::vector<int64_t>& s) { return elementCount(s); }

// Refuses buffers that a sane model never needs (a malformed one may ask for anything).
int64_t checked(int64_t a, int64_t b, const std::string& what) {
  // The limit is tested by division, so the product is formed after it is known to fit and cannot
  // overflow. With a limit of 100, 33 by 3 passes (100 / 3 = 33), while 34 by 3 is refused. A zero
  // b skips the division and gives 0. The result may be fed back as the next a to bound a product
  // of three factors.
  if (a < 0 || b < 0 || (b != 0 && a > kMaxElements / b)) throw Error(what + ": buffer too large");
  return a * b;
}

// A constant matrix that a step reads: single precision, or half precision when the plan was
// built for it. The storage belongs to the model (its constants or its PackCache).
struct Matrix {
  // At most one of the two pointers is set, and that choice selects the kernel: a non-null h means
  // half precision and takes precedence in mv and mv2. The struct owns nothing, so copying it is
  // cheap, but the storage must outlive the step.
  const float* f = nullptr;
  const uint16_t* h = nullptr;
  // Offset in elements, not bytes, so the same number suits both precisions. A null pointer stays
  // null instead of becoming a small bogus address, which keeps the test on h valid for the
  // sub-matrix.
  Matrix at(int64_t offset) const { return {f ? f + offset : nullptr, h ? h + offset : nullptr}; }
};

void mv(int64_t M, int64_t K, const Matrix& W, const float* x, float* y, const float* bias, Act act,
        float alpha) {
  if (W.h) matvecHalf(M, K, W.h, x, y, bias, act, alpha);
  else matvec(M, K, W.f, x, y, bias, act, alpha);
}

// Two one-row products with the same weights, each with the sums of mv on its own vector.
void mv2(int64_t M, int64_t K, const Matrix& W, const float* x0, const float* x1, float* y0,
         float* y1, const float* bias, Act act, float alpha) {
  if (W.h) matvecHalf2(M, K, W.h, x0, x1, y0, y1, bias, act, alpha);
  else matvec2(M, K, W.f, x0, x1, y0, y1, bias, act, alpha);
}

// Compares addresses, not values. Two plans of one model get equal pointers because they read the
// same constants and the same cache entries; equal numbers stored in two places count as different
// and lead to separate runs.
bool sameMatrix(const Matrix& a, const Matrix& b) { return a.f == b.f && a.h == b.h; }

// Builds the half-precision copy of n floats. It allocates, so it is called while a plan is being
// built, inside the functions handed to the pack cache, and not from a run.
std::vector<uint16_t> toHalf(const float* v, size_t n) {
  std::vector<uint16_t> h(n);
  for (size_t k = 0; k < n; ++k) h[k] = halfFromFloat(v[k]);
  return h;
}

// ---------------------------------------------------------------------------------------------
struct UnaryStep : Step {
  const float* in;
  float* out;
  int64_t size;
  UnaryFn fn = UnaryFn::Relu;
  float alpha, lo, hi;
  void run(int64_t) override {
    switch (fn) {
      // Written as a comparison with the input as the fallback, so a NaN fails the test and passes
      // through instead of turning into 0.
      case UnaryFn::Relu: for (int64_t k = 0; k < size; ++k) out[k] = in[k] < 0.f ? 0.f : in[k]; break;
      case UnaryFn::LeakyRelu: for (int64_t k = 0; k < size; ++k) out[k] = in[k] < 0.f ? alpha * in[k] : in[k]; break;
      // sigmoidAll works in place, so the input is first copied to the output and transformed
      // there. The copy is skipped when both are one buffer. Tanh follows the same pattern.
      case UnaryFn::Sigmoid: if (out != in) std::copy(in, in + size, out); sigmoidAll(out, size); break;
      case UnaryFn::Tanh: if (out != in) std::copy(in, in + size, out); tanhAll(out, size); break;
      // Above 20 the exact value exceeds x by about 2e-9, far below what a float of that size can
      // resolve, so x itself is returned. This also keeps exp from overflowing to infinity for
      // inputs near 89 and beyond.
      case UnaryFn::Softplus: for (int64_t k = 0; k < size; ++k) out[k] = in[k] > 20.f ? in[k] : std::log1p(std::exp(in[k])); break;
      case UnaryFn::Sqrt: for (int64_t k = 0; k < size; ++k) out[k] = std::sqrt(in[k]); break;
      case UnaryFn::Neg: for (int64_t k = 0; k < size; ++k) out[k] = -in[k]; break;
      case UnaryFn::Abs: for (int64_t k = 0; k < size; ++k) out[k] = std::fabs(in[k]); break;
      case UnaryFn::Exp: for (int64_t k = 0; k < size; ++k) out[k] = std::exp(in[k]); break;
      case UnaryFn::Log: for (int64_t k = 0; k < size; ++k) out[k] = std::log(in[k]); break;
      case UnaryFn::Reciprocal: for (int64_t k = 0; k < size; ++k) out[k] = 1.f / in[k]; break;
      case UnaryFn::Floor: for (int64_t k = 0; k < size; ++k) out[k] = std::floor(in[k]); break;
      case UnaryFn::Ceil: for (int64_t k = 0; k < size; ++k) out[k] = std::ceil(in[k]); break;
      // The lower bound is applied first, so hi wins should lo exceed it. A NaN input fails both
      // comparisons and comes out as NaN.
      case UnaryFn::Clip: for (int64_t k = 0; k < size; ++k) out[k] = std::min(std::max(in[k], lo), hi); break;
    }
  }
};

// Elementwise function of two operands. buildBinary decides between two paths: a positive `flat`
// means both operands lie in memory exactly like the output and one plain loop is enough; 0 means
// walking dims with the broadcast strides sa and sb.
struct BinaryStep : Step {
  const float *a, *b;
  float* out;
  std::vector<int64_t> dims, sa, sb;
  BinaryFn fn = BinaryFn::Add;
  int64_t flat = 0;  // both operands of the output's shape: one loop over this many values
  // The function comes in as a template argument, so each case of the switch gets a loop of its
  // own, with the choice of function made once per run and not once per element.
  template <class F>
  void flatLoop(F f) {
    for (int64_t k = 0; k < flat; ++k) out[k] = f(a[k], b[k]);
  }
  void run(int64_t) override {
    // An output without elements also has flat 0 and goes on to broadcastBinary, which returns at
    // the first zero dimension without touching memory.
    if (flat > 0) {
      switch (fn) {
        case BinaryFn::Add: flatLoop([](float x, float y) { return x + y; }); return;
        case BinaryFn::Sub: flatLoop([](float x, float y) { return x - y; }); return;
        case BinaryFn::Mul: flatLoop([](float x, float y) { return x * y; }); return;
        case BinaryFn::Div: flatLoop([](float x, float y) { return x / y; }); return;
        case BinaryFn::Pow: flatLoop([](float x, float y) { return std::pow(x, y); }); return;
        case BinaryFn::Max: flatLoop([](float x, float y) { return x > y ? x : y; }); return;
        case BinaryFn::Min: flatLoop([](float x, float y) { return x < y ? x : y; }); return;
      }
    }
    const int r = int(dims.size());
    switch (fn) {
      case BinaryFn::Add: broadcastBinary(a, sa.data(), b, sb.data(), out, dims.data(), r, [](float x, float y) { return x + y; }); break;
      case BinaryFn::Sub: broadcastBinary(a, sa.data(), b, sb.data(), out, dims.data(), r, [](float x, float y) { return x - y; }); break;
      case BinaryFn::Mul: broadcastBinary(a, sa.data(), b, sb.data(), out, dims.data(), r, [](float x, float y) { return x * y; }); break;
      case BinaryFn::Div: broadcastBinary(a, sa.data(), b, sb.data(), out, dims.data(), r, [](float x, float y) { return x / y; }); break;
      case BinaryFn::Pow: broadcastBinary(a, sa.data(), b, sb.data(), out, dims.data(), r, [](float x, float y) { return std::pow(x, y); }); break;
      case BinaryFn::Max: broadcastBinary(a, sa.data(), b, sb.data(), out, dims.data(), r, [](float x, float y) { return x > y ? x : y; }); break;
      case BinaryFn::Min: broadcastBinary(a, sa.data(), b, sb.data(), out, dims.data(), r, [](float x, float y) { return x < y ? x : y; }); break;
    }
  }
};

// Strided copy with fixed geometry: transpose, slice, expand, concat and split pieces.
struct CopyStep : Step {
  // One strided copy: dims is the index space, `is` and `os` are the strides of source and
  // destination in elements. The pointers already include the start offset, so a piece needs
  // nothing else at run time.
  struct Piece {
    const float* in;
    float* out;
    std::vector<int64_t> dims, is, os;
  };
  std::vector<Piece> pieces;
  void run(int64_t) override {
    for (auto& p : pieces) stridedCopy(p.in, p.is.data(), p.out, p.os.data(), p.dims.data(), int(p.dims.size()));
  }
};

// Picks slices along one axis by constant indices. The input is seen as [outer, dim, inner] and
// the output as [outer, idx.size(), inner]. For an input [2, 5, 3], axis 1 and indices {4, 0}, the
// block o = 1, j = 0 goes from offset (5 + 4) * 3 = 27 to offset (2 + 0) * 3 = 6. The indices are
// used as they stand and must already lie in [0, dim).
struct GatherStep : Step {
  const float* in;
  float* out;
  int64_t outer, dim, inner;
  std::vector<int64_t> idx;
  void run(int64_t) override {
    const int64_t ni = int64_t(idx.size());
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t j = 0; j < ni; ++j)
        std::memcpy(out + (o * ni + j) * inner, in + (o * dim + idx[size_t(j)]) * inner, size_t(inner) * sizeof(float));
  }
};

// Constant padding: fill, then copy the part of the input that stays.
struct PadConstStep : Step {
  float* out;
  int64_t size;
  float value;
  // False when no input element survives the padding, for example when negative pads crop an axis
  // away. The piece is then left unset and must not be copied.
  bool any = false;
  CopyStep::Piece piece;
  void run(int64_t) override {
    // The fill covers the whole output, including what the copy overwrites next. The order
    // matters: filling afterwards would erase the copied values.
    std::fill(out, out + size, value);
    if (any) stridedCopy(piece.in, piece.is.data(), piece.out, piece.os.data(), piece.dims.data(), int(piece.dims.size()));
  }
};

// Padding through one lookup table per axis, for the modes that are not constant. buildPad
// resolves the mode into `maps`, so the run treats them all alike: an entry is the source index on
// that axis, and -1 means the padding value.
struct PadStep : Step {
  const float* in;
  float* out;
  std::vector<int64_t> outShape, inStrides;
  std::vector<std::vector<int64_t>> maps;  // per axis: source index or -1
  float value = 0;
  void run(int64_t) override {
    const int r = int(outShape.size());
    const int64_t total = count(outShape);
    // Odometer over the output indices, last axis fastest, in step with the contiguous output
    // position k. Its fixed size keeps the run free of allocation and limits the rank to kMaxRank.
    int64_t idx[kMaxRank] = {};
    for (int64_t k = 0; k < total; ++k) {
      int64_t off = 0;
      bool inside = true;
      for (int a = 0; a < r; ++a) {
        const int64_t s = maps[size_t(a)][size_t(idx[a])];
        // One axis outside the input is enough to make the element padding, so the other axes need
        // no lookup and `off` is left incomplete and unused.
        if (s < 0) { inside = false; break; }
        off += s * inStrides[size_t(a)];
      }
      out[k] = inside ? in[off] : value;
      for (int a = r - 1; a >= 0; --a) {
        if (++idx[a] < outShape[size_t(a)]) break;
        idx[a] = 0;
      }
    }
  }
};

// Keeps the last `len` frames of a stream along its streaming axis: shifted by one frame per
// push, or, as a ring, with the newest frame written over the oldest (frame r, counted from the
// oldest, in row (head + r) % len).
struct Window {
  Buf buf;
  int64_t outer = 1, inner = 1, len = 1;
  int64_t until = 0;  // runs whose frame precedes the sequence: pushed as zeros
  bool ring = false;
  int64_t head = 0;   // ring: the row of the oldest frame
  // frameShape is the shape of one run's input, with a single frame along `axis`. The buffer is
  // [outer, len, inner]: for frames [1, 8, 1, 32], axis 2 and length 3 this gives outer 8, inner
  // 32 and 768 values. All of them start as zeros, which stand for the frames before the stream.
  void init(const std::vector<int64_t>& frameShape, int axis, int64_t length, int64_t u) {
    outer = inner = 1;
    for (int k = 0; k < axis; ++k) outer *= frameShape[size_t(k)];
    for (size_t k = size_t(axis) + 1; k < frameShape.size(); ++k) inner *= frameShape[k];
    len = length;
    until = u;
    buf.assign(size_t(outer * len * inner), 0.f);
  }
  void push(const float* frame, int64_t n) {
    // Runs before `until` bring no valid frame yet. Zeros are pushed instead of the input so that
    // the convolution sees the same silence as padding would give, while the window still moves on
    // by one frame.
    const bool zero = n < until;
    for (int64_t o = 0; o < outer; ++o) {
      float* base = buf.data() + o * len * inner;
      // The newest frame goes to the last row when shifting, or over the oldest one, at head, for
      // a ring.
      float* dst = base + (ring ? head : len - 1) * inner;
      // Source and destination overlap, hence memmove. The shift has to come before the write
      // below, otherwise the new frame would move up and the second newest would be lost.
      if (!ring && len > 1) std::memmove(base, base + inner, size_t((len - 1) * inner) * sizeof(float));
      if (zero) std::memset(dst, 0, size_t(inner) * sizeof(float));
      else std::memcpy(dst, frame + o * inner, size_t(inner) * sizeof(float));
    }
    // Done once, after the loop, because all outer blocks share one head. Afterwards head names
    // the oldest frame again: with len 3 and head 2, the new frame lands in row 2 and head wraps
    // to 0.
    if (ring) head = head + 1 == len ? 0 : head + 1;
  }
  // head returns to 0 as well, so that a restarted stream places its frames in the same rows as a
  // new plan.
  void reset() {
    std::fill(buf.begin(), buf.end(), 0.f);
    head = 0;
  }
};

// Convolution and transposed convolution through an index table and a matrix product.
struct ConvStep : Step {
  const float* in;
  float* out;
  bool windowed = false;
  Window win;
  // Sizes per run: batch, input channels, input rows and columns, output channels, output rows and
  // columns. Cg and Mg are the input and output channels per group, KK the number of kernel taps.
  // 1-D convolutions use one row. For a windowed step the streaming size is the window length, not
  // the single frame that arrives.
  int64_t N = 1, C = 1, Hin = 1, Win = 1, M = 1, Ho = 1, Wo = 1, group = 1, Cg = 1, Mg = 1, KK = 1;
  bool direct = false;       // 1x1, stride 1, no padding: the input is the column matrix
  // Convolution: per (kh, kw, ho) the output columns [lo, hi) read input base + wo * sw.
  using Segment = ConvSegment;  // start: input offset of output column lo
  std::vector<Segment> segments;
  // Windowed as a ring: each segment's frame row (-1: padding only) and column offset, from
  // which `segments` is rebuilt for the ring's rows before each run.
  std::vector<int64_t> segmentRow, segmentColumn;
  bool depthwise = false;  // one input and one output channel per group: no column matrix
  // One output row, and every column-matrix row a whole run of the input at stride 1: the
  // product reads the input in place through one pointer per row (AVX-512 build).
  bool rowPointers = false;
  // Transposed, depth-wise, by a stride of 2 along the columns only: two phases of plain runs.
  bool up2 = false;
  int64_t up2Dilation = 1, up2Pad = 0;
  // Scratch for the rowPointers path, one pointer per column-matrix row. It is sized at build time
  // and refilled for each group, so a run does not allocate.
  std::vector<const float*> rows;
  int64_t sw = 1;
  std::vector<int32_t> table;  // transposed convolution: per (kh, kw, ho, wo) input offset or -1
  Matrix weights;            // per group [Mg, Cg * KK]
  Buf bias;
  Buf col;
  Act act = Act::None;
  float alpha = 0.01f;

  void run(int64_t n) override {
    const float* x = in;
    if (windowed && win.len == 1) {
      // A window of one frame is the input itself, or zeros (the buffer, never written) for
      // the runs before the sequence.
      if (n < win.until) x = win.buf.data();
    } else if (windowed) {
      // The push has to come before the rows are resolved below, since it moves head. From here on
      // x is the full window, laid out as the rest of the method expects its input.
      win.push(in, n);
      x = win.buf.data();
      if (win.ring) {
        for (size_t i = 0; i < segments.size(); ++i) {
          const int64_t row = segmentRow[i];
          if (row < 0) continue;
          // Turns a row counted from the oldest frame into a row of the ring. With length 5 and
          // head 3, row 4 gives 7 and wraps to 2. Both terms are below the length, so a single
          // subtraction is enough. Segments with row -1 read no input, and their start stays as it
          // is.
          const int64_t physical = row + win.head < win.len ? row + win.head : row + win.head - win.len;
          segments[i].start = physical * Win + segmentColumn[i];
        }
      }
    }
    const int64_t HW = Hin * Win, P = Ho * Wo;
    for (int64_t b = 0; b < N; ++b) {
      // One input and one output channel per group: the kernels handle all groups of a batch item
      // in one call and take the input as it lies. They read weights.f, which is set even in a
      // half-precision plan because buildConv widens these weights.
      if (depthwise) {
        const float* bb = bias.empty() ? nullptr : bias.data();
        if (up2)
          detail::depthwiseUp2(group, Ho, KK, up2Dilation, up2Pad, Win, Wo, weights.f, x + b * C * HW, HW,
                               out + b * M * P, bb, act, alpha);
        else if (table.empty())
          detail::depthwise(group, KK, Ho, Wo, weights.f, x + b * C * HW, HW, segments.data(), sw,
                            out + b * M * P, bb, act, alpha);
        else
          detail::depthwiseTable(group, KK, P, weights.f, x + b * C * HW, HW, table.data(),
                                 out + b * M * P, bb, act, alpha);
        continue;
      }
      for (int64_t g = 0; g < group; ++g) {
        // Start of this group's input channels. Groups are independent products over consecutive
        // channel blocks, with weights, bias and output offset in the same way.
        const float* xg = x + (b * C + g * Cg) * HW;
        const float* B = xg;
        const Matrix wg = weights.at(g * Mg * Cg * KK);
        float* og = out + (b * M + g * Mg) * P;
        const float* bg = bias.empty() ? nullptr : bias.data() + g * Mg;
        // The input may be a ring here: the segment starts were just rebuilt, so the pointers
        // follow the frames in logical order although their rows in memory are rotated.
        if (rowPointers) {
          // Every row of the column matrix is a run of the input: read in place.
          for (int64_t ci = 0; ci < Cg; ++ci)
            for (int64_t q = 0; q < KK; ++q) rows[size_t(ci * KK + q)] = xg + ci * HW + segments[size_t(q)].start;
          if (wg.h) avx512::gemmHalfRowPointers(Mg, P, Cg * KK, wg.h, Cg * KK, rows.data(), og, P, bg, act, alpha);
          else avx512::gemmRowPointers(Mg, P, Cg * KK, wg.f, Cg * KK, rows.data(), og, P, bg, act, alpha);
          continue;
        }
        // Gathers the column matrix in the row order (channel, kernel row, kernel column), which
        // must agree with the column order of the weights. Every one of its cells is written on
        // each call, padding as explicit zeros, so nothing remains from the previous group or run.
        if (!direct) {
          float* c = col.data();
          for (int64_t ci = 0; ci < Cg; ++ci) {
            const float* xc = xg + ci * HW;
            if (!segments.empty()) {
              // One segment fills one output row's worth of one tap: zeros up to lo, input values
              // in [lo, hi), zeros up to Wo. A tap that lies wholly in the padding has lo = hi = 0
              // and becomes a row of zeros.
              for (const Segment& sg : segments) {
                for (int64_t wo = 0; wo < sg.lo; ++wo) c[wo] = 0.f;
                const float* src = xc + sg.start;
                const int64_t len = sg.hi - sg.lo;
                if (sw == 1) std::memcpy(c + sg.lo, src, size_t(len) * sizeof(float));
                else
                  for (int64_t j = 0; j < len; ++j) c[sg.lo + j] = src[j * sw];
                for (int64_t wo = sg.hi; wo < Wo; ++wo) c[wo] = 0.f;
                c += Wo;
              }
            } else {
              const int32_t* t = table.data();
              // The table holds offsets inside one channel plane, so the same entries serve every
              // channel; a negative entry is a position to which no input contributes.
              for (int64_t q = 0; q < KK * P; ++q) c[q] = t[q] < 0 ? 0.f : xc[t[q]];
              c += KK * P;
            }
          }
          B = col.data();
        }
        // The product has one row per output channel, so the bias goes in as the per-row one.
        // MatMulStep passes its bias in the other slot, one value per output column.
        if (wg.h) gemmHalf(Mg, P, Cg * KK, wg.h, Cg * KK, B, P, og, P, bg, nullptr, act, alpha);
        else gemm(Mg, P, Cg * KK, wg.f, Cg * KK, B, P, og, P, bg, nullptr, act, alpha);
      }
    }
  }
  void reset() override {
    if (windowed) win.reset();
  }
  // Counts all Cg * KK taps at each output position, including those that fall on padding, so the
  // figure depends on the geometry and not on the path taken.
  uint64_t macs() const override { return uint64_t(N * M * Ho * Wo * Cg * KK); }
};

// Batched matrix product. Each item holds the element offsets of one product's A, B and C, with
// broadcasting already resolved. When A has one row and B is constant, vec is set and a
// matrix-vector kernel reads a transposed copy of B instead.
struct MatMulStep : Step {
  struct Item {
    int64_t a, b, c;
  };
  const float *A, *B;
  float* C;
  int64_t M, K, N;
  std::vector<Item> items;
  Matrix bt;       // B transposed per batch, for one-row products with a constant B
  int64_t btStride = 0;
  bool vec = false;
  const float* bias = nullptr;
  Act act = Act::None;
  float alpha = 0.01f;
  uint64_t macs() const override { return uint64_t(items.size()) * uint64_t(M * N * K); }
  void run(int64_t) override {
    for (const Item& it : items) {
      // it.b / (K * N) is the number of the B matrix in the batch, which then selects the matching
      // transposed slab. The vector product has N outputs of K terms each.
      if (vec) mv(N, K, bt.at(it.b / (K * N) * btStride), A + it.a, C + it.c, bias, act, alpha);
      else gemm(M, N, K, A + it.a, K, B + it.b, N, C + it.c, N, nullptr, bias, act, alpha);
    }
  }
  void runPair(Step& other, int64_t n, int64_t n2) override {
    // The cast relies on the caller pairing steps of the same type, which PlanImpl::pairsWith
    // checks through the hash of the step types.
    auto& o = static_cast<MatMulStep&>(other);
    // Sharing a pass over the weights requires that both steps read the very same B, bias and
    // sizes. If anything differs, or either step is not a one-row product, both run one after the
    // other with the same results.
    if (!vec || !o.vec || !sameMatrix(bt, o.bt) || o.items.size() != items.size() || o.K != K ||
        o.N != N || o.bias != bias) {
      Step::runPair(other, n, n2);
      return;
    }
    for (size_t q = 0; q < items.size(); ++q) {
      const Item& it = items[q];
      mv2(N, K, bt.at(it.b / (K * N) * btStride), A + it.a, o.A + o.items[q].a, C + it.c,
          o.C + o.items[q].c, bias, act, alpha);
    }
  }
};

// Scale and shift per channel, followed by the activation, for data laid out as [outer, channels,
// inner]. The activation is applied to each channel run right after it is computed, in place in
// the output.
struct AffineStep : Step {
  const float* in;
  float* out;
  int64_t outer, channels, inner;
  const float *scale, *shift;
  Act act = Act::None;
  float alpha = 0.01f;
  void run(int64_t) override {
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t c = 0; c < channels; ++c) {
        const float s = scale[c], t = shift[c];
        const float* x = in + (o * channels + c) * inner;
        float* y = out + (o * channels + c) * inner;
        for (int64_t q = 0; q < inner; ++q) y[q] = x[q] * s + t;
        activateAll(y, inner, act, alpha);
      }
  }
};

struct ReduceStep : Step {
  const float* in;
  float* out;
  std::vector<int64_t> inShape, dst;  // dst: output stride per input axis (0 when reduced)
  int64_t outSize, per;
  ReduceFn fn = ReduceFn::Sum;
  // Reads the input once in memory order while `o` follows the output cell of the current element.
  // A reduced axis has stride 0, so advancing along it stays on the same cells. For shape [2, 3,
  // 4] reduced over axis 1, dst is {4, 0, 1}: o runs 0 to 3 three times, then 4 to 7 three times.
  template <class F>
  void fold(float init, F f) {
    for (int64_t k = 0; k < outSize; ++k) out[k] = init;
    const int r = int(inShape.size());
    const int64_t total = count(inShape);
    int64_t idx[kMaxRank] = {};
    int64_t o = 0;
    for (int64_t k = 0; k < total; ++k) {
      out[o] = f(out[o], in[k]);
      for (int a = r - 1; a >= 0; --a) {
        o += dst[size_t(a)];
        if (++idx[a] < inShape[size_t(a)]) break;
        // The axis is exhausted: take back all its steps before the next outer axis advances, or
        // `o` would drift past the output.
        o -= dst[size_t(a)] * inShape[size_t(a)];
        idx[a] = 0;
      }
    }
  }
  void run(int64_t) override {
    constexpr float inf = std::numeric_limits<float>::infinity();
    switch (fn) {
      case ReduceFn::Sum: fold(0.f, [](float acc, float v) { return acc + v; }); break;
      case ReduceFn::Mean:
        fold(0.f, [](float acc, float v) { return acc + v; });
        // `per` is the number of input elements behind one output cell, the product of the reduced
        // axis lengths.
        for (int64_t k = 0; k < outSize; ++k) out[k] /= float(per);
        break;
      // Starting from minus infinity lets any ordinary value replace it. A NaN compares false and
      // is skipped, and a cell that receives no element keeps the infinity. Min mirrors this.
      case ReduceFn::Max: fold(-inf, [](float acc, float v) { return v > acc ? v : acc; }); break;
      case ReduceFn::Min: fold(inf, [](float acc, float v) { return v < acc ? v : acc; }); break;
    }
  }
};

// Puts out zeros for the runs before `until` and the input from then on. It needs no state of its
// own: the run counter decides, so a reset of the plan closes the gate again.
struct GateStep : Step {
  const float* in;
  float* out;
  int64_t size, until;
  void run(int64_t n) override {
    if (n < until) std::memset(out, 0, size_t(size) * sizeof(float));
    else std::memcpy(out, in, size_t(size) * sizeof(float));
  }
};

// Delays a stream by `depth` runs with a ring of whole frames. With depth 3, the frame written to
// slot 0 in run 0 is read back in run 3, and runs 0 to 2 yield the initial zeros. depth must be at
// least 1.
struct DelayStep : Step {
  const float* in;
  float* out;
  int64_t size, depth, pos = 0;
  Buf ring;
  void run(int64_t) override {
    float* slot = ring.data() + pos * size;
    // The slot is read before it is overwritten. The other order would return the current input
    // and make the delay vanish.
    std::memcpy(out, slot, size_t(size) * sizeof(float));
    std::memcpy(slot, in, size_t(size) * sizeof(float));
    pos = pos + 1 == depth ? 0 : pos + 1;
  }
  void reset() override {
    std::fill(ring.begin(), ring.end(), 0.f);
    pos = 0;
  }
};

// GRU and LSTM, in ONNX gate order (GRU z r h; LSTM i o f c).
struct RnnStep : Step {
  bool lstm = false, stateful = false, lbr = false;
  int64_t seq, batch, input, hidden, dirs, layout, gates;
  int64_t until = 0;
  const float* x;
  float *y = nullptr, *yh = nullptr, *yc = nullptr;
  // Row blocks follow the gate order: W is [gates * hidden, input] and R is [gates * hidden,
  // hidden] for each direction, the directions one after another.
  Matrix W, R;          // per direction
  Buf bx, bh;           // per direction; bx = input bias (+ recurrence bias where it adds)
  // h0 and c0 are the initial states and stay as built; h and c are the working states that the
  // cells update in place. Both pairs use this axis order whatever the node's layout is.
  Buf h0, c0, h, c;     // [dirs, batch, hidden]
  // Scratch of one cell: gx takes the input product and is then turned into the gates and the
  // candidate, gh takes the recurrence product, tmp holds one hidden vector. Nothing in them is
  // carried to the next time step.
  Buf gx, gh, tmp;
  bool reverse = false;

  void run(int64_t n) override {
    RnnStep* one[1] = {this};
    runAll<1>(one, &n);
  }

  void runPair(Step& other, int64_t n, int64_t n2) override {
    auto& o = static_cast<RnnStep&>(other);
    // Not only speed depends on this test: runSteps takes sizes, weights and biases from the first
    // step alone, so a partner that differs in any of them would be computed wrongly.
    if (!sameGeometry(o)) {
      Step::runPair(other, n, n2);
      return;
    }
    RnnStep* both[2] = {this, &o};
    const int64_t runs[2] = {n, n2};
    runAll<2>(both, runs);
  }

  uint64_t macs() const override {
    return uint64_t(seq * batch * dirs * gates * hidden * (input + hidden));
  }

  // Weights are compared by address, biases by value, since every step holds its own copy of bx
  // and bh. `until` is left out on purpose, because runAll looks at each step's own bound and run
  // number.
  bool sameGeometry(const RnnStep& o) const {
    return lstm == o.lstm && stateful == o.stateful && lbr == o.lbr && seq == o.seq &&
           batch == o.batch && input == o.input && hidden == o.hidden && dirs == o.dirs &&
           layout == o.layout && gates == o.gates && reverse == o.reverse &&
           sameMatrix(W, o.W) && sameMatrix(R, o.R) && bx == o.bx && bh == o.bh;
  }

  // The layer for NP steps of one geometry and one set of weights (s[0]'s), step p at its run
  // n[p]: every product of the NP steps in one pass over the weights, and every step's values
  // exactly those of its own run.
  template <int NP>
  static void runAll(RnnStep* const* s, const int64_t* n) {
    // Steps that have real work in this run. The two partners may be at different points of their
    // streams, so one can still be before its sequence while the other is computing.
    RnnStep* active[NP];
    int count = 0;
    for (int p = 0; p < NP; ++p) {
      RnnStep& q = *s[p];
      if (!q.stateful) {
        // A layer that does not carry state starts each run from its initial state, so the working
        // state left by the previous run is overwritten.
        std::copy(q.h0.begin(), q.h0.end(), q.h.begin());
        if (q.lstm) std::copy(q.c0.begin(), q.c0.end(), q.c.begin());
      } else if (n[p] < q.until) {
        // Before the sequence begins the state must not move: the initial state is put out and the
        // cells are skipped, so the first real frame meets an untouched state.
        q.writeStates();
        continue;
      }
      active[count++] = &q;
    }
    // The shared pass needs all NP steps. If one was dropped above, the remaining one goes through
    // the single version, which gives the same values.
    if (count == NP) {
      runSteps<NP>(active);
    } else {
      for (int p = 0; p < count; ++p) runSteps<1>(active + p);
    }
  }

  template <int NP>
  static void runSteps(RnnStep* const* s) {
    const RnnStep& f = *s[0];
    const int64_t G = f.gates * f.hidden;
    for (int64_t d = 0; d < f.dirs; ++d) {
      // The second of two directions runs backwards, and so does a single layer marked reverse.
      const bool rev = (f.dirs == 2 && d == 1) || f.reverse;
      const Matrix Wd = f.W.at(d * G * f.input);
      const Matrix Rd = f.R.at(d * G * f.hidden);
      for (int64_t step = 0; step < f.seq; ++step) {
        // Time index for both reading x and writing y, so outputs stay in input order even
        // backwards. With seq 4 a reversed pass visits t = 3, 2, 1, 0, and the state after t = 0
        // is the final one.
        const int64_t t = rev ? f.seq - 1 - step : step;
        for (int64_t b = 0; b < f.batch; ++b) {
          // Layout 0 has x as [seq, batch, input], the other layout as [batch, seq, input]. The
          // state offset below does not depend on this, as the working states have one fixed
          // order.
          const int64_t xi = (f.layout == 0 ? (t * f.batch + b) : (b * f.seq + t)) * f.input;
          const int64_t hi = (d * f.batch + b) * f.hidden;
          const float* xs[NP];
          float* gxs[NP];
          float* hs[NP];
          for (int p = 0; p < NP; ++p) {
            xs[p] = s[p]->x + xi;
            gxs[p] = s[p]->gx.data();
            hs[p] = s[p]->h.data() + hi;
          }
          // Overwrites gx with the input products plus bias for all gates, clearing what the
          // previous cell left there. It has to come before the cell functions, which add the
          // recurrence part to it.
          products<NP>(G, f.input, Wd, xs, gxs, f.bx.data() + d * G);
          if (f.lstm) lstmCells<NP>(s, Rd, hs, hi);
          else gruCells<NP>(s, Rd, hs, d);
          // The cells have already updated h in place, so hs[p] is now the output of this time
          // step. The y layout is [seq, dirs, batch, hidden], or [batch, seq, dirs, hidden] for
          // the batch-first form.
          for (int p = 0; p < NP; ++p) {
            const RnnStep& q = *s[p];
            if (!q.y) continue;
            float* yt = q.y + (f.layout == 0 ? ((t * f.dirs + d) * f.batch + b) : ((b * f.seq + t) * f.dirs + d)) * f.hidden;
            std::memcpy(yt, hs[p], size_t(f.hidden) * sizeof(float));
          }
        }
      }
    }
    for (int p = 0; p < NP; ++p) s[p]->writeStates();
  }

  // y[p] = W x[p] (+ bias) for each of the NP vectors, in one pass over W when NP is 2.
  template <int NP>
  static void products(int64_t M, int64_t K, const Matrix& W, const float* const* x,
                       float* const* y, const float* bias) {
    if constexpr (NP == 2) mv2(M, K, W, x[0], x[1], y[0], y[1], bias, Act::None, 0.f);
    else mv(M, K, W, x[0], y[0], bias, Act::None, 0.f);
  }

  // One GRU step for NP streams, starting from the input products in gx (z, r, candidate, H values
  // each) and replacing h in place. The two branches differ in where the reset gate acts: on the
  // finished recurrence product with lbr, on the previous state before the product without it.
  template <int NP>
  static void gruCells(RnnStep* const* s, const Matrix& Rd, float* const* hs, int64_t d) {
    const RnnStep& f = *s[0];
    const int64_t H = f.hidden;
    const float* bhd = f.bh.data() + d * 3 * H;
    float* ghs[NP];
    for (int p = 0; p < NP; ++p) ghs[p] = s[p]->gh.data();
    // z and r lie side by side in gx: their gates go through one sigmoid pass.
    if (f.lbr) {
      // The reset gate is applied after this product, so all three gates can share one pass over
      // R. bhd is zero except for the candidate part, where the recurrence bias has to be inside
      // the product that r scales.
      products<NP>(3 * H, H, Rd, hs, ghs, bhd);
      for (int p = 0; p < NP; ++p) {
        float* z = s[p]->gx.data();
        float* r = z + H;
        float* hh = z + 2 * H;
        const float* gh = ghs[p];
        for (int64_t k = 0; k < 2 * H; ++k) z[k] = z[k] + gh[k];
        sigmoidAll(z, 2 * H);
        // r must already be through the sigmoid here, so this cannot be merged with the addition
        // above.
        for (int64_t k = 0; k < H; ++k) hh[k] = hh[k] + r[k] * gh[2 * H + k];
        tanhAll(hh, H);
      }
    } else {
      // Only the z and r rows of R. The candidate rows need r times the previous state, which is
      // not known until these gates are finished.
      products<NP>(2 * H, H, Rd, hs, ghs, nullptr);
      const float* tmps[NP];
      float* cand[NP];
      for (int p = 0; p < NP; ++p) {
        float* z = s[p]->gx.data();
        float* r = z + H;
        const float* gh = ghs[p];
        float* tmp = s[p]->tmp.data();
        for (int64_t k = 0; k < 2 * H; ++k) z[k] = z[k] + gh[k];
        sigmoidAll(z, 2 * H);
        for (int64_t k = 0; k < H; ++k) tmp[k] = r[k] * hs[p][k];
        tmps[p] = tmp;
        // The product above filled the first 2 * H values of gh; the last H are free and receive
        // the candidate's recurrence product.
        cand[p] = ghs[p] + 2 * H;
      }
      // Skips the z and r rows: 2 * H rows of H weights each. No bias is passed, since without lbr
      // both biases are already summed into gx.
      products<NP>(H, H, Rd.at(2 * H * H), tmps, cand, nullptr);
      for (int p = 0; p < NP; ++p) {
        float* hh = s[p]->gx.data() + 2 * H;
        for (int64_t k = 0; k < H; ++k) hh[k] = hh[k] + cand[p][k];
        tanhAll(hh, H);
      }
    }
    for (int p = 0; p < NP; ++p) {
      const float* z = s[p]->gx.data();
      const float* hh = z + 2 * H;
      float* h = hs[p];
      // z weighs the old state, 1 - z the candidate. With z = 0.25, candidate 0.8 and old state
      // 0.4 the new state is 0.75 * 0.8 + 0.25 * 0.4 = 0.7. This is the first write to h in the
      // step, after all products that read it.
      for (int64_t k = 0; k < H; ++k) h[k] = (1.f - z[k]) * hh[k] + z[k] * h[k];
    }
  }

  // One LSTM step for NP streams. `at` is the offset of this direction and batch row in the state
  // buffers; hs already points there in h, while the cell state is addressed here.
  template <int NP>
  static void lstmCells(RnnStep* const* s, const Matrix& Rd, float* const* hs, int64_t at) {
    const int64_t H = s[0]->hidden;
    float* ghs[NP];
    for (int p = 0; p < NP; ++p) ghs[p] = s[p]->gh.data();
    products<NP>(4 * H, H, Rd, hs, ghs, nullptr);
    for (int p = 0; p < NP; ++p) {
      // The gates i, o, f and the candidate lie one after another in gx (which the next step
      // computes afresh): one sigmoid pass over the three gates, one tanh pass over the rest.
      float* g = s[p]->gx.data();
      const float* gh = ghs[p];
      float* cs = s[p]->c.data() + at;
      float* tmp = s[p]->tmp.data();
      for (int64_t k = 0; k < 4 * H; ++k) g[k] = g[k] + gh[k];
      sigmoidAll(g, 3 * H);
      tanhAll(g + 3 * H, H);
      for (int64_t k = 0; k < H; ++k) {
        // New cell state: forget gate times the old one plus input gate times the candidate.
        cs[k] = g[2 * H + k] * cs[k] + g[k] * g[3 * H + k];
        // tanhAll works in place, and the cell state must be carried on without the tanh, so it
        // runs on a copy.
        tmp[k] = cs[k];
      }
      tanhAll(tmp, H);
      for (int64_t k = 0; k < H; ++k) hs[p][k] = g[H + k] * tmp[k];
    }
  }

  // Copies the working states to the node's state outputs, turning [dirs, batch, hidden] into
  // [batch, dirs, hidden] for the batch-first layout. Outputs that the graph does not use are null
  // and skipped.
  void writeStates() {
    for (int64_t d = 0; d < dirs; ++d)
      for (int64_t b = 0; b < batch; ++b) {
        const int64_t off = (layout == 0 ? (d * batch + b) : (b * dirs + d)) * hidden;
        const float* hs = h.data() + (d * batch + b) * hidden;
        if (yh) std::memcpy(yh + off, hs, size_t(hidden) * sizeof(float));
        if (yc) std::memcpy(yc + off, c.data() + (d * batch + b) * hidden, size_t(hidden) * sizeof(float));
        if (stateful && y)  // before the sequence starts: the initial state
          for (int64_t t = 0; t < seq; ++t)
            std::memcpy(y + (layout == 0 ? ((t * dirs + d) * batch + b) : ((b * seq + t) * dirs + d)) * hidden,
                        hs, size_t(hidden) * sizeof(float));
      }
  }

  // Restores the given initial state, which need not be zero. The scratch buffers are left alone,
  // as they are recomputed before they are read.
  void reset() override {
    std::copy(h0.begin(), h0.end(), h.begin());
    std::copy(c0.begin(), c0.end(), c.begin());
  }
};

// ---------------------------------------------------------------------------------------------

class PlanImpl final : public Plan {
 public:
  PlanImpl(const SGraph& g, std::shared_ptr<PackCache> packs, WeightPrecision weights)
      : g_(g), packs_(std::move(packs)), half_(weights == WeightPrecision::Half) {
    const size_t nv = g.values.size();
    storage_.resize(nv);
    ptr_.assign(nv, nullptr);
    // Views alias their input's buffer.
    std::vector<int> alias(nv, -1);
    // alias[v] is the value that a view reshapes, or -1 for a value with a buffer of its own.
    for (const SNode& n : g.nodes)
      if (n.op == SOp::View) alias[size_t(n.out[0])] = n.in[0];
    for (size_t v = 0; v < nv; ++v) {
      const SValue& sv = g.values[v];
      if (alias[v] >= 0) continue;
      if (sv.isConst() && !sv.data->f.empty()) {
        // Read in place: the model's data, shared by every plan and never written by a step.
        ptr_[v] = const_cast<float*>(sv.data->f.data());
        continue;
      }
      if (sv.isConst()) {
        // A constant without float data gets one cell, so that its pointer is valid even though
        // there are no values to read.
        storage_[v].push_back(0.f);
      } else {
        // At least one element, so the buffer of an empty tensor still has a usable address.
        storage_[v].assign(size_t(std::max<int64_t>(1, sv.size())), 0.f);
      }
      ptr_[v] = storage_[v].data();
    }
    for (const SNode& n : g.nodes)
      if (n.op == SOp::View) {
        // Views may follow one another, so the chain is walked to the value that owns a buffer:
        // for C a view of B and B a view of A, C gets A's pointer. This needs a second pass over
        // the nodes, after all owned buffers have their addresses.
        int src = n.in[0];
        while (alias[size_t(src)] >= 0) src = alias[size_t(src)];
        ptr_[size_t(n.out[0])] = ptr_[size_t(src)];
      }
    // Steps copy pointers out of ptr_ as they are built, so the table must be complete by now and
    // the buffers must not be resized later. The order of the nodes becomes the order of
    // execution.
    for (const SNode& n : g.nodes) build(n);
    for (const auto& st : steps_) {
      const Step& step = *st;
      // Multiplying before adding makes the hash depend on the order of the steps. typeid is
      // applied to a reference to a polymorphic object, so it yields the concrete step type and
      // not Step.
      kinds_ = kinds_ * 1000003u + typeid(step).hash_code();
    }
    for (int o : g.outputs) outShapes_.push_back(g.values[size_t(o)].shape);
    for (int i : g.inputs) inShapes_.push_back(g.values[size_t(i)].shape);
  }

  size_t inputCount() const override { return g_.inputs.size(); }
  std::span<const int64_t> inputShape(size_t i) const override {
    if (i >= inShapes_.size()) throw Error("input index out of range");
    return inShapes_[i];
  }
  std::span<float> input(size_t i) override {
    if (i >= g_.inputs.size()) throw Error("input index out of range");
    // The span is the buffer that the steps read, so the caller writes the frame straight into it,
    // without a copy. The address stays the same for the plan's lifetime.
    const int v = g_.inputs[i];
    return {ptr_[size_t(v)], size_t(g_.values[size_t(v)].size())};
  }
  void run() override {
    sorvex::os::ScopedDenormalFlush denormals;
    for (auto& s : steps_) s->run(runs_);
    // Advanced after all steps, so that every step of a run sees the same number and the first run
    // is number 0.
    ++runs_;
  }
  // Whether this plan and o are two plans of one model (their steps alike, one by one).
  bool pairsWith(const PlanImpl& o) const {
    // Sharing the pack cache identifies the model, and the precision must agree for the weight
    // pointers to match. Equal step counts and type hashes justify the casts in runPair, while the
    // steps still compare their own geometry.
    return &o != this && o.packs_ == packs_ && o.half_ == half_ && o.steps_.size() == steps_.size() &&
           o.kinds_ == kinds_;
  }
  // One run of this plan and one of o (pairsWith holds), step by step side by side.
  void runWith(PlanImpl& o) {
    sorvex::os::ScopedDenormalFlush denormals;
    // Step i of both plans finishes before step i + 1 starts, which keeps the data flow within
    // each plan intact. The two run numbers are passed separately because the streams may have
    // begun at different times.
    for (size_t i = 0; i < steps_.size(); ++i) steps_[i]->runPair(*o.steps_[i], runs_, o.runs_);
    ++runs_;
    ++o.runs_;
  }
  size_t outputCount() const override { return g_.outputs.size(); }
  TensorView output(size_t i) const override {
    if (i >= g_.outputs.size()) throw Error("output index out of range");
    const int v = g_.outputs[i];
    TensorView t;
    t.type = DataType::Float32;
    // The view points into the plan's own shape list and buffer: it stays valid as long as the
    // plan, but its values change with the next run.
    t.shape = outShapes_[i];
    t.data = ptr_[size_t(v)];
    t.size = size_t(g_.values[size_t(v)].size());
    return t;
  }
  void reset() override {
    // Both parts are needed: the counter makes the `until` bounds apply again, the step resets
    // clear the carried frames and hidden states. The value buffers keep their contents until the
    // next run overwrites them.
    runs_ = 0;
    for (auto& s : steps_) s->reset();
  }
  uint64_t macsPerRun() const override {
    uint64_t m = 0;
    for (const auto& s : steps_) m += s->macs();
    return m;
  }

 private:
  const SValue& val(int v) const { return g_.values[size_t(v)]; }
  // A negative value index stands for an absent operand or output and becomes a null pointer.
  float* p(int v) { return v < 0 ? nullptr : ptr_[size_t(v)]; }

  // One step per node, from the helper for its kind (views alias their input: no step).
  void build(const SNode& n) {
    switch (n.op) {
      case SOp::View: return;
      case SOp::Unary: return buildUnary(n);
      case SOp::Binary: return buildBinary(n);
      case SOp::Transpose: return buildTranspose(n);
      case SOp::Slice: return buildSlice(n);
      case SOp::Expand: return buildExpand(n);
      case SOp::Concat: return buildConcat(n);
      case SOp::Split: return buildSplit(n);
      case SOp::Gather: return buildGather(n);
      case SOp::Pad: return buildPad(n);
      case SOp::Conv: return buildConv(n, false);
      case SOp::ConvTranspose: return buildConv(n, true);
      case SOp::MatMul: return buildMatMul(n);
      case SOp::Affine: return buildAffine(n);
      case SOp::Reduce: return buildReduce(n);
      case SOp::Gate: return buildGate(n);
      case SOp::Delay: return buildDelay(n);
      case SOp::GRU: return buildRnn(n, false);
      case SOp::LSTM: return buildRnn(n, true);
    }
  }

  void buildUnary(const SNode& n) {
    auto s = std::make_unique<UnaryStep>();
    s->in = p(n.in[0]);
    s->out = p(n.out[0]);
    s->size = val(n.out[0]).size();
    s->alpha = n.alpha;
    s->lo = n.lo;
    s->hi = n.hi;
    s->fn = n.unary;
    steps_.push_back(std::move(s));
  }

  void buildBinary(const SNode& n) {
    auto s = std::make_unique<BinaryStep>();
    s->a = p(n.in[0]);
    s->b = p(n.in[1]);
    s->out = p(n.out[0]);
    s->dims = val(n.out[0]).shape;
    s->sa = broadcastStrides(val(n.in[0]).shape, s->dims);
    s->sb = broadcastStrides(val(n.in[1]).shape, s->dims);
    s->fn = n.binary;
    // Operands of the output's own shape (axes of length 1 aside) are read in one loop.
    const auto own = stridesOf(s->dims);
    bool same = true;
    for (size_t k = 0; k < s->dims.size(); ++k)
      if (s->dims[k] != 1) same = same && s->sa[k] == own[k] && s->sb[k] == own[k];
    if (same) s->flat = count(s->dims);
    steps_.push_back(std::move(s));
  }

  void buildTranspose(const SNode& n) {
    auto s = std::make_unique<CopyStep>();
    const auto& in = val(n.in[0]).shape;
    const auto st = stridesOf(in);
    CopyStep::Piece pc{p(n.in[0]), p(n.out[0]), val(n.out[0]).shape, {}, stridesOf(val(n.out[0]).shape)};
    // Output axis k walks input axis a, so it takes that axis's stride. For an input [2, 3, 4]
    // with strides {12, 4, 1} and the order 2, 0, 1, the output [4, 2, 3] is read with strides {1,
    // 12, 4}.
    for (int64_t a : n.ints) pc.is.push_back(st[size_t(a)]);
    s->pieces.push_back(std::move(pc));
    steps_.push_back(std::move(s));
  }

  void buildSlice(const SNode& n) {
    auto s = std::make_unique<CopyStep>();
    const auto& in = val(n.in[0]).shape;
    const auto st = stridesOf(in);
    CopyStep::Piece pc{p(n.in[0]), p(n.out[0]), val(n.out[0]).shape, st, stridesOf(val(n.out[0]).shape)};
    int64_t off = 0;
    for (const auto& a : n.slices) {
      // The start moves the source pointer and the step scales the stride, so a negative step
      // needs no special case: on a last axis, start 9, step -3 and length 4 read the elements 9,
      // 6, 3, 0.
      off += a.start * st[size_t(a.axis)];
      pc.is[size_t(a.axis)] = st[size_t(a.axis)] * a.step;
    }
    // An empty output reads nothing, and its start may lie outside the input, so the pointer is
    // not moved.
    if (val(n.out[0]).size() > 0) pc.in += off;
    s->pieces.push_back(std::move(pc));
    steps_.push_back(std::move(s));
  }

  void buildExpand(const SNode& n) {
    auto s = std::make_unique<CopyStep>();
    const auto& out = val(n.out[0]).shape;
    s->pieces.push_back({p(n.in[0]), p(n.out[0]), out, broadcastStrides(val(n.in[0]).shape, out), stridesOf(out)});
    steps_.push_back(std::move(s));
  }

  // One piece per input, each writing its own band of the output. For axis lengths 2 and 3 the
  // second piece starts 2 strides in. All pieces use the full output's strides, so the bands
  // interleave correctly when the axis is not the first.
  void buildConcat(const SNode& n) {
    auto s = std::make_unique<CopyStep>();
    const auto& out = val(n.out[0]).shape;
    const auto os = stridesOf(out);
    int64_t at = 0;
    for (int v : n.in) {
      const auto& in = val(v).shape;
      // Constants broadcast to the output's other dimensions.
      auto dims = out;
      dims[size_t(n.axis)] = in[size_t(n.axis)];
      s->pieces.push_back({p(v), p(n.out[0]) + at * os[size_t(n.axis)], dims, broadcastStrides(in, dims), os});
      at += in[size_t(n.axis)];
    }
    steps_.push_back(std::move(s));
  }

  void buildSplit(const SNode& n) {
    auto s = std::make_unique<CopyStep>();
    const auto& in = val(n.in[0]).shape;
    const auto is = stridesOf(in);
    int64_t at = 0;
    for (size_t k = 0; k < n.out.size(); ++k) {
      auto dims = in;
      dims[size_t(n.axis)] = n.ints[k];
      if (n.out[k] >= 0)
        s->pieces.push_back({p(n.in[0]) + at * is[size_t(n.axis)], p(n.out[k]), dims, is, stridesOf(dims)});
      // Advances for outputs that nobody uses too (index -1, no piece made), or the later outputs
      // would read from the wrong place.
      at += n.ints[k];
    }
    steps_.push_back(std::move(s));
  }

  void buildGather(const SNode& n) {
    auto s = std::make_unique<GatherStep>();
    const auto& in = val(n.in[0]).shape;
    s->in = p(n.in[0]);
    s->out = p(n.out[0]);
    s->outer = s->inner = 1;
    for (int64_t k = 0; k < n.axis; ++k) s->outer *= in[size_t(k)];
    for (size_t k = size_t(n.axis) + 1; k < in.size(); ++k) s->inner *= in[k];
    s->dim = in[size_t(n.axis)];
    s->idx = n.ints;
    steps_.push_back(std::move(s));
  }

  void buildPad(const SNode& n) {
    if (n.pad.mode == "constant") {
      auto s = std::make_unique<PadConstStep>();
      const auto& in = val(n.in[0]).shape;
      const auto& out = val(n.out[0]).shape;
      s->out = p(n.out[0]);
      s->size = val(n.out[0]).size();
      s->value = n.pad.value;
      const auto is = stridesOf(in), os = stridesOf(out);
      std::vector<int64_t> dims(in.size());
      int64_t inOff = 0, outOff = 0;
      s->any = true;
      for (size_t k = 0; k < in.size(); ++k) {
        const int64_t b = n.pad.begin[k];
        // A negative pad crops the input, a positive one moves the copy into the output. For
        // length 5 with pads -1 and 2 the output has 6: the source starts at 1, the destination at
        // 0, and min(4, 6) = 4 elements are copied, the last 2 staying at the fill value. The end
        // pad needs no reading, as the output length contains it.
        const int64_t srcStart = b < 0 ? -b : 0, dstStart = b > 0 ? b : 0;
        dims[k] = std::min(in[k] - srcStart, out[k] - dstStart);
        if (dims[k] <= 0) s->any = false;
        inOff += srcStart * is[k];
        outOff += dstStart * os[k];
      }
      if (s->any) s->piece = {p(n.in[0]) + inOff, p(n.out[0]) + outOff, dims, is, os};
      steps_.push_back(std::move(s));
    } else {
      auto s = std::make_unique<PadStep>();
      const auto& in = val(n.in[0]).shape;
      s->in = p(n.in[0]);
      s->out = p(n.out[0]);
      s->outShape = val(n.out[0]).shape;
      s->inStrides = stridesOf(in);
      s->value = n.pad.value;
      for (size_t a = 0; a < in.size(); ++a) {
        std::vector<int64_t> m;
        for (int64_t o = 0; o < s->outShape[a]; ++o) {
          int64_t src = o - n.pad.begin[a];
          const int64_t d = in[a];
          // Mirrors at the edges without repeating the edge element: with length 4, index -2 maps
          // to 2 and index 4 to 2 * 3 - 4 = 2. The loop repeats because a pad longer than the
          // input can bounce from one side to the other: with length 3, -3 goes to 3 and then to
          // 1. Length 1 has nothing to mirror and would never settle, so it is clamped instead.
          if (n.pad.mode == "reflect" && d > 1) {
            while (src < 0 || src >= d) src = src < 0 ? -src : 2 * (d - 1) - src;
          } else if (n.pad.mode == "edge" || (n.pad.mode == "reflect" && d == 1)) {
            src = std::clamp<int64_t>(src, 0, d - 1);
          } else if (src < 0 || src >= d) {
            src = -1;
          }
          m.push_back(src);
        }
        s->maps.push_back(std::move(m));
      }
      steps_.push_back(std::move(s));
    }
  }

  void buildAffine(const SNode& n) {
    auto s = std::make_unique<AffineStep>();
    const auto& in = val(n.in[0]).shape;
    s->in = p(n.in[0]);
    s->out = p(n.out[0]);
    s->outer = in[0];
    s->channels = in[1];
    s->inner = 1;
    for (size_t k = 2; k < in.size(); ++k) s->inner *= in[k];
    // Scale and shift are read in place from constant data, so the scale input must be a constant
    // and the node must have a bias.
    s->scale = val(n.in[1]).data->f.data();
    s->shift = n.bias->f.data();
    s->act = n.act;
    s->alpha = n.actAlpha;
    steps_.push_back(std::move(s));
  }

  void buildReduce(const SNode& n) {
    auto s = std::make_unique<ReduceStep>();
    const auto& in = val(n.in[0]).shape;
    s->in = p(n.in[0]);
    s->out = p(n.out[0]);
    s->inShape = in;
    std::vector<int64_t> kept = in;
    s->per = 1;
    for (int64_t a : n.ints) {
      kept[size_t(a)] = 1;
      s->per *= in[size_t(a)];
    }
    const auto ks = stridesOf(kept);
    // Output strides are computed with the reduced axes kept at length 1. A reduced axis gets
    // stride 0; one whose length was 1 anyway keeps its stride, which has no effect because fold
    // takes the step back at once.
    for (size_t a = 0; a < in.size(); ++a) s->dst.push_back(kept[a] == in[a] ? ks[a] : 0);
    s->outSize = count(kept);
    s->fn = n.reduce;
    steps_.push_back(std::move(s));
  }

  void buildGate(const SNode& n) {
    auto s = std::make_unique<GateStep>();
    s->in = p(n.in[0]);
    s->out = p(n.out[0]);
    s->size = val(n.out[0]).size();
    s->until = n.until;
    steps_.push_back(std::move(s));
  }

  void buildDelay(const SNode& n) {
    auto s = std::make_unique<DelayStep>();
    s->in = p(n.in[0]);
    s->out = p(n.out[0]);
    s->size = val(n.out[0]).size();
    s->depth = n.window;
    s->ring.assign(size_t(checked(s->size, s->depth, "node '" + n.name + "'")), 0.f);
    steps_.push_back(std::move(s));
  }

  void buildConv(const SNode& n, bool transposed) {
    auto s = std::make_unique<ConvStep>();
    const SValue& x = val(n.in[0]);
    const Data& w = *val(n.in[1]).data;
    const ConvGeom& g = n.conv;
    const bool twoD = x.shape.size() == 4;
    std::vector<int64_t> frame = x.shape;
    if (n.streamSpatial >= 0) {
      s->windowed = true;
      const int axis = n.streamSpatial + 2;
      // Called for its throw alone, before init allocates the buffer: x holds one frame, so the
      // window needs n.window times its size.
      checked(n.window, x.size(), "node '" + n.name + "' window");
      s->win.init(frame, axis, n.window, n.until);
      // From here on `frame` describes the whole window, and the sizes taken from it below are
      // those of the convolution's effective input.
      frame[size_t(axis)] = n.window;
    }
    // Reads a parameter for rows (0) or columns (1). A 1-D convolution has a single entry, which
    // belongs to the columns, while the rows take the neutral fallback.
    auto pick = [&](const std::vector<int64_t>& v, int hw, int64_t fallback) {
      if (twoD) return v[size_t(hw)];
      return hw == 0 ? fallback : v[0];
    };
    s->in = p(n.in[0]);
    s->out = p(n.out[0]);
    s->N = frame[0];
    s->C = frame[1];
    s->Hin = twoD ? frame[2] : 1;
    s->Win = twoD ? frame[3] : frame[2];
    const int64_t kh = pick(g.kernel, 0, 1), kw = pick(g.kernel, 1, 1);
    const int64_t sh = pick(g.stride, 0, 1), sw = pick(g.stride, 1, 1);
    const int64_t dh = pick(g.dilation, 0, 1), dw = pick(g.dilation, 1, 1);
    const int64_t ph = pick(g.padBegin, 0, 0), pw = pick(g.padBegin, 1, 0);
    s->Ho = pick(g.outSpatial, 0, 1);
    s->Wo = pick(g.outSpatial, 1, 1);
    s->group = g.group;
    s->Cg = s->C / g.group;
    s->M = val(n.out[0]).shape[1];
    s->Mg = s->M / g.group;
    s->KK = kh * kw;
    s->act = n.act;
    s->alpha = n.actAlpha;
    const int64_t P = s->Ho * s->Wo;
    if (int64_t(val(n.out[0]).size()) != s->N * s->M * P) throw Error("node '" + n.name + "': output size mismatch");
    // In this case the column matrix would be a plain copy of the input, so the product reads the
    // input itself. Comparing the output sizes also rules out padding at the end.
    s->direct = !transposed && s->KK == 1 && sh == 1 && sw == 1 && ph == 0 && pw == 0 && s->Ho == s->Hin && s->Wo == s->Win;
    // A window of past frames along the rows feeds the column segments: a ring, the segments
    // following its rows, instead of shifting every frame.
    s->win.ring = s->windowed && twoD && n.streamSpatial == 0 && !transposed && !s->direct && s->win.len > 1;
    if (!s->direct) {
      checked(checked(s->KK, P, "node '" + n.name + "'"), s->Cg, "node '" + n.name + "'");
      if (!transposed) {
        s->sw = sw;
        for (int64_t a = 0; a < kh; ++a)
          for (int64_t b = 0; b < kw; ++b)
            for (int64_t ho = 0; ho < s->Ho; ++ho) {
              // Here hi is the input row that kernel row a reads for output row ho; outside [0,
              // Hin) the segment keeps its empty range and row -1.
              const int64_t hi = ho * sh + a * dh - ph;
              ConvStep::Segment sg{0, 0, 0};
              int64_t row = -1, column = 0;
              if (hi >= 0 && hi < s->Hin) {
                // wi = wo * sw + off must lie in [0, Win).
                const int64_t off = b * dw - pw;
                int64_t lo = 0;
                while (lo < s->Wo && lo * sw + off < 0) ++lo;
                int64_t hiW = lo;
                while (hiW < s->Wo && hiW * sw + off < s->Win) ++hiW;
                // Example with width 5, kernel 3, padding 1 and stride 1: tap 0 has off = -1 and
                // covers columns [1, 5) from input column 0, tap 2 has off = 1 and covers [0, 4)
                // from input column 1.
                sg = {hi * s->Win + lo * sw + off, lo, hiW};
                // An empty range keeps row -1, so the ring update leaves it alone; otherwise the
                // row and column are stored apart, since just the row depends on the ring's head.
                if (hiW > lo) {
                  row = hi;
                  column = lo * sw + off;
                }
              }
              s->segments.push_back(sg);
              s->segmentRow.push_back(row);
              s->segmentColumn.push_back(column);
            }
        s->col.assign(size_t(s->Cg * s->KK * P), 0.f);
      }
      s->table.resize(transposed ? size_t(s->KK * P) : 0);
      for (int64_t a = 0; a < kh && transposed; ++a)
        for (int64_t b = 0; b < kw; ++b)
          for (int64_t ho = 0; ho < s->Ho; ++ho)
            for (int64_t wo = 0; wo < s->Wo; ++wo) {
              int64_t hi, wi;
              bool ok;
              if (!transposed) {
                hi = ho * sh + a * dh - ph;
                wi = wo * sw + b * dw - pw;
                ok = true;
              } else {
                // Runs the transposed convolution backwards, from output to input: the output cell
                // receives input hn / sh through this tap if the division has no remainder. With
                // stride 2, padding 0 and tap 1, output 3 takes input 1, while output 2 takes
                // nothing.
                const int64_t hn = ho + ph - a * dh, wn = wo + pw - b * dw;
                ok = hn >= 0 && wn >= 0 && hn % sh == 0 && wn % sw == 0;
                hi = hn / sh;
                wi = wn / sw;
              }
              ok = ok && hi >= 0 && hi < s->Hin && wi >= 0 && wi < s->Win;
              s->table[size_t(((a * kw + b) * s->Ho + ho) * s->Wo + wo)] = ok ? int32_t(hi * s->Win + wi) : -1;
            }
      s->col.assign(size_t(s->Cg * s->KK * P), 0.f);
    }
    // Weights per group as [Mg, Cg * KK] with columns in (ci, kh, kw) order: the layout of a
    // convolution's own weights, repacked for a transposed one.
    const int64_t K = s->Cg * s->KK;
    const size_t total = size_t(g.group * s->Mg * K);
    // Checked before any packing, since the loops and kernels index up to `total` without looking
    // at the vector's size.
    if (w.f.size() < total) throw Error("node '" + n.name + "': weights smaller than the geometry");
    const DataPtr& wd = val(n.in[1]).data;
    // Part of the cache key: the same weight data may be packed in more than one way, and each
    // geometry needs an entry of its own.
    const std::string layout = "conv " + std::to_string(transposed) + " " + std::to_string(g.group) +
                               " " + std::to_string(s->Mg) + " " + std::to_string(s->KK);
    const float* single = w.f.data();
    if (transposed) {
      // Swaps the channel axes within each group, from [Cg, Mg, KK] to [Mg, Cg, KK]. With Cg 2, Mg
      // 3 and KK 4, the weight for output 1, input 1, tap 2 moves from (1 * 3 + 1) * 4 + 2 = 18 to
      // 8 + 4 + 2 = 14.
      const auto packed = packs_->get<float>(wd, layout, [&] {
        std::vector<float> r(total);
        for (int64_t gi = 0; gi < g.group; ++gi)
          for (int64_t co = 0; co < s->Mg; ++co)
            for (int64_t ci = 0; ci < s->Cg; ++ci)
              for (int64_t q = 0; q < s->KK; ++q)
                r[size_t((gi * s->Mg + co) * K + ci * s->KK + q)] =
                    w.f[size_t(((gi * s->Cg + ci) * s->Mg + co) * s->KK + q)];
        return r;
      });
      single = packed->data();
    }
    // One input and one output channel per group: a direct kernel, no column matrix (through
    // the index table for a transposed convolution).
    s->depthwise = !s->direct && s->Cg == 1 && s->Mg == 1;
    if (!transposed && !s->direct && !s->depthwise && kernelsUseAvx512() && s->Ho == 1 && s->sw == 1 &&
        K <= avx512::kRowPointersMaxK) {
      bool whole = true;
      // A row pointer can stand for a tap only if no column is padding, so a single shortened
      // segment rules the path out for the whole step.
      for (const ConvStep::Segment& sg : s->segments) whole = whole && sg.lo == 0 && sg.hi == s->Wo;
      if (whole && int64_t(s->segments.size()) == s->KK) {
        s->rowPointers = true;
        s->rows.assign(size_t(K), nullptr);
        s->col.clear();
      }
    }
    if (transposed && s->depthwise && kh == 1 && sh == 1 && ph == 0 && sw == 2 && s->Ho == s->Hin) {
      s->up2 = true;
      s->up2Dilation = dw;
      s->up2Pad = pw;
    }
    if (half_ && s->depthwise) {
      // A few taps per channel: widened once, read as floats.
      s->weights.f = packs_->get<float>(wd, layout + " half widened", [&] {
        std::vector<float> r(total);
        for (size_t k = 0; k < total; ++k) r[k] = floatFromHalf(halfFromFloat(single[k]));
        return r;
      })->data();
    } else if (half_) {
      s->weights.h = packs_->get<uint16_t>(wd, layout + " half", [&] { return toHalf(single, total); })->data();
    } else {
      s->weights.f = single;
    }
    if (n.in.size() > 2) s->bias = val(n.in[2]).data->f;
    steps_.push_back(std::move(s));
  }

  void buildMatMul(const SNode& n) {
    auto s = std::make_unique<MatMulStep>();
    auto a = val(n.in[0]).shape, b = val(n.in[1]).shape;
    const bool va = a.size() == 1, vb = b.size() == 1;
    // A vector operand becomes a one-row A or a one-column B for the product. The output buffer
    // has the same number of elements either way, so its shape is not consulted.
    if (va) a.insert(a.begin(), 1);
    if (vb) b.push_back(1);
    s->M = a[a.size() - 2];
    s->K = a.back();
    s->N = b.back();
    std::vector<int64_t> ba(a.begin(), a.end() - 2), bb(b.begin(), b.end() - 2);
    Node tmp;
    tmp.name = n.name;
    tmp.op = Op::MatMul;
    const auto batch = broadcastShapes(tmp, ba, bb);
    const auto sa = broadcastStrides(ba, batch), sb = broadcastStrides(bb, batch);
    const auto st = stridesOf(batch);
    const int64_t nb = count(batch);
    for (int64_t q = 0; q < nb; ++q) {
      int64_t oa = 0, ob = 0;
      for (size_t k = 0; k < batch.size(); ++k) {
        // Digit k of the batch number q in the mixed base of the batch shape. For batch [2, 3]
        // with A's batch [2, 1] and B's batch [3], q = 4 has digits 1 and 1 and picks matrix 1 of
        // A and matrix 1 of B.
        const int64_t ix = (q / st[k]) % batch[k];
        oa += ix * sa[k];
        ob += ix * sb[k];
      }
      s->items.push_back({oa * s->M * s->K, ob * s->K * s->N, q * s->M * s->N});
    }
    s->A = p(n.in[0]);
    s->B = p(n.in[1]);
    s->C = p(n.out[0]);
    s->bias = n.bias ? n.bias->f.data() : nullptr;
    s->act = n.act;
    s->alpha = n.actAlpha;
    const SValue& bv = val(n.in[1]);
    // B has to be constant because its transposed copy is made once, now; with a B computed at run
    // time the general product is used.
    if (s->M == 1 && bv.isConst()) {
      s->vec = true;
      const int64_t slabs = std::max<int64_t>(1, count(bb));
      s->btStride = s->K * s->N;
      const size_t total = size_t(slabs * s->btStride);
      if (bv.data->f.size() < total) throw Error("node '" + n.name + "': B smaller than its shape");
      const std::string layout = "bt " + std::to_string(s->K) + " " + std::to_string(s->N);
      // Transposes each slab from [K, N] to [N, K], so the K weights of one output lie side by
      // side. With K 2 and N 3, the element k = 1, j = 0 moves from offset 3 to offset 1.
      const auto bt = packs_->get<float>(bv.data, layout, [&] {
        std::vector<float> r(total);
        for (int64_t sl = 0; sl < slabs; ++sl)
          for (int64_t k = 0; k < s->K; ++k)
            for (int64_t j = 0; j < s->N; ++j)
              r[size_t(sl * s->btStride + j * s->K + k)] = bv.data->f[size_t(sl * s->btStride + k * s->N + j)];
        return r;
      });
      if (half_) s->bt.h = packs_->get<uint16_t>(bv.data, layout + " half", [&] { return toHalf(bt->data(), total); })->data();
      else s->bt.f = bt->data();
    }
    // The step has a raw pointer into the bias, so the plan holds on to its owner.
    if (n.bias) biasKeep_.push_back(n.bias);
    steps_.push_back(std::move(s));
  }

  void buildRnn(const SNode& n, bool lstm) {
    auto s = std::make_unique<RnnStep>();
    const RnnGeom& g = n.rnn;
    s->lstm = lstm;
    s->stateful = n.stateful;
    s->lbr = g.linearBeforeReset;
    s->seq = g.seq;
    s->batch = g.batch;
    s->input = g.input;
    s->hidden = g.hidden;
    s->dirs = g.dirs;
    s->layout = g.layout;
    s->gates = g.gates;
    s->until = n.until;
    s->reverse = g.direction == "reverse";
    s->x = p(n.in[0]);
    s->y = n.out.size() > 0 && n.out[0] >= 0 ? p(n.out[0]) : nullptr;
    s->yh = n.out.size() > 1 && n.out[1] >= 0 ? p(n.out[1]) : nullptr;
    s->yc = n.out.size() > 2 && n.out[2] >= 0 ? p(n.out[2]) : nullptr;
    const int64_t G = g.gates * g.hidden, H = g.hidden;
    // Handles W and R alike; they differ in the number of columns, the input size for W and the
    // hidden size for R. Single-precision weights are used where they lie, without a copy.
    for (auto [in, m, rows, cols] : {std::tuple{n.in[1], &s->W, G, g.input}, std::tuple{n.in[2], &s->R, G, H}}) {
      const DataPtr& d = val(in).data;
      const size_t total = size_t(g.dirs * rows * cols);
      if (d->f.size() < total) throw Error("node '" + n.name + "': weights smaller than the layer");
      if (half_) m->h = packs_->get<uint16_t>(d, "rnn half", [&] { return toHalf(d->f.data(), total); })->data();
      else m->f = d->f.data();
    }
    s->bx.assign(size_t(g.dirs * G), 0.f);
    s->bh.assign(size_t(g.dirs * G), 0.f);
    if (n.in.size() > 3 && n.in[3] >= 0) {
      const auto& B = val(n.in[3]).data->f;
      for (int64_t d = 0; d < g.dirs; ++d)
        for (int64_t k = 0; k < G; ++k) {
          // The bias tensor holds, per direction, G input biases and then G recurrence biases. For
          // a GRU with hidden size 2, G is 6, and direction 1 has them from offsets 12 and 18.
          const float wb = B[size_t(d * 2 * G + k)], rb = B[size_t(d * 2 * G + G + k)];
          // The recurrence bias of the GRU candidate gate is applied inside the reset product
          // when linear_before_reset is set; every other bias simply adds.
          if (!lstm && s->lbr && k >= 2 * H) {
            s->bx[size_t(d * G + k)] = wb;
            s->bh[size_t(d * G + k)] = rb;
          } else {
            s->bx[size_t(d * G + k)] = wb + rb;
          }
        }
    }
    const size_t st = size_t(g.dirs * g.batch * H);
    s->h0.assign(st, 0.f);
    s->c0.assign(st, 0.f);
    // Brings an initial state into [dirs, batch, hidden] order. For a batch-first node with 2
    // directions, direction 1 of batch 0 comes from row 1 and, with batch 3, goes to row 3. The
    // state must be constant, as its data is read here at build time.
    auto loadState = [&](int v, Buf& dst) {
      const auto& d = val(v).data->f;
      for (int64_t di = 0; di < g.dirs; ++di)
        for (int64_t b = 0; b < g.batch; ++b)
          for (int64_t k = 0; k < H; ++k)
            dst[size_t((di * g.batch + b) * H + k)] =
                d[size_t((g.layout == 0 ? (di * g.batch + b) : (b * g.dirs + di)) * H + k)];
    };
    if (n.in.size() > 5 && n.in[5] >= 0) loadState(n.in[5], s->h0);
    if (lstm && n.in.size() > 6 && n.in[6] >= 0) loadState(n.in[6], s->c0);
    // The first run must find the initial state in place without a reset, since a stateful layer
    // does not load it in runAll.
    s->h = s->h0;
    s->c = s->c0;
    s->gx.assign(size_t(G), 0.f);
    s->gh.assign(size_t(G), 0.f);
    s->tmp.assign(size_t(H), 0.f);
    steps_.push_back(std::move(s));
  }

  // The plan's own copy, which val() reads for shapes and constant data during the build and later
  // for the sizes of inputs and outputs.
  SGraph g_;
  // Keeps the packed weights available: the steps store bare pointers to them and drop the handle
  // that the cache returned.
  std::shared_ptr<PackCache> packs_;
  bool half_ = false;
  // One buffer per value; empty for views and for constants read in place. ptr_ gives the address
  // to use in all cases.
  std::vector<Buf> storage_;
  std::vector<float*> ptr_;
  std::vector<DataPtr> biasKeep_;
  std::vector<std::unique_ptr<Step>> steps_;
  size_t kinds_ = 0;  // the kinds of the steps in order, hashed: plans of one model agree
  std::vector<std::vector<int64_t>> inShapes_, outShapes_;
  int64_t runs_ = 0;
};

}  // namespace

// Makes a new plan with a state of its own at run 0. Passing the same cache again lets the next
// plan reuse the packed weights and makes the two eligible for runTogether.
std::unique_ptr<Plan> buildPlan(const SGraph& g, std::shared_ptr<PackCache> packs, WeightPrecision weights) {
  return std::make_unique<PlanImpl>(g, std::move(packs), weights);
}

}  // namespace nn::detail

namespace nn {

void runTogether(Plan& a, Plan& b) {
  // The casts give null for any other implementation of Plan, and such a pair takes the plain path
  // below, as do plans that do not match each other.
  auto* pa = dynamic_cast<detail::PlanImpl*>(&a);
  auto* pb = dynamic_cast<detail::PlanImpl*>(&b);
  if (pa != nullptr && pb != nullptr && pa->pairsWith(*pb)) {
    pa->runWith(*pb);
    return;
  }
  a.run();
  b.run();
}

}  // namespace nn
