// The replaced allocation functions of replaced_new.h.
#include "replaced_new.h"

#include <cstdlib>
#include <new>

namespace selvarin::testing {

// A zero size is raised to 1 because malloc(0) may return null, which the callers would treat as a
// failure. The unaligned forms pass align 0, which goes to malloc like any alignment up to
// max_align_t; larger alignments use posix_memalign, whose error code becomes null here.
void* plain_allocate(std::size_t size, std::size_t align) noexcept {
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}

}  // namespace selvarin::testing

namespace {

using selvarin::testing::test_allocate;

// Used by the throwing forms: null becomes std::bad_alloc directly, and no new_handler is called
// first.
void* allocate_or_throw(std::size_t size, std::size_t align) {
  void* p = test_allocate(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
// The nothrow forms hand null straight back to the caller.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return test_allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return test_allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return test_allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return test_allocate(n, static_cast<std::size_t>(a));
}

namespace {

// The hook runs before free, so a meter drops the address from its table before a later allocation
// can receive the same block.
void release(void* p) noexcept {
  selvarin::testing::test_release(p);
  std::free(p);
}

}  // namespace

// Every form ignores the size and alignment it is given, because free releases blocks from both
// malloc and posix_memalign.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
