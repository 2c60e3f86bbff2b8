// Operator names and their kinds.

#include "platform/nn/op_kind.h"

namespace nn::detail {

// Maps operator kinds to their ONNX names and back, with one switch as the only table. parseOp
// searches by asking opName for each kind in turn, so the two directions cannot disagree. A new
// operator needs its enumerator placed before If, which ends the search, and a case here. The
// switch has no default, so that the compiler can point out a missing case.
const char* opName(Op op) {
  switch (op) {
    case Op::Relu: return "Relu";
    case Op::LeakyRelu: return "LeakyRelu";
    case Op::Sigmoid: return "Sigmoid";
    case Op::Tanh: return "Tanh";
    case Op::Softplus: return "Softplus";
    case Op::Sqrt: return "Sqrt";
    case Op::Neg: return "Neg";
    case Op::Abs: return "Abs";
    case Op::Exp: return "Exp";
    case Op::Log: return "Log";
    case Op::Reciprocal: return "Reciprocal";
    case Op::Floor: return "Floor";
    case Op::Ceil: return "Ceil";
    case Op::Not: return "Not";
    case Op::Clip: return "Clip";
    case Op::Cast: return "Cast";
    case Op::Identity: return "Identity";
    case Op::Dropout: return "Dropout";
    case Op::Add: return "Add";
    case Op::Sub: return "Sub";
    case Op::Mul: return "Mul";
    case Op::Div: return "Div";
    case Op::Pow: return "Pow";
    case Op::Max: return "Max";
    case Op::Min: return "Min";
    case Op::Sum: return "Sum";
    case Op::Mod: return "Mod";
    case Op::Equal: return "Equal";
    case Op::Less: return "Less";
    case Op::Greater: return "Greater";
    case Op::LessOrEqual: return "LessOrEqual";
    case Op::GreaterOrEqual: return "GreaterOrEqual";
    case Op::And: return "And";
    case Op::Or: return "Or";
    case Op::Xor: return "Xor";
    case Op::Where: return "Where";
    case Op::Shape: return "Shape";
    case Op::Size: return "Size";
    case Op::Reshape: return "Reshape";
    case Op::Flatten: return "Flatten";
    case Op::Squeeze: return "Squeeze";
    case Op::Unsqueeze: return "Unsqueeze";
    case Op::Transpose: return "Transpose";
    case Op::Concat: return "Concat";
    case Op::Split: return "Split";
    case Op::Slice: return "Slice";
    case Op::Gather: return "Gather";
    case Op::Expand: return "Expand";
    case Op::ConstantOfShape: return "ConstantOfShape";
    case Op::Range: return "Range";
    case Op::Pad: return "Pad";
    case Op::ReduceMean: return "ReduceMean";
    case Op::ReduceMax: return "ReduceMax";
    case Op::ReduceSum: return "ReduceSum";
    case Op::ReduceMin: return "ReduceMin";
    case Op::ReduceProd: return "ReduceProd";
    case Op::MatMul: return "MatMul";
    case Op::Gemm: return "Gemm";
    case Op::Conv: return "Conv";
    case Op::ConvTranspose: return "ConvTranspose";
    case Op::BatchNormalization: return "BatchNormalization";
    case Op::GRU: return "GRU";
    case Op::LSTM: return "LSTM";
    case Op::If: return "If";
  }
  // Reached only by a value without a case. In parseOp such a kind would answer to "?" and its
  // real name would be refused at import.
  return "?";
}

// The comparison is exact and case-sensitive: "Relu" is found, "relu" is not. A linear scan is
// enough, since names are parsed at import and later code works with the Op value.
std::optional<Op> parseOp(std::string_view name) {
  // The enumerators are dense from 0 up to the last one; opName covers each.
  for (int k = 0; k <= int(Op::If); ++k)
    if (name == opName(Op(k))) return Op(k);
  // Leaves the error to the caller, which knows the node's label and can name it.
  return std::nullopt;
}

}  // namespace nn::detail
