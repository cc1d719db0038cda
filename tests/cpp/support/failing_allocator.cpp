// The failing allocator of failing_allocator.h, behind the replaced operator new of replaced_new.h.
#include "support/failing_allocator.h"

#include <execinfo.h>
#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support/replaced_new.h"

namespace {

// Shared by every thread and read with relaxed order: each is a lone flag or counter, so no other
// memory depends on the order in which they are seen.
std::atomic<bool> g_armed{false};
std::atomic<std::uint64_t> g_seen{0};     // allocations since arming
std::atomic<std::uint64_t> g_fail_at{0};  // 1-based allocation to fail; 0: none
std::atomic<bool> g_fired{false};

// Address ranges of the spared libraries' code, found at arming time.
struct Range {
  std::uintptr_t begin = 0, end = 0;
};
// Executable segments found beyond this count are skipped, so allocations from their code are
// counted and can fail.
constexpr std::size_t kMaxRanges = 16;
const char* g_spared = nullptr;
Range g_ranges[kMaxRanges];
std::atomic<std::size_t> g_range_count{0};

// Called by dl_iterate_phdr for each loaded object; returning 0 keeps the walk going. The path
// only has to contain the fragment, and each executable PT_LOAD segment is stored shifted by the
// object's load address.
int collect_ranges(dl_phdr_info* info, std::size_t, void*) {
  if (g_spared == nullptr || info->dlpi_name == nullptr || std::strstr(info->dlpi_name, g_spared) == nullptr) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const std::size_t n = g_range_count.load(std::memory_order_relaxed);
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0 || n == kMaxRanges) continue;
    g_ranges[n] = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
    g_range_count.store(n + 1, std::memory_order_relaxed);
  }
  return 0;
}

// Whether a spared library is among the innermost frames of this allocation's call stack.
bool from_spared_library() noexcept {
  const std::size_t n = g_range_count.load(std::memory_order_relaxed);
  if (n == 0) return false;
  // Only the 12 innermost frames are searched, and the allocator's own frames are among them, so a
  // spared library that calls from deeper in the stack is not recognised.
  void* frames[12];
  const int depth = backtrace(frames, 12);
  for (int f = 0; f < depth; ++f) {
    const auto pc = reinterpret_cast<std::uintptr_t>(frames[f]);
    for (std::size_t r = 0; r < n; ++r) {
      if (pc >= g_ranges[r].begin && pc < g_ranges[r].end) return true;
    }
  }
  return false;
}

// The spared check comes before the count, so spared allocations do not move g_seen. The count is
// 1-based and must equal g_fail_at exactly: with g_fail_at 3, the third counted allocation fails
// and later ones succeed.
bool inject_failure() noexcept {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  if (from_spared_library()) return false;
  const std::uint64_t n = g_seen.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != g_fail_at.load(std::memory_order_relaxed)) return false;
  g_fired.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace

namespace selvarin::failing_allocator {

void spare_library(const char* fragment) { g_spared = fragment; }

// Ranges are collected again on each arm, so libraries loaded since the last one are covered;
// g_armed is set last, after the counters are reset.
void arm(std::uint64_t fail_at) noexcept {
  g_range_count.store(0);
  dl_iterate_phdr(collect_ranges, nullptr);
  g_seen.store(0);
  g_fail_at.store(fail_at);
  g_fired.store(false);
  g_armed.store(true);
}

// g_seen and g_fired are left as they are, so they can still be read after disarming.
void disarm() noexcept { g_armed.store(false); }

std::uint64_t seen() noexcept { return g_seen.load(); }

bool fired() noexcept { return g_fired.load(); }

}  // namespace selvarin::failing_allocator

namespace selvarin::testing {

// A null return makes the throwing forms of operator new throw std::bad_alloc.
void* test_allocate(std::size_t size, std::size_t align) noexcept {
  return inject_failure() ? nullptr : plain_allocate(size, align);
}

void test_release(void*) noexcept {}

}  // namespace selvarin::testing
