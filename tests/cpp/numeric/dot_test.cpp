// The packed kernels against the one-pair definitions, bit for bit, at every instruction-set level
// this machine offers: random rows, odd lengths, rows of different lengths in one block, queries
// shorter and longer than the rows, NaN, infinities and signed zeros, both starting values, and a
// row counts around the size at which a pass goes to the pool and around the edges of its tasks;
// and blocks of many queries the same way.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "numeric/dot.h"
#include "numeric/internal/packed.h"

namespace {

using selvarin::numeric::dot;
using selvarin::numeric::dot64;
using selvarin::numeric::Level;
using selvarin::numeric::PackedRows;

std::vector<Level> levels() {
  std::vector<Level> out;
  for (Level l : {Level::Scalar, Level::Sse2, Level::Avx2, Level::Avx512}) {
    if (l <= selvarin::numeric::detected_level()) out.push_back(l);
  }
  return out;
}

// Equal bits, or both NaN (which NaN comes out is not part of the definition).
bool same(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

struct Case {
  std::string name;
  std::size_t rows;
  std::size_t min_len, max_len;  // row lengths drawn in [min_len, max_len]
  std::size_t query_len;
  double special;  // share of components replaced by NaN, ±inf, ±0 or a denormal
};

std::vector<float> draw(std::mt19937_64& rng, std::size_t n, double special) {
  static const float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(), 0.0f, -0.0f,
                                   std::numeric_limits<float>::denorm_min(), -1e-38f};
  std::normal_distribution<float> value(0.0f, 1.0f);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kSpecial) - 1);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng) < special ? kSpecial[pick(rng)] : value(rng);
  return v;
}

TEST(PackedRows, EqualsTheDefinitionBitForBit) {
  // Rows of 384 at which a one-query pass goes to the pool. A task of it takes whole groups of four
  // blocks (64 rows), at least eight groups; the last block and the last group may be short.
  const std::size_t at = selvarin::numeric::internal::kParallelOneQueryProducts / 384;
  const std::vector<Case> cases = {
      {"one row", 1, 384, 384, 384, 0.0},
      {"one short block", 15, 384, 384, 384, 0.0},
      {"whole blocks", 64, 384, 384, 384, 0.0},
      {"odd count, odd length", 67, 7, 7, 7, 0.0},
      {"groups and a tail", 16 * 9 + 5, 33, 33, 33, 0.0},
      {"rows of different lengths", 203, 0, 40, 25, 0.0},
      {"query longer than every row", 50, 3, 9, 64, 0.0},
      {"empty query", 40, 1, 10, 0, 0.0},
      {"empty rows", 20, 0, 0, 5, 0.0},
      {"NaN, infinities, signed zeros", 150, 1, 12, 12, 0.3},
      {"only special values", 64, 4, 4, 4, 1.0},
      {"many short rows (one thread)", 20000, 48, 48, 48, 0.001},
      {"one block below the pool's size", at - 16, 384, 384, 384, 0.0},
      {"at the pool's size", at, 384, 384, 384, 0.0},
      {"pool, short last block", at + 1, 384, 384, 384, 0.0},
      {"pool, short last group", at + 16 + 5, 384, 384, 384, 0.0},
      {"pool, a task more and a short group", at + 512 + 48 + 3, 384, 384, 384, 0.0},
      {"pool, NaN, infinities, signed zeros", at + 37, 384, 384, 384, 0.001},
      {"pool, rows of different lengths", 2 * at + 7, 300, 384, 384, 0.0},
      {"pool, query shorter than the rows", 2 * at + 64, 384, 384, 200, 0.0},
  };
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    std::uniform_int_distribution<std::size_t> len(c.min_len, c.max_len);
    std::vector<std::vector<float>> rows;
    for (std::size_t i = 0; i < c.rows; ++i) rows.push_back(draw(rng, len(rng), c.special));
    const std::vector<float> q = draw(rng, c.query_len, c.special);
    const PackedRows packed = PackedRows::from_vectors(rows);
    ASSERT_EQ(packed.size(), rows.size()) << c.name;
    for (Level level : levels()) {
      for (float start : {-0.0f, 0.0f}) {
        std::vector<float> got(rows.size(), 12345.0f);
        packed.dot_rows(q, start, got, level);
        std::vector<double> got64(rows.size(), 12345.0);
        packed.dot_rows64(q, start, got64, level);
        for (std::size_t i = 0; i < rows.size(); ++i) {
          ASSERT_TRUE(same(got[i], dot(q, rows[i], start)))
              << c.name << ", " << name(level) << ", start " << start << ", row " << i << ": " << got[i] << " vs "
              << dot(q, rows[i], start);
          ASSERT_TRUE(same(got64[i], dot64(q, rows[i], start)))
              << c.name << ", 64-bit, " << name(level) << ", start " << start << ", row " << i;
        }
      }
    }
  }
}

// A block of queries against one packing; the queries of a block may differ in length.
struct BlockCase {
  std::string name;
  std::size_t rows;
  std::size_t min_len, max_len;      // row lengths drawn in [min_len, max_len]
  std::size_t query_min, query_max;  // query lengths drawn in [query_min, query_max]
  double special;
  std::vector<std::size_t> counts;   // the block sizes tried
};

std::vector<std::size_t> counts_up_to(std::size_t last, std::vector<std::size_t> more = {}) {
  std::vector<std::size_t> out;
  for (std::size_t q = 1; q <= last; ++q) out.push_back(q);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// Every query of every block size, at every level and start, is the definition for every row.
// The sizes cover each tile width alone and every remainder after whole tiles; the lengths cover
// tiles that stop at a short row or a short query and continue pair by pair.
TEST(PackedRows, ManyQueriesEqualTheDefinitionBitForBit) {
  const std::vector<BlockCase> cases = {
      {"one row", 1, 384, 384, 384, 384, 0.0, counts_up_to(17, {33, 64})},
      {"odd count, odd length", 67, 7, 7, 7, 7, 0.0, counts_up_to(64, {65, 100})},
      {"groups and a tail", 16 * 9 + 5, 33, 33, 33, 33, 0.0, counts_up_to(17, {31, 32, 33, 63, 64})},
      {"rows of different lengths", 203, 0, 40, 25, 25, 0.0, counts_up_to(17, {64})},
      {"queries of different lengths", 150, 30, 30, 0, 45, 0.0, counts_up_to(17, {64})},
      {"both of different lengths", 203, 0, 40, 0, 50, 0.0, counts_up_to(17, {33, 64})},
      {"empty queries", 40, 1, 10, 0, 0, 0.0, {1, 5, 8, 13}},
      {"NaN, infinities, signed zeros, denormals", 150, 1, 12, 12, 12, 0.3, counts_up_to(17, {64})},
      {"only special values", 64, 4, 4, 4, 4, 1.0, counts_up_to(9, {64})},
      {"parallel pass over many rows", 20000, 48, 48, 48, 48, 0.001, {1, 9, 33}},
      {"parallel pass over few rows", 100, 380, 384, 383, 384, 0.0, {200}},
  };
  std::mt19937_64 rng(13);
  for (const BlockCase& c : cases) {
    std::uniform_int_distribution<std::size_t> len(c.min_len, c.max_len);
    std::uniform_int_distribution<std::size_t> query_len(c.query_min, c.query_max);
    std::vector<std::vector<float>> rows;
    for (std::size_t i = 0; i < c.rows; ++i) rows.push_back(draw(rng, len(rng), c.special));
    const PackedRows packed = PackedRows::from_vectors(rows);
    for (std::size_t count : c.counts) {
      std::vector<std::vector<float>> queries;
      for (std::size_t j = 0; j < count; ++j) queries.push_back(draw(rng, query_len(rng), c.special));
      const std::vector<std::span<const float>> views(queries.begin(), queries.end());
      for (float start : {-0.0f, 0.0f, 0.75f}) {
        std::vector<float> want(count * rows.size());
        std::vector<double> want64(count * rows.size());
        for (std::size_t j = 0; j < count; ++j) {
          for (std::size_t i = 0; i < rows.size(); ++i) {
            want[j * rows.size() + i] = dot(queries[j], rows[i], start);
            want64[j * rows.size() + i] = dot64(queries[j], rows[i], start);
          }
        }
        for (Level level : levels()) {
          std::vector<float> got(want.size(), 12345.0f);
          packed.dot_rows_many(views, start, got, level);
          std::vector<double> got64(want.size(), 12345.0);
          packed.dot_rows_many64(views, start, got64, level);
          for (std::size_t k = 0; k < want.size(); ++k) {
            ASSERT_TRUE(same(got[k], want[k]))
                << c.name << ", " << count << " queries, " << name(level) << ", start " << start << ", query "
                << k / rows.size() << ", row " << k % rows.size() << ": " << got[k] << " vs " << want[k];
            ASSERT_TRUE(same(got64[k], want64[k]))
                << c.name << ", " << count << " queries, 64-bit, " << name(level) << ", start " << start
                << ", query " << k / rows.size() << ", row " << k % rows.size();
          }
        }
      }
    }
  }
}

TEST(Dot, DefinitionEdgeCases) {
  const float inf = std::numeric_limits<float>::infinity();
  // Starting from negative zero, a sum of negative-zero products stays negative zero, and an empty
  // product is the start itself; a padding zero added by mistake would give +0.
  EXPECT_TRUE(same(dot(std::vector<float>{-0.0f}, std::vector<float>{1.0f}), -0.0f));
  EXPECT_TRUE(same(dot(std::vector<float>{}, std::vector<float>{1.0f}), -0.0f));
  EXPECT_TRUE(same(dot(std::vector<float>{-0.0f}, std::vector<float>{1.0f}, 0.0f), 0.0f));
  // Only the common length counts: the infinite component past the shorter vector is not read.
  EXPECT_TRUE(same(dot(std::vector<float>{2.0f, inf}, std::vector<float>{3.0f}), 6.0f));
  // No fused multiply-add: 1e8 * 1e8 is rounded before it is added to -round(1e16), so the sum is
  // exactly zero; a fused step would leave the rounding error of 1e16.
  const float big = 1e8f;
  const float p = big * big;
  EXPECT_TRUE(same(dot(std::vector<float>{1.0f, big}, std::vector<float>{-p, big}, 0.0f), 0.0f));
  // The 64-bit variant widens before multiplying: the float product would overflow.
  EXPECT_EQ(dot64(std::vector<float>{3e38f}, std::vector<float>{10.0f}), static_cast<double>(3e38f) * 10.0);
}

}  // namespace
