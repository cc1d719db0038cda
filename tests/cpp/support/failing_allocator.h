// Test support: global allocation functions that fail exactly the n-th allocation once armed, for
// tests that check what running out of memory at every point of an operation leaves.
//
// An executable that compiles failing_allocator.cpp and replaced_new.cpp has its operator new and
// delete replaced (so also every shared library that allocates through them, ONNX Runtime
// included). Unarmed, they are plain malloc and free. Armed, they count allocations and make the
// chosen one fail: `new` throws std::bad_alloc, the nothrow forms return null.
#pragma once

#include <cstdint>

namespace selvarin::failing_allocator {

// Counts allocations from now on and fails the `fail_at`-th (1-based; none for 0).
void arm(std::uint64_t fail_at) noexcept;
void disarm() noexcept;
// Allocations since the last arm().
std::uint64_t seen() noexcept;
// Whether the chosen allocation came (and failed) since the last arm().
bool fired() noexcept;
// Allocations made (directly, or through the C++ runtime) by code of a loaded library whose path
// contains `fragment` are neither counted nor failed from the next arm() on. For libraries whose
// own state does not survive a failed allocation, where a failure would test them, not us.
void spare_library(const char* fragment);

}  // namespace selvarin::failing_allocator
