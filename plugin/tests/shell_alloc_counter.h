#pragma once
// Counts heap allocations made by the current thread while a counter is alive: the test binary
// replaces the global operator new.

#include <cstddef>

namespace sorvex::test {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  std::size_t count() const;
};

}  // namespace sorvex::test
