/*
 * Replaces the binary's global operator new and delete with malloc and free, and counts calls to
 * the operator new forms below on a thread whose flag is set. Constructing a counter zeroes its
 * thread's count and sets the flag; destroying it clears the flag, so allocations of other threads
 * stay out of the count.
 */
#include "plugin/tests/shell_alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
// Plain thread-locals of the executable itself (static TLS): reading them never allocates.
thread_local bool tCounting = false;
thread_local std::size_t tCount = 0;

void* allocate(std::size_t size) {
  if (tCounting) ++tCount;
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (tCounting) ++tCount;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (tCounting) ++tCount;
  return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace sorvex::test {

AllocationCounter::AllocationCounter() {
  tCount = 0;
  tCounting = true;
}
AllocationCounter::~AllocationCounter() { tCounting = false; }
std::size_t AllocationCounter::count() const { return tCount; }

}  // namespace sorvex::test
