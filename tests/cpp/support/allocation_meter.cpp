// The allocation meter of allocation_meter.h, behind the replaced operator new of replaced_new.h.
#include "support/allocation_meter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "support/replaced_new.h"

namespace {

// The blocks a meter counted and that are still live: an open-addressing table, made with malloc
// before counting starts, so that following a block never allocates.
struct LiveBlock {
  void* p;
  std::size_t size;
};
constexpr std::size_t kLiveSlots = std::size_t{1} << 16;  // a power of two
constexpr std::size_t kMask = kLiveSlots - 1;

// Plain values: a thread's first use allocates nothing, so operator new may touch them.
thread_local bool t_metering = false;
thread_local std::uint64_t t_bytes = 0;
thread_local std::uint64_t t_calls = 0;
thread_local LiveBlock* t_live = nullptr;
thread_local std::size_t t_live_count = 0;
thread_local std::uint64_t t_live_bytes = 0;
thread_local bool t_live_lost = false;  // a block was not followed: the live counts mean nothing

std::size_t home(const void* p) noexcept {
  auto h = reinterpret_cast<std::uintptr_t>(p);
  h ^= h >> 17;
  h *= 0x9e3779b97f4a7c15ull;
  return static_cast<std::size_t>(h >> 20) & kMask;
}

void follow(void* p, std::size_t size) noexcept {
  if (t_live_lost || p == nullptr) return;
  if (t_live_count + 1 > kLiveSlots / 2) {
    t_live_lost = true;
    return;
  }
  std::size_t i = home(p);
  while (t_live[i].p != nullptr) i = (i + 1) & kMask;
  t_live[i] = {p, size};
  ++t_live_count;
  t_live_bytes += size;
}

// Removes `p` if the meter follows it; linear probing closes the gap by moving later entries back.
void unfollow(void* p) noexcept {
  if (t_live_lost || p == nullptr) return;
  std::size_t i = home(p);
  while (t_live[i].p != p) {
    if (t_live[i].p == nullptr) return;  // not counted by this meter
    i = (i + 1) & kMask;
  }
  t_live_bytes -= t_live[i].size;
  --t_live_count;
  for (std::size_t j = (i + 1) & kMask; t_live[j].p != nullptr; j = (j + 1) & kMask) {
    const std::size_t k = home(t_live[j].p);
    // The entry at j stays when its home lies cyclically in (i, j].
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    t_live[i] = t_live[j];
    i = j;
  }
  t_live[i] = {nullptr, 0};
}

}  // namespace

namespace selvarin::testing {

AllocationMeter::AllocationMeter() {
  if (t_metering) throw std::logic_error("AllocationMeter: meters do not nest");
  t_live = static_cast<LiveBlock*>(std::calloc(kLiveSlots, sizeof(LiveBlock)));
  if (t_live == nullptr) throw std::bad_alloc();
  t_live_count = 0;
  t_live_bytes = 0;
  t_live_lost = false;
  t_bytes = 0;
  t_calls = 0;
  t_metering = true;
}

AllocationMeter::~AllocationMeter() {
  t_metering = false;
  std::free(t_live);
  t_live = nullptr;
}

std::uint64_t AllocationMeter::bytes() const { return t_bytes; }
std::uint64_t AllocationMeter::calls() const { return t_calls; }

std::uint64_t AllocationMeter::live_bytes() const {
  if (t_live_lost) throw std::logic_error("AllocationMeter: too many live blocks to follow");
  return t_live_bytes;
}

std::uint64_t AllocationMeter::live_blocks() const {
  if (t_live_lost) throw std::logic_error("AllocationMeter: too many live blocks to follow");
  return t_live_count;
}

void* test_allocate(std::size_t size, std::size_t align) noexcept {
  void* p = plain_allocate(size, align);
  if (t_metering) {
    t_bytes += size;
    ++t_calls;
    follow(p, size);
  }
  return p;
}

void test_release(void* p) noexcept {
  if (t_metering) unfollow(p);
}

}  // namespace selvarin::testing
