#pragma once
// Streaming inference engine for ONNX models.
//
// A Model is parsed from ONNX bytes, given input facts with one symbolic streaming axis,
// analysed and simplified, converted to a streaming form that consumes one frame along the
// streaming axis per run, optionally extended with a few nodes, optimised, and turned into a
// Plan: an execution plan with every buffer allocated once and a run state that persists from
// one run to the next. Plan::run allocates nothing.
//
// Every failure (malformed model, unsupported operator or attribute, shape mismatch, a step
// called out of order) throws nn::Error with a text that names the node and the operator
// where one is involved.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace nn {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class DataType : uint8_t { Float32, Int64, Int32, Bool };

const char* toString(DataType type);

// One dimension of an input fact: a fixed size or the streaming symbol.
class Dim {
 public:
  static Dim fixed(int64_t size) { return Dim(size, false); }
  static Dim streaming() { return Dim(0, true); }
  bool isStreaming() const { return streaming_; }
  int64_t size() const { return size_; }

 private:
  Dim(int64_t size, bool streaming) : size_(size), streaming_(streaming) {}
  int64_t size_;
  bool streaming_;
};

// Element type and shape of one model input, e.g. f32 [1, 1, S, 32].
struct InputFact {
  DataType type = DataType::Float32;
  std::vector<Dim> shape;
  std::string toString() const;  // "1,1,S,32,F32"
};

// Owning dense row-major tensor.
class Tensor {
 public:
  Tensor() = default;
  Tensor(DataType type, std::vector<int64_t> shape);
  static Tensor f32(std::vector<int64_t> shape, std::vector<float> values);

  DataType type() const { return type_; }
  const std::vector<int64_t>& shape() const { return shape_; }
  size_t size() const;  // element count
  float* f32();         // throws Error unless the type is Float32
  const float* f32() const;
  void* data() { return bytes_.data(); }
  const void* data() const { return bytes_.data(); }

 private:
  DataType type_ = DataType::Float32;
  std::vector<int64_t> shape_;
  std::vector<uint8_t> bytes_;
};

// Read-only view of a plan's output buffer for the current run.
struct TensorView {
  DataType type = DataType::Float32;
  std::span<const int64_t> shape;
  const void* data = nullptr;
  size_t size = 0;  // element count
  // The values as 32-bit floats; throws Error when the type is not Float32.
  std::span<const float> f32() const;
};

enum class Reduce : uint8_t { Max, Sum };

// Precision of the weights a plan's matrix products and convolutions read: single, or IEEE half
// precision (widened in the kernels, sums in single precision), half the memory traffic.
enum class WeightPrecision : uint8_t { Single, Half };

class Plan;

class Model {
 public:
  // Parses ONNX bytes. Throws Error on a truncated or corrupted model.
  static Model load(std::span<const uint8_t> onnx);

  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;
  ~Model();

  size_t inputCount() const;
  size_t outputCount() const;

  // Typed form. Fixes input i's element type and shape (one dimension may be streaming).
  void setInputFact(size_t index, InputFact fact);
  void setInputNames(const std::vector<std::string>& names);
  void setOutputNames(const std::vector<std::string>& names);
  // Infers every shape and type; folds constant sub-graphs (Shape/Gather/Concat/Reshape
  // chains included).
  void analyse();
  // Removes identities and nodes that no output needs, and folds what became constant.
  void simplify();
  // Converts to the streaming form: one frame along the streaming axis per run. Causal
  // convolutions keep their past frames, padding and slicing along the streaming axis become
  // delay, recurrent layers keep their hidden state.
  void toStreaming(int pulse = 1);

  // Edits of the streaming form. Each new node's single output carries the node's name.
  // Reduction over `axis`, keeping it with length 1.
  void addReduce(const std::string& name, Reduce kind, const std::string& input, int axis);
  void addConstant(const std::string& name, Tensor value);
  void addMul(const std::string& name, const std::string& a, const std::string& b);
  // The outputs that remain, by name, in this order.
  void selectOutputs(const std::vector<std::string>& names);
  std::vector<std::string> outputNames() const;

  // Folds batch normalisation into convolutions, drops identities, fuses what is worth it.
  void optimise();

  // Frames by which output i lags the input stream: run n yields full-sequence frame n - delay.
  int64_t outputDelay(size_t index) const;
  // Per-run shape of output i (the streaming axis has the pulse length).
  std::vector<int64_t> outputShape(size_t index) const;

  // Builds the execution plan and a fresh run state. Every plan of a model reads the model's
  // one copy of its weights (the plans keep it alive); plans may be built from several threads
  // at once.
  std::unique_ptr<Plan> plan(WeightPrecision weights = WeightPrecision::Single) const;

 private:
  struct Impl;
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An execution plan with its persistent run state; one per user, never shared.
class Plan {
 public:
  virtual ~Plan() = default;

  virtual size_t inputCount() const = 0;
  virtual std::span<const int64_t> inputShape(size_t index) const = 0;
  // Buffer that input i is read from by the next run (per-run shape, row-major).
  virtual std::span<float> input(size_t index) = 0;

  // Consumes one frame from the inputs and advances the run state. Allocates nothing.
  virtual void run() = 0;

  virtual size_t outputCount() const = 0;
  virtual TensorView output(size_t index) const = 0;

  // Back to the start of a stream: every carried state cleared.
  virtual void reset() = 0;

  // Multiply-accumulate operations of one run (matrix products, convolutions, recurrent
  // layers); 0 when unknown.
  virtual uint64_t macsPerRun() const { return 0; }
};

// a.run() and b.run(), with the same results to the bit. For two plans of one model (two
// streams of one network) their steps run side by side, so that each weight of the one-row
// products and recurrent layers is read once for both; other pairs run one after the other.
// Allocates nothing; a and b must be distinct.
void runTogether(Plan& a, Plan& b);

}  // namespace nn
