// Exact dot products of one vector, or of many, against many rows.
//
// Contract: a dot product is defined as a plain loop: `start`, then for each component i below
// min(length of a, length of b) in ascending order, `sum += a[i] * b[i]`, the product rounded to
// the working precision before the add (no fused multiply-add, no reassociation). `dot` works in
// 32-bit floats; `dot64` widens each component to a 64-bit real and multiplies and sums in 64 bits.
// `PackedRows` computes the same numbers for many rows at once, bit for bit (NaN results are NaN;
// which NaN is not part of the definition): each SIMD lane takes one row and adds its components
// in order, so nothing is split across lanes. The rows are laid out once, in blocks of `kLanes`
// rows interleaved by component, so every step of the loop reads one contiguous run of memory.
// The widest instruction set the processor offers (AVX-512, AVX2, else the SSE2 baseline) is
// chosen once at run time; a caller may ask for a narrower one (tests compare them all).
//
// `dot_rows_many` applies each block of rows to many queries while it is in cache: every query keeps
// its own sums, one per row, each added in component order as above.
//
// Thread safety: a built `PackedRows` is read-only; any number of threads may compute with it at
// once. A large pass (`dot_rows` of many rows, `dot_rows_many` of much work) borrows the
// data-parallel pool; results never depend on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace selvarin::numeric {

// The instruction sets the kernel is written for, narrowest first.
enum class Level : std::uint8_t { Scalar, Sse2, Avx2, Avx512 };

// The widest level this processor supports (detected once).
Level detected_level() noexcept;
std::string_view name(Level level) noexcept;

// The definitions, one pair of vectors at a time.
float dot(std::span<const float> a, std::span<const float> b, float start = -0.0f) noexcept;
double dot64(std::span<const float> a, std::span<const float> b, double start = 0.0) noexcept;

// Rows of floats (of any lengths) packed for the kernel.
class PackedRows {
 public:
  static constexpr std::size_t kLanes = 16;

  PackedRows() = default;
  // Packs `count` rows; `row_at(i)` gives row i (read during the call only).
  PackedRows(std::size_t count, const std::function<std::span<const float>(std::size_t)>& row_at);
  // Packs a list of vectors.
  static PackedRows from_vectors(std::span<const std::vector<float>> rows);

  std::size_t size() const noexcept { return lengths_.size(); }
  bool empty() const noexcept { return lengths_.empty(); }

  // out[i] = dot(query, row i, start) for every row; `out` must hold size() items.
  void dot_rows(std::span<const float> query, float start, std::span<float> out,
                Level level = detected_level()) const;
  // out[i] = dot64(query, row i, start).
  void dot_rows64(std::span<const float> query, double start, std::span<double> out,
                  Level level = detected_level()) const;

  // Many queries in one pass: out[j * size() + i] = dot(queries[j], row i, start) for every query j
  // and row i (a queries.size() x size() matrix, row-major; `out` must hold that many items). The
  // queries may differ in length. Each block of rows is read from memory once per call and applied
  // to all the queries from cache, so a call with Q queries costs far less than Q calls of
  // `dot_rows` once the rows outgrow the cache; every number is still the definition's.
  void dot_rows_many(std::span<const std::span<const float>> queries, float start, std::span<float> out,
                     Level level = detected_level()) const;
  // out[j * size() + i] = dot64(queries[j], row i, start).
  void dot_rows_many64(std::span<const std::span<const float>> queries, double start, std::span<double> out,
                       Level level = detected_level()) const;

 private:
  friend struct PackedAccess;
  std::vector<float> data_;                 // block b holds max_len[b] * kLanes floats, component-major
  std::vector<std::size_t> block_offset_;   // start of each block in `data_`
  std::vector<std::uint32_t> block_min_;    // shortest row of each block
  std::vector<std::uint32_t> block_max_;    // longest row of each block
  std::vector<std::uint32_t> lengths_;      // per row, padded with zeros to a whole last block
};

}  // namespace selvarin::numeric
