// The allocation meter of allocation_meter.h, behind the replaced operator new of replaced_new.h.
#include "support/allocation_meter.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "support/replaced_new.h"

namespace {

// Plain values: a thread's first use allocates nothing, so operator new may touch them.
thread_local bool t_metering = false;
thread_local std::uint64_t t_bytes = 0;
thread_local std::uint64_t t_calls = 0;

}  // namespace

namespace selvarin::testing {

AllocationMeter::AllocationMeter() {
  if (t_metering) throw std::logic_error("AllocationMeter: meters do not nest");
  t_bytes = 0;
  t_calls = 0;
  t_metering = true;
}

AllocationMeter::~AllocationMeter() { t_metering = false; }

std::uint64_t AllocationMeter::bytes() const { return t_bytes; }
std::uint64_t AllocationMeter::calls() const { return t_calls; }

void* test_allocate(std::size_t size, std::size_t align) noexcept {
  if (t_metering) {
    t_bytes += size;
    ++t_calls;
  }
  return plain_allocate(size, align);
}

}  // namespace selvarin::testing
