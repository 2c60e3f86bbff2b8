/*
 * Replaces the global operator new and delete so that allocations can be counted per thread. Each
 * form of new goes through one of three helpers, which add to a thread-local count while counting
 * is switched on and then take memory from the C heap. An AllocationCounter holds no data of its
 * own: it only switches and reads that thread state, so use one at a time per thread and read it
 * on the thread that created it.
 */
#include "platform/os/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
// Plain thread-locals of the program itself (static TLS): reading them never allocates.
thread_local bool tCounting = false;
thread_local std::size_t tCount = 0;

// A size of 0 becomes 1 because malloc(0) may return null, which would look like a failure.
void* allocate(std::size_t size) {
  if (tCounting) ++tCount;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

// The size is rounded up to a multiple of the alignment for aligned_alloc: 100 bytes at 64 become
// 128.
void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  if (tCounting) ++tCount;
  const std::size_t a = static_cast<std::size_t>(alignment);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

void* allocateNoThrow(std::size_t size) noexcept {
  if (tCounting) ++tCount;
  return std::malloc(size ? size : 1);
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
// Memory from malloc and aligned_alloc alike is released with free, so each delete form can ignore
// size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace sorvex::test {

AllocationCounter::AllocationCounter() {
  tCount = 0;
  tCounting = true;
}
AllocationCounter::~AllocationCounter() { tCounting = false; }
std::size_t AllocationCounter::count() const { return tCount; }

}  // namespace sorvex::test
