#pragma once
// Execution plan construction from the streaming form.
//
// The plans built from one model share its constants (they read the model's data in place) and
// a PackCache of the repacked and half-precision forms of its weights, so that every plan of a
// model reads one copy. Each plan owns only its run state and value buffers.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/nn/stream.h"

namespace nn::detail {

// Packed forms of constants, each made once and shared by every plan of a model; kept alive by
// the model and by each plan. Thread-safe.
class PackCache {
 public:
  template <class T, class Make>
  std::shared_ptr<const std::vector<T>> get(const DataPtr& source, const std::string& kind, Make make) {
    std::lock_guard<std::mutex> lock(m_);
    for (const Entry& e : entries_)
      if (e.source == source && e.kind == kind) return std::static_pointer_cast<const std::vector<T>>(e.packed);
    auto packed = std::make_shared<const std::vector<T>>(make());
    entries_.push_back({source, kind, packed});
    return packed;
  }

 private:
  struct Entry {
    DataPtr source;  // kept, so that its address stays unique
    std::string kind;
    std::shared_ptr<const void> packed;
  };
  std::mutex m_;
  std::vector<Entry> entries_;
};

std::unique_ptr<Plan> buildPlan(const SGraph& g, std::shared_ptr<PackCache> packs, WeightPrecision weights);

}  // namespace nn::detail
