// Exact many-row dot products.
//
// A dot product is one long chain of dependent adds, and its definition fixes their order, so one
// row can never be spread over several lanes. Many rows can: with the rows of a block interleaved
// by component, step c of the loop multiplies one broadcast query component with component c of
// all 16 rows, which sit side by side in memory, and adds the products lane by lane. Every lane
// then performs exactly the scalar sequence of roundings of its own row. Several blocks are kept
// in flight at once so the adds of different chains overlap instead of waiting on each other.
//
// Rows of a block may differ in length (and the query may be shorter than some of them): up to
// the shortest effective length every lane adds; past it, each lane adds only while its own length
// lasts (a masked add, never an add of a padding zero, which would turn a negative-zero sum into
// +0 or a product with an infinite query component into NaN).
//
// The SIMD paths are compiled with function-level target attributes (no file-wide -m flags, so no
// shared inline code can leak wide instructions into the baseline), and picked once by cpuid. The
// library is built with -ffp-contract=off: a fused multiply-add would skip the product's rounding.
#include "numeric/dot.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include "core/error.h"
#include "core/parallel.h"
#include "numeric/internal/packed.h"

namespace selvarin::numeric {

namespace {

using internal::kLanes;
using internal::kParallelOneQueryProducts;
using internal::usable;
// Blocks the widest kernel takes at once (AVX-512 takes four, AVX2 two, the others one).
constexpr std::size_t kGroupBlocks = 4;
// Work of one task of a parallel pass, in products (512 rows of 384): enough to pay for handing it
// to a worker, small enough that a pass just above the threshold still makes a dozen tasks.
constexpr std::size_t kOneQueryTaskProducts = 512 * 384;

// The lane lengths of block b, cut to the query's length; lanes past the last row get 0.
inline void lane_lengths(const PackedAccess& p, std::size_t b, std::size_t qn, std::int32_t (&len)[kLanes]) {
  for (std::size_t l = 0; l < kLanes; ++l) {
    const std::size_t row = b * kLanes + l;
    len[l] = row < p.rows ? static_cast<std::int32_t>(std::min<std::size_t>(qn, p.lengths[row])) : 0;
  }
}

inline std::size_t block_lo(const PackedAccess& p, std::size_t b, std::size_t qn) {
  return std::min<std::size_t>(qn, p.min_len[b]);
}
inline std::size_t block_hi(const PackedAccess& p, std::size_t b, std::size_t qn) {
  return std::min<std::size_t>(qn, p.max_len[b]);
}

template <class T>
inline void store_lanes(const PackedAccess& p, std::size_t b, const T (&lanes)[kLanes], T* out) {
  const std::size_t first = b * kLanes;
  const std::size_t n = std::min(kLanes, p.rows - first);
  std::memcpy(out + first, lanes, n * sizeof(T));
}

// ---- scalar: the definition, read from the packed layout ----------------------------------------

template <class Acc>
void rows_scalar(const PackedAccess& p, std::size_t b0, std::size_t b1, const float* q, std::size_t qn, Acc start,
                 Acc* out) {
  for (std::size_t b = b0; b < b1; ++b) {
    const float* blk = p.data + p.offset[b];
    std::int32_t len[kLanes];
    lane_lengths(p, b, qn, len);
    Acc lanes[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      Acc sum = start;
      for (std::int32_t c = 0; c < len[l]; ++c) {
        sum += static_cast<Acc>(q[c]) * static_cast<Acc>(blk[static_cast<std::size_t>(c) * kLanes + l]);
      }
      lanes[l] = sum;
    }
    store_lanes(p, b, lanes, out);
  }
}

#if SELVARIN_X86

// ---- SSE2 (the x86-64 baseline) -----------------------------------------------------------------

inline __m128 sse2_select(__m128 mask, __m128 yes, __m128 no) {
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}
inline __m128d sse2_select(__m128d mask, __m128d yes, __m128d no) {
  return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

void rows_f32_sse2(const PackedAccess& p, std::size_t b0, std::size_t b1, const float* q, std::size_t qn,
                   float start, float* out) {
  for (std::size_t b = b0; b < b1; ++b) {
    const float* blk = p.data + p.offset[b];
    __m128 s0 = _mm_set1_ps(start), s1 = s0, s2 = s0, s3 = s0;
    const std::size_t lo = block_lo(p, b, qn);
    const std::size_t hi = block_hi(p, b, qn);
    for (std::size_t c = 0; c < lo; ++c) {
      const __m128 qc = _mm_set1_ps(q[c]);
      const float* r = blk + c * kLanes;
      s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(r), qc));
      s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(r + 4), qc));
      s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(r + 8), qc));
      s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(r + 12), qc));
    }
    if (hi > lo) {
      alignas(16) std::int32_t len[kLanes];
      lane_lengths(p, b, qn, len);
      const __m128i l0 = _mm_load_si128(reinterpret_cast<const __m128i*>(len));
      const __m128i l1 = _mm_load_si128(reinterpret_cast<const __m128i*>(len + 4));
      const __m128i l2 = _mm_load_si128(reinterpret_cast<const __m128i*>(len + 8));
      const __m128i l3 = _mm_load_si128(reinterpret_cast<const __m128i*>(len + 12));
      for (std::size_t c = lo; c < hi; ++c) {
        const __m128 qc = _mm_set1_ps(q[c]);
        const __m128i cc = _mm_set1_epi32(static_cast<std::int32_t>(c));
        const float* r = blk + c * kLanes;
        s0 = sse2_select(_mm_castsi128_ps(_mm_cmpgt_epi32(l0, cc)), _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(r), qc)), s0);
        s1 = sse2_select(_mm_castsi128_ps(_mm_cmpgt_epi32(l1, cc)), _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(r + 4), qc)), s1);
        s2 = sse2_select(_mm_castsi128_ps(_mm_cmpgt_epi32(l2, cc)), _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(r + 8), qc)), s2);
        s3 = sse2_select(_mm_castsi128_ps(_mm_cmpgt_epi32(l3, cc)), _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(r + 12), qc)), s3);
      }
    }
    alignas(16) float lanes[kLanes];
    _mm_store_ps(lanes, s0);
    _mm_store_ps(lanes + 4, s1);
    _mm_store_ps(lanes + 8, s2);
    _mm_store_ps(lanes + 12, s3);
    store_lanes(p, b, lanes, out);
  }
}

void rows_f64_sse2(const PackedAccess& p, std::size_t b0, std::size_t b1, const float* q, std::size_t qn,
                   double start, double* out) {
  for (std::size_t b = b0; b < b1; ++b) {
    const float* blk = p.data + p.offset[b];
    __m128d s[8];
    for (__m128d& v : s) v = _mm_set1_pd(start);
    const std::size_t lo = block_lo(p, b, qn);
    const std::size_t hi = block_hi(p, b, qn);
    for (std::size_t c = 0; c < lo; ++c) {
      const __m128d qc = _mm_set1_pd(static_cast<double>(q[c]));
      const float* r = blk + c * kLanes;
      for (int k = 0; k < 4; ++k) {
        const __m128 v = _mm_loadu_ps(r + 4 * k);
        s[2 * k] = _mm_add_pd(s[2 * k], _mm_mul_pd(_mm_cvtps_pd(v), qc));
        s[2 * k + 1] = _mm_add_pd(s[2 * k + 1], _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), qc));
      }
    }
    if (hi > lo) {
      alignas(16) std::int32_t len[kLanes];
      lane_lengths(p, b, qn, len);
      for (std::size_t c = lo; c < hi; ++c) {
        const __m128d qc = _mm_set1_pd(static_cast<double>(q[c]));
        const __m128i cc = _mm_set1_epi32(static_cast<std::int32_t>(c));
        const float* r = blk + c * kLanes;
        for (int k = 0; k < 4; ++k) {
          const __m128i m32 = _mm_cmpgt_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(len + 4 * k)), cc);
          const __m128d mlo = _mm_castsi128_pd(_mm_unpacklo_epi32(m32, m32));
          const __m128d mhi = _mm_castsi128_pd(_mm_unpackhi_epi32(m32, m32));
          const __m128 v = _mm_loadu_ps(r + 4 * k);
          s[2 * k] = sse2_select(mlo, _mm_add_pd(s[2 * k], _mm_mul_pd(_mm_cvtps_pd(v), qc)), s[2 * k]);
          s[2 * k + 1] =
              sse2_select(mhi, _mm_add_pd(s[2 * k + 1], _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), qc)), s[2 * k + 1]);
        }
      }
    }
    alignas(16) double lanes[kLanes];
    for (int k = 0; k < 8; ++k) _mm_store_pd(lanes + 2 * k, s[k]);
    store_lanes(p, b, lanes, out);
  }
}

// ---- AVX2 ---------------------------------------------------------------------------------------

// Two blocks at a time (four chains of eight lanes).
SELVARIN_TARGET("avx2")
void rows_f32_avx2(const PackedAccess& p, std::size_t b0, std::size_t b1, const float* q, std::size_t qn,
                   float start, float* out) {
  constexpr std::size_t G = 2;
  static_assert(kGroupBlocks % G == 0, "a task's groups must not split this kernel's pairs");
  for (std::size_t b = b0; b < b1; b += G) {
    const std::size_t g = std::min(G, b1 - b);
    __m256 s[2 * G];
    for (__m256& v : s) v = _mm256_set1_ps(start);
    const float* blk[G];
    std::size_t common = std::numeric_limits<std::size_t>::max();
    for (std::size_t j = 0; j < g; ++j) {
      blk[j] = p.data + p.offset[b + j];
      common = std::min(common, block_lo(p, b + j, qn));
    }
    if (g == G) {
      for (std::size_t c = 0; c < common; ++c) {
        const __m256 qc = _mm256_set1_ps(q[c]);
        const float* r0 = blk[0] + c * kLanes;
        const float* r1 = blk[1] + c * kLanes;
        s[0] = _mm256_add_ps(s[0], _mm256_mul_ps(_mm256_loadu_ps(r0), qc));
        s[1] = _mm256_add_ps(s[1], _mm256_mul_ps(_mm256_loadu_ps(r0 + 8), qc));
        s[2] = _mm256_add_ps(s[2], _mm256_mul_ps(_mm256_loadu_ps(r1), qc));
        s[3] = _mm256_add_ps(s[3], _mm256_mul_ps(_mm256_loadu_ps(r1 + 8), qc));
      }
    } else {
      common = 0;
    }
    for (std::size_t j = 0; j < g; ++j) {
      const std::size_t hi = block_hi(p, b + j, qn);
      if (hi > common) {
        alignas(32) std::int32_t len[kLanes];
        lane_lengths(p, b + j, qn, len);
        const __m256i l0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(len));
        const __m256i l1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(len + 8));
        for (std::size_t c = common; c < hi; ++c) {
          const __m256 qc = _mm256_set1_ps(q[c]);
          const __m256i cc = _mm256_set1_epi32(static_cast<std::int32_t>(c));
          const float* r = blk[j] + c * kLanes;
          const __m256 a0 = _mm256_add_ps(s[2 * j], _mm256_mul_ps(_mm256_loadu_ps(r), qc));
          const __m256 a1 = _mm256_add_ps(s[2 * j + 1], _mm256_mul_ps(_mm256_loadu_ps(r + 8), qc));
          s[2 * j] = _mm256_blendv_ps(s[2 * j], a0, _mm256_castsi256_ps(_mm256_cmpgt_epi32(l0, cc)));
          s[2 * j + 1] = _mm256_blendv_ps(s[2 * j + 1], a1, _mm256_castsi256_ps(_mm256_cmpgt_epi32(l1, cc)));
        }
      }
      alignas(32) float lanes[kLanes];
      _mm256_store_ps(lanes, s[2 * j]);
      _mm256_store_ps(lanes + 8, s[2 * j + 1]);
      store_lanes(p, b + j, lanes, out);
    }
  }
}

SELVARIN_TARGET("avx2")
void rows_f64_avx2(const PackedAccess& p, std::size_t b0, std::size_t b1, const float* q, std::size_t qn,
                   double start, double* out) {
  for (std::size_t b = b0; b < b1; ++b) {
    const float* blk = p.data + p.offset[b];
    __m256d s[4];
    for (__m256d& v : s) v = _mm256_set1_pd(start);
    const std::size_t lo = block_lo(p, b, qn);
    const std::size_t hi = block_hi(p, b, qn);
    for (std::size_t c = 0; c < lo; ++c) {
      const __m256d qc = _mm256_set1_pd(static_cast<double>(q[c]));
      const float* r = blk + c * kLanes;
      s[0] = _mm256_add_pd(s[0], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(r)), qc));
      s[1] = _mm256_add_pd(s[1], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(r + 4)), qc));
      s[2] = _mm256_add_pd(s[2], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(r + 8)), qc));
      s[3] = _mm256_add_pd(s[3], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(r + 12)), qc));
    }
    if (hi > lo) {
      alignas(32) std::int32_t len[kLanes];
      lane_lengths(p, b, qn, len);
      __m256i l64[4];
      for (int k = 0; k < 4; ++k) {
        l64[k] = _mm256_cvtepi32_epi64(_mm_load_si128(reinterpret_cast<const __m128i*>(len + 4 * k)));
      }
      for (std::size_t c = lo; c < hi; ++c) {
        const __m256d qc = _mm256_set1_pd(static_cast<double>(q[c]));
        const __m256i cc = _mm256_set1_epi64x(static_cast<long long>(c));
        const float* r = blk + c * kLanes;
        for (int k = 0; k < 4; ++k) {
          const __m256d a = _mm256_add_pd(s[k], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(r + 4 * k)), qc));
          s[k] = _mm256_blendv_pd(s[k], a, _mm256_castsi256_pd(_mm256_cmpgt_epi64(l64[k], cc)));
        }
      }
    }
    alignas(32) double lanes[kLanes];
    for (int k = 0; k < 4; ++k) _mm256_store_pd(lanes + 4 * k, s[k]);
    store_lanes(p, b, lanes, out);
  }
}

// ---- AVX-512 ------------------------------------------------------------------------------------

// Four blocks at a time (four chains of sixteen lanes).
SELVARIN_TARGET("avx512f")
void rows_f32_avx512(const PackedAccess& p, std::size_t b0, std::size_t b1, const float* q, std::size_t qn,
                     float start, float* out) {
  constexpr std::size_t G = kGroupBlocks;
  for (std::size_t b = b0; b < b1; b += G) {
    const std::size_t g = std::min(G, b1 - b);
    __m512 s[G];
    for (__m512& v : s) v = _mm512_set1_ps(start);
    const float* blk[G];
    std::size_t common = std::numeric_limits<std::size_t>::max();
    for (std::size_t j = 0; j < g; ++j) {
      blk[j] = p.data + p.offset[b + j];
      common = std::min(common, block_lo(p, b + j, qn));
    }
    if (g == G) {
      for (std::size_t c = 0; c < common; ++c) {
        const __m512 qc = _mm512_set1_ps(q[c]);
        const std::size_t o = c * kLanes;
        s[0] = _mm512_add_ps(s[0], _mm512_mul_ps(_mm512_loadu_ps(blk[0] + o), qc));
        s[1] = _mm512_add_ps(s[1], _mm512_mul_ps(_mm512_loadu_ps(blk[1] + o), qc));
        s[2] = _mm512_add_ps(s[2], _mm512_mul_ps(_mm512_loadu_ps(blk[2] + o), qc));
        s[3] = _mm512_add_ps(s[3], _mm512_mul_ps(_mm512_loadu_ps(blk[3] + o), qc));
      }
    } else {
      common = 0;
    }
    for (std::size_t j = 0; j < g; ++j) {
      const std::size_t hi = block_hi(p, b + j, qn);
      if (hi > common) {
        alignas(64) std::int32_t len[kLanes];
        lane_lengths(p, b + j, qn, len);
        const __m512i lens = _mm512_load_si512(len);
        for (std::size_t c = common; c < hi; ++c) {
          const __mmask16 m = _mm512_cmpgt_epi32_mask(lens, _mm512_set1_epi32(static_cast<std::int32_t>(c)));
          const __m512 prod = _mm512_mul_ps(_mm512_loadu_ps(blk[j] + c * kLanes), _mm512_set1_ps(q[c]));
          s[j] = _mm512_mask_add_ps(s[j], m, s[j], prod);
        }
      }
      alignas(64) float lanes[kLanes];
      _mm512_store_ps(lanes, s[j]);
      store_lanes(p, b + j, lanes, out);
    }
  }
}

// One block at a time (two chains of eight lanes).
SELVARIN_TARGET("avx512f")
void rows_f64_avx512(const PackedAccess& p, std::size_t b0, std::size_t b1, const float* q, std::size_t qn,
                     double start, double* out) {
  for (std::size_t b = b0; b < b1; ++b) {
    const float* blk = p.data + p.offset[b];
    __m512d s0 = _mm512_set1_pd(start), s1 = s0;
    const std::size_t lo = block_lo(p, b, qn);
    const std::size_t hi = block_hi(p, b, qn);
    for (std::size_t c = 0; c < lo; ++c) {
      const __m512d qc = _mm512_set1_pd(static_cast<double>(q[c]));
      const float* r = blk + c * kLanes;
      s0 = _mm512_add_pd(s0, _mm512_mul_pd(_mm512_cvtps_pd(_mm256_loadu_ps(r)), qc));
      s1 = _mm512_add_pd(s1, _mm512_mul_pd(_mm512_cvtps_pd(_mm256_loadu_ps(r + 8)), qc));
    }
    if (hi > lo) {
      alignas(64) std::int32_t len[kLanes];
      lane_lengths(p, b, qn, len);
      const __m512i lens = _mm512_load_si512(len);
      for (std::size_t c = lo; c < hi; ++c) {
        const __mmask16 m = _mm512_cmpgt_epi32_mask(lens, _mm512_set1_epi32(static_cast<std::int32_t>(c)));
        const __m512d qc = _mm512_set1_pd(static_cast<double>(q[c]));
        const float* r = blk + c * kLanes;
        s0 = _mm512_mask_add_pd(s0, static_cast<__mmask8>(m & 0xFF), s0,
                                _mm512_mul_pd(_mm512_cvtps_pd(_mm256_loadu_ps(r)), qc));
        s1 = _mm512_mask_add_pd(s1, static_cast<__mmask8>(m >> 8), s1,
                                _mm512_mul_pd(_mm512_cvtps_pd(_mm256_loadu_ps(r + 8)), qc));
      }
    }
    alignas(64) double lanes[kLanes];
    _mm512_store_pd(lanes, s0);
    _mm512_store_pd(lanes + 8, s1);
    store_lanes(p, b, lanes, out);
  }
}

Level detect() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Level::Avx512;
  if (__builtin_cpu_supports("avx2")) return Level::Avx2;
  return Level::Sse2;
}

#else

Level detect() noexcept { return Level::Scalar; }

#endif

// Runs `kernel` over the blocks, on the pool when the pass is large. A task takes whole groups of
// kGroupBlocks blocks, the widest the kernels take together, so only the last group of the pass can
// be short (a short group takes the slower masked path).
template <class Kernel>
void over_blocks(const PackedAccess& p, std::size_t qn, Kernel&& kernel) {
  const std::size_t blocks = p.blocks();
  const std::size_t products = std::min(p.floats, qn * blocks * kLanes);
  if (products < kParallelOneQueryProducts || blocks <= kGroupBlocks) {
    kernel(std::size_t{0}, blocks);
    return;
  }
  const std::size_t groups = (blocks + kGroupBlocks - 1) / kGroupBlocks;
  const std::size_t per_group = std::max<std::size_t>(1, products / groups);
  const std::size_t grain = std::max<std::size_t>(1, kOneQueryTaskProducts / per_group);
  parallel::parallel_for(groups, grain, [&](std::size_t begin, std::size_t end) {
    kernel(begin * kGroupBlocks, std::min(blocks, end * kGroupBlocks));
  });
}

}  // namespace

Level detected_level() noexcept {
  static const Level level = detect();
  return level;
}

std::string_view name(Level level) noexcept {
  switch (level) {
    case Level::Scalar: return "scalar";
    case Level::Sse2: return "sse2";
    case Level::Avx2: return "avx2";
    case Level::Avx512: return "avx512";
  }
  return "scalar";
}

float dot(std::span<const float> a, std::span<const float> b, float start) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = start;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

double dot64(std::span<const float> a, std::span<const float> b, double start) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  double sum = start;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

PackedRows::PackedRows(std::size_t count, const std::function<std::span<const float>(std::size_t)>& row_at) {
  const std::size_t blocks = (count + kLanes - 1) / kLanes;
  lengths_.resize(count);
  block_offset_.resize(blocks);
  block_min_.resize(blocks);
  block_max_.resize(blocks);
  std::size_t total = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint32_t lo = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t hi = 0;
    for (std::size_t r = b * kLanes; r < std::min(count, (b + 1) * kLanes); ++r) {
      const std::size_t n = row_at(r).size();
      if (n > std::numeric_limits<std::uint32_t>::max() / 2) throw InvariantError("packed rows: row too long");
      lengths_[r] = static_cast<std::uint32_t>(n);
      lo = std::min(lo, lengths_[r]);
      hi = std::max(hi, lengths_[r]);
    }
    block_offset_[b] = total;
    block_min_[b] = lo;
    block_max_[b] = hi;
    total += static_cast<std::size_t>(hi) * kLanes;
  }
  data_.assign(total, 0.0f);
  for (std::size_t r = 0; r < count; ++r) {
    const std::span<const float> row = row_at(r);
    float* blk = data_.data() + block_offset_[r / kLanes] + r % kLanes;
    for (std::size_t c = 0; c < row.size(); ++c) blk[c * kLanes] = row[c];
  }
}

PackedRows PackedRows::from_vectors(std::span<const std::vector<float>> rows) {
  return PackedRows(rows.size(), [rows](std::size_t i) { return std::span<const float>(rows[i]); });
}

namespace {

template <class Acc>
using RowsFn = void (*)(const PackedAccess&, std::size_t, std::size_t, const float*, std::size_t, Acc, Acc*);

// The kernel of each level, for 32-bit and 64-bit sums.
template <class Acc>
RowsFn<Acc> kernel_for(Level level) {
  constexpr bool wide = std::is_same_v<Acc, double>;
  switch (usable(level)) {
#if SELVARIN_X86
    case Level::Avx512: if constexpr (wide) return rows_f64_avx512; else return rows_f32_avx512;
    case Level::Avx2: if constexpr (wide) return rows_f64_avx2; else return rows_f32_avx2;
    case Level::Sse2: if constexpr (wide) return rows_f64_sse2; else return rows_f32_sse2;
#endif
    default: return rows_scalar<Acc>;
  }
}

template <class Acc>
void packed_dot(const PackedAccess& p, std::span<const float> query, Acc start, std::span<Acc> out, Level level) {
  if (out.size() < p.rows) throw InvariantError("dot products: output shorter than the row count");
  const RowsFn<Acc> kernel = kernel_for<Acc>(level);
  const float* q = query.data();
  const std::size_t qn = query.size();
  Acc* o = out.data();
  over_blocks(p, qn, [&](std::size_t b0, std::size_t b1) { kernel(p, b0, b1, q, qn, start, o); });
}

}  // namespace

void PackedRows::dot_rows(std::span<const float> query, float start, std::span<float> out, Level level) const {
  packed_dot<float>(PackedAccess(*this), query, start, out, level);
}

void PackedRows::dot_rows64(std::span<const float> query, double start, std::span<double> out, Level level) const {
  packed_dot<double>(PackedAccess(*this), query, start, out, level);
}

}  // namespace selvarin::numeric
