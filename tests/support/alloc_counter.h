#pragma once
// Counts operator new calls, for tests and benchmarks that hold a path to no
// allocation: by the calling thread, by every thread, and by a thread named
// by its kernel id (to read another thread's count, a driver worker's say).
// Also keeps the calling thread's largest request, for tests that a huge
// number from a file sizes nothing, on any machine.
//
// This header defines the replaced global operator new and delete, which a
// program may hold only once: include it in exactly one source file of each
// executable. Every form is replaced, so all memory comes from malloc and
// goes back to free, whichever form a library calls.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/thread_id.h"

namespace bxtest {

namespace alloc_detail {

inline thread_local long t_calls = 0;
inline thread_local std::size_t t_largest = 0;
inline std::atomic<long long> g_calls{0};

// A fixed table that a thread claims a slot of at its first allocation, so
// counting allocates nothing itself; threads past the table share the last.
struct Slot {
  std::atomic<uint32_t> tid{0};
  std::atomic<uint64_t> calls{0};
};
inline constexpr int kSlots = 1024;
inline Slot slots[kSlots];
inline Slot overflow;
inline std::atomic<int> used{0};
inline thread_local Slot* t_slot = nullptr;

inline void count(std::size_t n) noexcept {
  ++t_calls;
  t_largest = std::max(t_largest, n);
  g_calls.fetch_add(1, std::memory_order_relaxed);
  Slot* slot = t_slot;
  if (slot == nullptr) {
    const int i = used.fetch_add(1, std::memory_order_relaxed);
    slot = i < kSlots ? &slots[i] : &overflow;
    slot->tid.store(bx::platform::current_thread_id(), std::memory_order_relaxed);
    t_slot = slot;
  }
  slot->calls.fetch_add(1, std::memory_order_relaxed);
}

inline void* allocate(std::size_t n) {
  count(n);
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}

inline void* allocateAligned(std::size_t n, std::align_val_t a) {
  count(n);
  const auto align = static_cast<std::size_t>(a);
  const std::size_t size = ((n != 0 ? n : 1) + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, size)) return p;
  throw std::bad_alloc();
}

}  // namespace alloc_detail

// Calls made by the calling thread.
inline long threadAllocations() noexcept { return alloc_detail::t_calls; }

// The largest single request of the calling thread since the last reset, in
// bytes.
inline std::size_t threadLargestAllocation() noexcept { return alloc_detail::t_largest; }
inline void resetThreadLargestAllocation() noexcept { alloc_detail::t_largest = 0; }

// Calls made by every thread of the process.
inline long long processAllocations() noexcept {
  return alloc_detail::g_calls.load(std::memory_order_relaxed);
}

// Calls made by the thread with this kernel id (bx::platform::current_thread_id).
inline uint64_t allocationsOfThread(uint32_t tid) noexcept {
  uint64_t n = 0;
  const int end = std::min(alloc_detail::used.load(), alloc_detail::kSlots);
  for (int i = 0; i < end; ++i)
    if (alloc_detail::slots[i].tid.load(std::memory_order_relaxed) == tid)
      n += alloc_detail::slots[i].calls.load(std::memory_order_relaxed);
  return n;
}

}  // namespace bxtest

// The compiler cannot tell that these malloc and free pairs belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return bxtest::alloc_detail::allocate(n); }
void* operator new[](std::size_t n) { return bxtest::alloc_detail::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  bxtest::alloc_detail::count(n);
  return std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  bxtest::alloc_detail::count(n);
  return std::malloc(n != 0 ? n : 1);
}
void* operator new(std::size_t n, std::align_val_t a) { return bxtest::alloc_detail::allocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) {
  return bxtest::alloc_detail::allocateAligned(n, a);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return bxtest::alloc_detail::allocateAligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return bxtest::alloc_detail::allocateAligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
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
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
