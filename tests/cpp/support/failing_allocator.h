// Global allocation functions that can be told to fail exactly the n-th allocation after they are
// armed, for tests that check what running out of memory at every point of an operation leaves.
//
// Include this header in exactly one file of a test executable: it replaces the program's
// operator new and delete (every library of the process, the ONNX runtime included, then
// allocates through them).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace selvarin::failing_allocator {

inline std::atomic<bool> g_armed{false};
inline std::atomic<std::uint64_t> g_seen{0};     // allocations since arming
inline std::atomic<std::uint64_t> g_fail_at{0};  // 1-based allocation to fail; 0: none
inline std::atomic<bool> g_fired{false};

// Counts allocations from now on and fails the `fail_at`-th (none for 0).
inline void arm(std::uint64_t fail_at) {
  g_seen.store(0);
  g_fail_at.store(fail_at);
  g_fired.store(false);
  g_armed.store(true);
}
inline void disarm() { g_armed.store(false); }
// Allocations since the last arm().
inline std::uint64_t seen() { return g_seen.load(); }
// Whether the chosen allocation came (and failed) since the last arm().
inline bool fired() { return g_fired.load(); }

inline bool inject_failure() noexcept {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  const std::uint64_t n = g_seen.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != g_fail_at.load(std::memory_order_relaxed)) return false;
  g_fired.store(true, std::memory_order_relaxed);
  return true;
}

inline void* allocate(std::size_t size, std::size_t align) noexcept {
  if (inject_failure()) return nullptr;
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}

inline void* allocate_or_throw(std::size_t size, std::size_t align) {
  void* p = allocate(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace selvarin::failing_allocator

void* operator new(std::size_t n) { return selvarin::failing_allocator::allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return selvarin::failing_allocator::allocate_or_throw(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return selvarin::failing_allocator::allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return selvarin::failing_allocator::allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return selvarin::failing_allocator::allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return selvarin::failing_allocator::allocate(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return selvarin::failing_allocator::allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return selvarin::failing_allocator::allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
