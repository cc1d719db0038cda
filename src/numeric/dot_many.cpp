// Exact dot products of many queries against packed rows.
//
// One query per pass is bound by memory: every product needs a fresh component of a stored row.
// With many queries, a block of 16 rows (384 components are 24 KB) is loaded once into the first-
// level cache and applied to every query before the next block is read. The work on one block is
// cut into tiles of R queries by B blocks: the tile keeps the sum of each (query, row) pair in a
// register lane of its own; step c loads component c of the B blocks (16 rows side by side), broadcasts
// component c of each of the R queries, multiplies and adds lane by lane. So each lane performs
// exactly the definition's chain for its pair: start, then one rounded product added per component
// in ascending order. Nothing is split or reassociated and no rounding is skipped: the library is
// built with -ffp-contract=off, and the one fused multiply-add (the 64-bit sums at AVX-512) is
// where the product is exact anyway. The tile's R x B independent chains hide the adds' latency,
// and the row loads are shared by R queries.
//
// A tile adds the components every pair of it has (the shortest row of its blocks, the shortest
// query of its tile); the pairs that go on further continue one by one in plain code, in the same
// order, from the sums the tile reached. Stored vectors of one kind share one length, so that
// path is only taken by lists of mixed lengths.
//
// The queries of a tile are copied once per call side by side, component-major (widened to 64 bits
// for the 64-bit sums), so one step reads R adjacent values. Tiles are as wide as the registers of
// the level allow; the last queries of a call take narrower tiles over more blocks at once, so a
// single query still keeps several chains in flight. A large call is spread over the pool by
// blocks of rows (and by tiles too when the rows are few); every sum is computed whole by one task,
// so the results never depend on the scheduling.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/parallel.h"
#include "numeric/dot.h"
#include "numeric/internal/packed.h"

namespace selvarin::numeric {

namespace {

using internal::kLanes;

// The sums of R queries (q[c * R + j] is component c of query j) with the rows of B blocks over
// components [0, n), from `start`; sum of query j and lane l of block b goes to
// acc[(j * B + b) * kLanes + l].
template <class Acc>
using TileFn = void (*)(const float* const* blocks, const Acc* q, std::size_t n, Acc start, Acc* acc);

// ---- scalar: the definition, tile by tile --------------------------------------------------------

template <class Acc, int B, int R>
void tile_scalar(const float* const* blk, const Acc* q, std::size_t n, Acc start, Acc* acc) {
  for (int j = 0; j < R; ++j) {
    for (int b = 0; b < B; ++b) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        Acc sum = start;
        for (std::size_t c = 0; c < n; ++c) sum += q[c * R + j] * static_cast<Acc>(blk[b][c * kLanes + l]);
        acc[(j * B + b) * kLanes + l] = sum;
      }
    }
  }
}

#if SELVARIN_X86

// ---- SSE2 ---------------------------------------------------------------------------------------

template <int B, int R>
void tile_f32_sse2(const float* const* blk, const float* q, std::size_t n, float start, float* acc) {
  __m128 s[R][B][4];
#pragma GCC unroll 8
  for (int j = 0; j < R; ++j) {
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) {
      for (__m128& v : s[j][b]) v = _mm_set1_ps(start);
    }
  }
  for (std::size_t c = 0; c < n; ++c) {
    __m128 r[B][4];
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) {
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) r[b][k] = _mm_loadu_ps(blk[b] + c * kLanes + 4 * k);
    }
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      const __m128 qj = _mm_set1_ps(q[c * R + j]);
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) s[j][b][k] = _mm_add_ps(s[j][b][k], _mm_mul_ps(r[b][k], qj));
      }
    }
  }
  for (int j = 0; j < R; ++j) {
    for (int b = 0; b < B; ++b) {
      for (int k = 0; k < 4; ++k) _mm_storeu_ps(acc + (j * B + b) * kLanes + 4 * k, s[j][b][k]);
    }
  }
}

template <int B, int R>
void tile_f64_sse2(const float* const* blk, const double* q, std::size_t n, double start, double* acc) {
  __m128d s[R][B][8];
#pragma GCC unroll 8
  for (int j = 0; j < R; ++j) {
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) {
      for (__m128d& v : s[j][b]) v = _mm_set1_pd(start);
    }
  }
  for (std::size_t c = 0; c < n; ++c) {
    __m128d r[B][8];
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) {
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        const __m128 v = _mm_loadu_ps(blk[b] + c * kLanes + 4 * k);
        r[b][2 * k] = _mm_cvtps_pd(v);
        r[b][2 * k + 1] = _mm_cvtps_pd(_mm_movehl_ps(v, v));
      }
    }
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      const __m128d qj = _mm_set1_pd(q[c * R + j]);
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) s[j][b][k] = _mm_add_pd(s[j][b][k], _mm_mul_pd(r[b][k], qj));
      }
    }
  }
  for (int j = 0; j < R; ++j) {
    for (int b = 0; b < B; ++b) {
      for (int k = 0; k < 8; ++k) _mm_storeu_pd(acc + (j * B + b) * kLanes + 2 * k, s[j][b][k]);
    }
  }
}

// ---- AVX2 ---------------------------------------------------------------------------------------

template <int B, int R>
SELVARIN_TARGET("avx2")
void tile_f32_avx2(const float* const* blk, const float* q, std::size_t n, float start, float* acc) {
  __m256 s[R][B][2];
#pragma GCC unroll 8
  for (int j = 0; j < R; ++j) {
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) s[j][b][0] = s[j][b][1] = _mm256_set1_ps(start);
  }
  for (std::size_t c = 0; c < n; ++c) {
    __m256 r[B][2];
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) {
      r[b][0] = _mm256_loadu_ps(blk[b] + c * kLanes);
      r[b][1] = _mm256_loadu_ps(blk[b] + c * kLanes + 8);
    }
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      const __m256 qj = _mm256_set1_ps(q[c * R + j]);
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) {
        s[j][b][0] = _mm256_add_ps(s[j][b][0], _mm256_mul_ps(r[b][0], qj));
        s[j][b][1] = _mm256_add_ps(s[j][b][1], _mm256_mul_ps(r[b][1], qj));
      }
    }
  }
  for (int j = 0; j < R; ++j) {
    for (int b = 0; b < B; ++b) {
      _mm256_storeu_ps(acc + (j * B + b) * kLanes, s[j][b][0]);
      _mm256_storeu_ps(acc + (j * B + b) * kLanes + 8, s[j][b][1]);
    }
  }
}

template <int B, int R>
SELVARIN_TARGET("avx2")
void tile_f64_avx2(const float* const* blk, const double* q, std::size_t n, double start, double* acc) {
  __m256d s[R][B][4];
#pragma GCC unroll 8
  for (int j = 0; j < R; ++j) {
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) {
      for (__m256d& v : s[j][b]) v = _mm256_set1_pd(start);
    }
  }
  for (std::size_t c = 0; c < n; ++c) {
    __m256d r[B][4];
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) {
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) r[b][k] = _mm256_cvtps_pd(_mm_loadu_ps(blk[b] + c * kLanes + 4 * k));
    }
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      const __m256d qj = _mm256_set1_pd(q[c * R + j]);
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) s[j][b][k] = _mm256_add_pd(s[j][b][k], _mm256_mul_pd(r[b][k], qj));
      }
    }
  }
  for (int j = 0; j < R; ++j) {
    for (int b = 0; b < B; ++b) {
      for (int k = 0; k < 4; ++k) _mm256_storeu_pd(acc + (j * B + b) * kLanes + 4 * k, s[j][b][k]);
    }
  }
}

// ---- AVX-512 ------------------------------------------------------------------------------------

template <int B, int R>
SELVARIN_TARGET("avx512f")
void tile_f32_avx512(const float* const* blk, const float* q, std::size_t n, float start, float* acc) {
  __m512 s[R][B];
#pragma GCC unroll 8
  for (int j = 0; j < R; ++j) {
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) s[j][b] = _mm512_set1_ps(start);
  }
  for (std::size_t c = 0; c < n; ++c) {
    __m512 r[B];
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) r[b] = _mm512_loadu_ps(blk[b] + c * kLanes);
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      const __m512 qj = _mm512_set1_ps(q[c * R + j]);
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) s[j][b] = _mm512_add_ps(s[j][b], _mm512_mul_ps(r[b], qj));
    }
  }
  for (int j = 0; j < R; ++j) {
    for (int b = 0; b < B; ++b) _mm512_storeu_ps(acc + (j * B + b) * kLanes, s[j][b]);
  }
}

// A float times a float is exact in 64 bits (48 significant bits at most, and no overflow or
// underflow within a double's range), so the product's own rounding changes nothing and one fused
// multiply-add rounds exactly as the defined multiply, then add. This holds for the 64-bit sums
// only; the 32-bit ones keep separate multiplies and adds.
template <int B, int R>
SELVARIN_TARGET("avx512f")
void tile_f64_avx512(const float* const* blk, const double* q, std::size_t n, double start, double* acc) {
  __m512d s[R][B][2];
#pragma GCC unroll 8
  for (int j = 0; j < R; ++j) {
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) s[j][b][0] = s[j][b][1] = _mm512_set1_pd(start);
  }
  for (std::size_t c = 0; c < n; ++c) {
    __m512d r[B][2];
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) {
      r[b][0] = _mm512_cvtps_pd(_mm256_loadu_ps(blk[b] + c * kLanes));
      r[b][1] = _mm512_cvtps_pd(_mm256_loadu_ps(blk[b] + c * kLanes + 8));
    }
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      const __m512d qj = _mm512_set1_pd(q[c * R + j]);
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) {
        s[j][b][0] = _mm512_fmadd_pd(r[b][0], qj, s[j][b][0]);
        s[j][b][1] = _mm512_fmadd_pd(r[b][1], qj, s[j][b][1]);
      }
    }
  }
  for (int j = 0; j < R; ++j) {
    for (int b = 0; b < B; ++b) {
      _mm512_storeu_pd(acc + (j * B + b) * kLanes, s[j][b][0]);
      _mm512_storeu_pd(acc + (j * B + b) * kLanes + 8, s[j][b][1]);
    }
  }
}

#endif

// The tiles of one level and width. Slot i is the tile of 2^i queries: `together[i]` over
// `group[i]` blocks at once, `alone[i]` over one block (for the blocks left over at the end).
template <class Acc>
struct Tiles {
  std::size_t widest_log;  // the widest tile has 2^widest_log queries
  std::size_t group[4];
  TileFn<Acc> together[4];
  TileFn<Acc> alone[4];
};

// Shapes: as many sums as the level's registers hold beside the loaded rows (eight or sixteen
// chains, enough to cover the adds' latency), the widest tile over one block.
template <class Acc>
const Tiles<Acc>& tiles_for(Level level) {
  static constexpr Tiles<Acc> kScalar{
      2, {1, 1, 1, 0}, {tile_scalar<Acc, 1, 1>, tile_scalar<Acc, 1, 2>, tile_scalar<Acc, 1, 4>, nullptr},
      {tile_scalar<Acc, 1, 1>, tile_scalar<Acc, 1, 2>, tile_scalar<Acc, 1, 4>, nullptr}};
#if SELVARIN_X86
  if constexpr (std::is_same_v<Acc, float>) {
    static constexpr Tiles<float> kSse2{
        1, {2, 1, 0, 0}, {tile_f32_sse2<2, 1>, tile_f32_sse2<1, 2>, nullptr, nullptr},
        {tile_f32_sse2<1, 1>, tile_f32_sse2<1, 2>, nullptr, nullptr}};
    static constexpr Tiles<float> kAvx2{
        2, {4, 2, 1, 0}, {tile_f32_avx2<4, 1>, tile_f32_avx2<2, 2>, tile_f32_avx2<1, 4>, nullptr},
        {tile_f32_avx2<1, 1>, tile_f32_avx2<1, 2>, tile_f32_avx2<1, 4>, nullptr}};
    static constexpr Tiles<float> kAvx512{
        3, {4, 4, 2, 1}, {tile_f32_avx512<4, 1>, tile_f32_avx512<4, 2>, tile_f32_avx512<2, 4>, tile_f32_avx512<1, 8>},
        {tile_f32_avx512<1, 1>, tile_f32_avx512<1, 2>, tile_f32_avx512<1, 4>, tile_f32_avx512<1, 8>}};
    switch (internal::usable(level)) {
      case Level::Avx512: return kAvx512;
      case Level::Avx2: return kAvx2;
      case Level::Sse2: return kSse2;
      case Level::Scalar: break;
    }
  } else {
    static constexpr Tiles<double> kSse2{
        0, {1, 0, 0, 0}, {tile_f64_sse2<1, 1>, nullptr, nullptr, nullptr},
        {tile_f64_sse2<1, 1>, nullptr, nullptr, nullptr}};
    static constexpr Tiles<double> kAvx2{
        1, {2, 1, 0, 0}, {tile_f64_avx2<2, 1>, tile_f64_avx2<1, 2>, nullptr, nullptr},
        {tile_f64_avx2<1, 1>, tile_f64_avx2<1, 2>, nullptr, nullptr}};
    static constexpr Tiles<double> kAvx512{
        3, {4, 4, 2, 1}, {tile_f64_avx512<4, 1>, tile_f64_avx512<4, 2>, tile_f64_avx512<2, 4>, tile_f64_avx512<1, 8>},
        {tile_f64_avx512<1, 1>, tile_f64_avx512<1, 2>, tile_f64_avx512<1, 4>, tile_f64_avx512<1, 8>}};
    switch (internal::usable(level)) {
      case Level::Avx512: return kAvx512;
      case Level::Avx2: return kAvx2;
      case Level::Sse2: return kSse2;
      case Level::Scalar: break;
    }
  }
#else
  (void)level;
#endif
  return kScalar;
}

// Queries times blocks of the largest tile of any level.
constexpr std::size_t kMostSums = 8;

// One tile of a call: queries [first, first + count), count = 2^log.
struct Tile {
  std::size_t first;
  std::size_t log;
  std::size_t common;   // the shortest query's length, cut to the longest row
  std::size_t longest;  // the longest query's length
  std::size_t offset;   // where its interleaved components start in the call's buffer
};

template <class Acc>
class ManyPass {
 public:
  ManyPass(const PackedAccess& p, std::span<const std::span<const float>> queries, Acc start, Acc* out, Level level)
      : p_(p), queries_(queries), start_(start), out_(out), tiles_(tiles_for<Acc>(level)) {
    std::size_t longest_row = 0;
    for (std::size_t b = 0; b < p.blocks(); ++b) longest_row = std::max<std::size_t>(longest_row, p.max_len[b]);
    std::size_t first = 0;
    std::size_t size = 0;
    while (first < queries.size()) {
      std::size_t log = tiles_.widest_log;
      while ((std::size_t{1} << log) > queries.size() - first) --log;
      Tile t{first, log, longest_row, 0, size};
      for (std::size_t j = first; j < first + (std::size_t{1} << log); ++j) {
        t.common = std::min(t.common, queries[j].size());
        t.longest = std::max(t.longest, queries[j].size());
      }
      size += t.common << log;
      chunk_ = std::max(chunk_, tiles_.group[log]);
      plan_.push_back(t);
      first += std::size_t{1} << log;
    }
    queries_buffer_.resize(size);
    for (const Tile& t : plan_) {
      const std::size_t r = std::size_t{1} << t.log;
      Acc* to = queries_buffer_.data() + t.offset;
      for (std::size_t j = 0; j < r; ++j) {
        const float* from = queries[t.first + j].data();
        for (std::size_t c = 0; c < t.common; ++c) to[c * r + j] = static_cast<Acc>(from[c]);
      }
    }
  }

  std::size_t chunks() const { return (p_.blocks() + chunk_ - 1) / chunk_; }
  std::size_t tiles() const { return plan_.size(); }

  // Runs tiles [t0, t1) over the blocks of chunk `k`.
  void run(std::size_t k, std::size_t t0, std::size_t t1) const {
    const std::size_t b0 = k * chunk_;
    const std::size_t b1 = std::min(p_.blocks(), b0 + chunk_);
    for (std::size_t t = t0; t < t1; ++t) {
      const Tile& tile = plan_[t];
      const std::size_t group = tiles_.group[tile.log];
      std::size_t b = b0;
      for (; b + group <= b1; b += group) apply(tile, tiles_.together[tile.log], b, group);
      for (; b < b1; ++b) apply(tile, tiles_.alone[tile.log], b, 1);
    }
  }

 private:
  // One tile over blocks [b, b + group).
  void apply(const Tile& tile, TileFn<Acc> fn, std::size_t b, std::size_t group) const {
    const float* blocks[4];
    std::size_t n = tile.common;
    std::size_t hi = 0;
    for (std::size_t g = 0; g < group; ++g) {
      blocks[g] = p_.data + p_.offset[b + g];
      n = std::min<std::size_t>(n, p_.min_len[b + g]);
      hi = std::max<std::size_t>(hi, p_.max_len[b + g]);
    }
    hi = std::min(hi, tile.longest);
    const std::size_t r = std::size_t{1} << tile.log;
    alignas(64) Acc acc[kMostSums * kLanes];
    fn(blocks, queries_buffer_.data() + tile.offset, n, start_, acc);

    const std::size_t rows = p_.rows;
    for (std::size_t j = 0; j < r; ++j) {
      const std::span<const float> query = queries_[tile.first + j];
      Acc* out = out_ + (tile.first + j) * rows;
      for (std::size_t g = 0; g < group; ++g) {
        const std::size_t first_row = (b + g) * kLanes;
        const std::size_t lanes = std::min(kLanes, rows - first_row);
        Acc* sums = acc + (j * group + g) * kLanes;
        if (hi > n) finish_lanes(query, b + g, n, lanes, sums);
        std::memcpy(out + first_row, sums, lanes * sizeof(Acc));
      }
    }
  }

  // Continues each lane of block b past the `n` components the tile added, while both the query
  // and that lane's row last: the pairs of mixed lengths, in plain code and the same order.
  void finish_lanes(std::span<const float> query, std::size_t b, std::size_t n, std::size_t lanes, Acc* sums) const {
    const float* blk = p_.data + p_.offset[b];
    for (std::size_t l = 0; l < lanes; ++l) {
      const std::size_t len = std::min<std::size_t>(query.size(), p_.lengths[b * kLanes + l]);
      Acc sum = sums[l];
      for (std::size_t c = n; c < len; ++c) sum += static_cast<Acc>(query[c]) * static_cast<Acc>(blk[c * kLanes + l]);
      sums[l] = sum;
    }
  }

  const PackedAccess& p_;
  std::span<const std::span<const float>> queries_;
  Acc start_;
  Acc* out_;
  const Tiles<Acc>& tiles_;
  std::vector<Tile> plan_;
  std::vector<Acc> queries_buffer_;
  std::size_t chunk_ = 1;  // blocks taken together: the widest group of the call's tiles
};

// Work of a parallel task, in products (as one task of a one-query pass: 4096 rows of 384).
constexpr std::size_t kTaskProducts = 4096 * 384;
// A pass over few blocks also splits its tiles, so that the pool has this many pieces of work.
constexpr std::size_t kMinPieces = 32;

template <class Acc>
void packed_dot_many(const PackedAccess& p, std::span<const std::span<const float>> queries, Acc start,
                     std::span<Acc> out, Level level) {
  if (p.rows != 0 && out.size() / p.rows < queries.size()) {
    throw InvariantError("dot products: output shorter than the queries times the rows");
  }
  if (queries.empty() || p.rows == 0) return;
  const ManyPass<Acc> pass(p, queries, start, out.data(), level);

  std::size_t longest = 0;
  for (std::span<const float> q : queries) longest = std::max(longest, q.size());
  const std::size_t per_row = queries.size() * std::max<std::size_t>(longest, 1);
  const std::size_t chunks = pass.chunks();
  if (p.rows * per_row < internal::kParallelProducts || chunks * pass.tiles() < 2) {
    for (std::size_t k = 0; k < chunks; ++k) pass.run(k, 0, pass.tiles());
    return;
  }
  // Pieces are (chunk, share of the tiles), chunk-major, so a task's consecutive pieces reuse the
  // rows of one chunk from cache.
  const std::size_t shares = chunks >= kMinPieces ? 1 : std::min(pass.tiles(), (kMinPieces + chunks - 1) / chunks);
  const std::size_t per_share = (pass.tiles() + shares - 1) / shares;
  const std::size_t piece_products = std::max<std::size_t>(1, p.rows / chunks * per_row / shares);
  const std::size_t grain = std::max<std::size_t>(1, kTaskProducts / piece_products);
  parallel::parallel_for(chunks * shares, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t t0 = (i % shares) * per_share;
      pass.run(i / shares, t0, std::min(pass.tiles(), t0 + per_share));
    }
  });
}

}  // namespace

// A single query takes the one-query kernel: the same sums, without the tiling's bookkeeping.
void PackedRows::dot_rows_many(std::span<const std::span<const float>> queries, float start, std::span<float> out,
                               Level level) const {
  if (queries.size() == 1) return dot_rows(queries[0], start, out, level);
  packed_dot_many<float>(PackedAccess(*this), queries, start, out, level);
}

void PackedRows::dot_rows_many64(std::span<const std::span<const float>> queries, double start,
                                 std::span<double> out, Level level) const {
  if (queries.size() == 1) return dot_rows64(queries[0], start, out, level);
  packed_dot_many<double>(PackedAccess(*this), queries, start, out, level);
}

}  // namespace selvarin::numeric
