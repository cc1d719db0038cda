// Test support: the heap bytes a piece of code asks for, counted on the calling thread.
//
// An executable that compiles allocation_meter.cpp and replaced_new.cpp has its operator new /
// delete replaced: plain malloc and free, and while an `AllocationMeter` is alive on a thread, every
// operator new on that thread adds its size to the meter. Tests use it to show that the cost of a step does not grow with
// something it should not depend on (the same bytes for 100 and for 20,000 options), which holds on
// any machine, unlike a timing.
//
// The meter also knows which of the blocks it counted are still live: a block counted by it and
// released on the same thread while it runs leaves the live count. So a structure built and changed
// entirely under one meter can be compared with what it believes it holds.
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

  // Bytes and blocks counted by this meter and not released since. Throws std::logic_error when
  // more blocks were live at once than the meter can follow.
  std::uint64_t live_bytes() const;
  std::uint64_t live_blocks() const;
};

}  // namespace selvarin::testing
