// Counting heap allocations in a test executable (for the no-allocation checks).
//
// Replacement operators new/delete must be defined once per program and not inline, so one
// source file of the executable expands SORAVEL_TEST_DEFINE_ALLOCATION_COUNTER() at namespace
// scope; any file may then use AllocationCounter.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace soravel::test {

inline std::atomic<bool> g_count_allocations{false};
inline std::atomic<long> g_allocations{0};

inline void note_allocation() {
  if (g_count_allocations.load(std::memory_order_relaxed)) ++g_allocations;
}

// Counts the allocations made between construction and count().
class AllocationCounter {
 public:
  AllocationCounter() {
    g_allocations = 0;
    g_count_allocations = true;
  }
  ~AllocationCounter() { g_count_allocations = false; }
  long count() {
    g_count_allocations = false;
    return g_allocations.load();
  }
};

}  // namespace soravel::test

// The pair is malloc/free on both sides; GCC cannot see that.
#define SORAVEL_TEST_DEFINE_ALLOCATION_COUNTER()                                          \
  _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")                            \
  void* operator new(std::size_t size) {                                                  \
    if (soravel::test::g_count_allocations.load(std::memory_order_relaxed)) {             \
      ++soravel::test::g_allocations;                                                     \
    }                                                                                     \
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;                            \
    throw std::bad_alloc();                                                               \
  }                                                                                       \
  void operator delete(void* p) noexcept { std::free(p); }                                \
  void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// Eigen allocates through malloc, and so do the library's operators new: an executable that must
// see every allocation replaces the C entry points instead, once, at namespace scope.
#define SORAVEL_TEST_DEFINE_C_ALLOCATION_COUNTER()                                        \
  extern "C" void* __libc_malloc(std::size_t size);                                       \
  extern "C" void* __libc_calloc(std::size_t count, std::size_t size);                    \
  extern "C" void* __libc_realloc(void* p, std::size_t size);                             \
  extern "C" void* malloc(std::size_t size) {                                             \
    soravel::test::note_allocation();                                                     \
    return __libc_malloc(size);                                                           \
  }                                                                                       \
  extern "C" void* calloc(std::size_t count, std::size_t size) {                          \
    soravel::test::note_allocation();                                                     \
    return __libc_calloc(count, size);                                                    \
  }                                                                                       \
  extern "C" void* realloc(void* p, std::size_t size) {                                   \
    soravel::test::note_allocation();                                                     \
    return __libc_realloc(p, size);                                                       \
  }
