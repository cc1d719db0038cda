// Test support: the heap bytes a piece of code asks for, counted on the calling thread.
//
// An executable that compiles allocation_meter.cpp and replaced_new.cpp has its operator new /
// delete replaced: plain malloc and free, and while an `AllocationMeter` is alive on a thread, every
// operator new on that thread adds its size to the meter. Tests use it to show that the cost of a step does not grow with
// something it should not depend on (the same bytes for 100 and for 20,000 options), which holds on
// any machine, unlike a timing.
#pragma once

#include <cstdint>

namespace selvarin::testing {

class AllocationMeter {
 public:
  // Starts counting this thread's allocations; meters do not nest.
  AllocationMeter();
  ~AllocationMeter();
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;

  // Bytes and calls of operator new on this thread since the meter started.
  std::uint64_t bytes() const;
  std::uint64_t calls() const;
};

}  // namespace selvarin::testing
