#pragma once
// Counts the heap allocations that the current thread makes while a counter is alive. For tests
// and benchmarks only: linking it replaces the global operator new and delete of the program
// (every form, aligned and nothrow included), and a module loaded with dlopen binds to them when
// the program exports its symbols.

#include <cstddef>

namespace sorvex::test {

class AllocationCounter {
 public:
  AllocationCounter();   // starts counting this thread's allocations from 0
  ~AllocationCounter();  // stops counting
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  std::size_t count() const;
};

}  // namespace sorvex::test
