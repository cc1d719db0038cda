// Test support: global allocation functions that fail exactly the n-th allocation once armed.
//
// An executable that links failing_allocator.cpp and replaced_new.cpp has its operator new / delete
// replaced (so also every shared library that allocates through them, ONNX Runtime included). Unarmed, they are plain
// malloc and free. Armed, they count allocations and make the chosen one fail: `new` throws
// std::bad_alloc, the nothrow forms return null.
#pragma once

#include <cstdint>

namespace selvarin::testing {

// Starts counting; allocation number `fail_at` (1-based) fails, none when it is 0.
void arm_allocation_failure(std::uint64_t fail_at) noexcept;
// Allocations made (directly, or through the C++ runtime) by code of a loaded library whose path
// contains `fragment` are neither counted nor failed from the next arming on. For libraries whose
// own state does not survive a failed allocation, where a failure would test them, not us.
void spare_library(const char* fragment);
// Stops counting and failing.
void disarm_allocation_failure() noexcept;
// Allocations seen since the last arming.
std::uint64_t allocations_seen() noexcept;
// Whether the chosen allocation came (and failed) since the last arming.
bool allocation_failure_fired() noexcept;

}  // namespace selvarin::testing
