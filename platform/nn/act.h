#pragma once
// Activation that a producing node applies to its output.

#include <cstdint>

namespace nn::detail {

enum class Act : uint8_t { None, Relu, LeakyRelu, Sigmoid, Tanh };

}  // namespace nn::detail
