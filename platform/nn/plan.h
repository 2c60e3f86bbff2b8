#pragma once
// Execution plan construction from the streaming form.

#include <memory>

#include "platform/nn/stream.h"

namespace nn::detail {

std::unique_ptr<Plan> buildPlan(const SGraph& g);

}  // namespace nn::detail
