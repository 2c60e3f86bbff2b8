#pragma once
// Operator kinds of the inference engine, parsed once from the ONNX operator names at import.
//
// `Op` is the closed set of ONNX operators the engine accepts; every pass (inference and
// folding, streaming conversion) switches on it without a default, so that a kind added here
// is named by -Wswitch in each pass that lacks it. `SOp` is the closed set of node kinds of the
// streaming form, with the functions of its elementwise and reduction nodes; the plan switches
// on those the same way. An operator name outside `Op` is refused at import. Plain data; no
// state, usable from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nn::detail {

enum class Op : uint8_t {
  // Elementwise, one operand.
  Relu, LeakyRelu, Sigmoid, Tanh, Softplus, Sqrt, Neg, Abs, Exp, Log, Reciprocal, Floor, Ceil,
  Not, Clip, Cast, Identity, Dropout,
  // Elementwise, two or more operands.
  Add, Sub, Mul, Div, Pow, Max, Min, Sum, Mod,
  Equal, Less, Greater, LessOrEqual, GreaterOrEqual, And, Or, Xor, Where,
  // Shapes and data movement.
  Shape, Size, Reshape, Flatten, Squeeze, Unsqueeze, Transpose, Concat, Split, Slice, Gather,
  Expand, ConstantOfShape, Range, Pad,
  // Reductions.
  ReduceMean, ReduceMax, ReduceSum, ReduceMin, ReduceProd,
  // Products, convolutions, normalisation, recurrent layers, control.
  MatMul, Gemm, Conv, ConvTranspose, BatchNormalization, GRU, LSTM, If,
};

// The ONNX name of an operator kind.
const char* opName(Op op);
// The kind of an ONNX operator name; empty when the engine does not know it.
std::optional<Op> parseOp(std::string_view name);

// Node kinds of the streaming form.
enum class SOp : uint8_t {
  View, Unary, Binary, Transpose, Slice, Concat, Split, Gather, Expand, Pad, Conv, ConvTranspose,
  MatMul, Affine, Reduce, Gate, Delay, GRU, LSTM,
};
enum class UnaryFn : uint8_t {
  Relu, LeakyRelu, Sigmoid, Tanh, Softplus, Sqrt, Neg, Abs, Exp, Log, Reciprocal, Floor, Ceil, Clip,
};
enum class BinaryFn : uint8_t { Add, Sub, Mul, Div, Pow, Max, Min };
enum class ReduceFn : uint8_t { Sum, Mean, Max, Min };

}  // namespace nn::detail
