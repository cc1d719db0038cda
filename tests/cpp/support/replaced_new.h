// Test support: the global operator new / delete of a test executable, replaced once for every
// allocator a test needs.
//
// An executable compiles replaced_new.cpp and exactly one file that defines `test_allocate` and
// `test_release` (the failing allocator of the engine tests, the allocation meter). Every form of
// operator new asks `test_allocate` (the throwing forms throw std::bad_alloc when it returns null);
// every form of operator delete tells `test_release`, then frees. Shared libraries that allocate through operator new (ONNX Runtime
// included) go through it too.
#pragma once

#include <cstddef>

namespace selvarin::testing {

// The allocation behind every operator new: memory from `plain_allocate`, or null to fail it.
void* test_allocate(std::size_t size, std::size_t align) noexcept;

// Told of every block operator delete is about to free (null included).
void test_release(void* p) noexcept;

// malloc, or posix_memalign for an alignment above malloc's; a size of 0 counts as 1.
void* plain_allocate(std::size_t size, std::size_t align) noexcept;

}  // namespace selvarin::testing
