// What the one-query and many-query kernels share: the packed arrays as the kernels read them, the
// instruction-set plumbing, and the size at which a pass goes to the pool. Internal to numeric.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "numeric/dot.h"

#if defined(__x86_64__) || defined(__i386__)
// GCC 12 reports the deliberately undefined pass-through operand inside _mm512_cvtps_pd as
// possibly uninitialised; every lane of it is overwritten.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#define SELVARIN_X86 1
// SIMD code is compiled per function (no file-wide -m flags, so no shared inline code can leak wide
// instructions into the baseline) and picked once by cpuid.
#define SELVARIN_TARGET(isa) __attribute__((target(isa)))
#else
#define SELVARIN_X86 0
#endif

namespace selvarin::numeric {

// The packed arrays, as the kernels read them.
struct PackedAccess {
  const float* data;
  const std::size_t* offset;
  const std::uint32_t* min_len;
  const std::uint32_t* max_len;
  const std::uint32_t* lengths;
  std::size_t rows;
  std::size_t floats;  // size of `data`: at least the products of any one-query pass

  explicit PackedAccess(const PackedRows& p)
      : data(p.data_.data()),
        offset(p.block_offset_.data()),
        min_len(p.block_min_.data()),
        max_len(p.block_max_.data()),
        lengths(p.lengths_.data()),
        rows(p.size()),
        floats(p.data_.size()) {}

  std::size_t blocks() const { return (rows + PackedRows::kLanes - 1) / PackedRows::kLanes; }
};

namespace internal {

constexpr std::size_t kLanes = PackedRows::kLanes;

// A one-query pass goes to the pool from this many products: it is bound by memory, not by
// arithmetic, and below this size a second core's share of the rows takes less time than waking a
// worker for it.
constexpr std::size_t kParallelOneQueryProducts = 4096 * 384;
// A many-query pass goes to the pool from this many products (16384 rows of 384).
constexpr std::size_t kParallelProducts = 16384 * 384;

// The level asked for, or the widest this processor has if that is narrower.
inline Level usable(Level asked) noexcept { return std::min(asked, detected_level()); }

}  // namespace internal

}  // namespace selvarin::numeric
