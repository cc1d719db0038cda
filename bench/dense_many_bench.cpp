// The many-queries kernel against the one-query kernel, in the same run: a block of Q queries
// against N packed rows (start 0, as the experience votes sum), as one `dot_rows_many` call and as
// Q calls of `dot_rows`. Results are checked equal bit for bit to each other and, on a sample of
// pairs, to the one-pair definition.
//
// Reads a file written by bench/dense_many_compare.py (little-endian: u64 N, u64 dim, u64 Q, N*dim
// float32 rows, Q*dim float32 queries) and prints one JSON line per batch size with best-of
// microseconds. Both outputs are allocated and touched once before timing, as the numpy peer
// writes into a preallocated array.
//
// Usage: bench_dense_many FILE [BATCH ...] (default batches 1 16 200)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <span>
#include <vector>

#include "best_of.h"
#include "numeric/dot.h"

namespace {

using selvarin::numeric::PackedRows;

// Rounds for a round taking `us`: enough for about a second, at least 3, at most 15.
int rounds_for(double us) { return static_cast<int>(std::clamp(1e6 / std::max(us, 1.0), 3.0, 15.0)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_dense_many FILE [BATCH ...]\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::uint64_t header[3];
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const std::size_t n = header[0], dim = header[1], stored_queries = header[2];
  std::vector<float> flat(n * dim), query_flat(stored_queries * dim);
  in.read(reinterpret_cast<char*>(flat.data()), static_cast<std::streamsize>(flat.size() * sizeof(float)));
  in.read(reinterpret_cast<char*>(query_flat.data()), static_cast<std::streamsize>(query_flat.size() * sizeof(float)));
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  const PackedRows packed(n, [&](std::size_t i) { return std::span<const float>(flat.data() + i * dim, dim); });

  std::vector<std::size_t> batches;
  for (int a = 2; a < argc; ++a) batches.push_back(std::strtoull(argv[a], nullptr, 10));
  if (batches.empty()) batches = {1, 16, 200};

  std::mt19937_64 rng(5);
  for (std::size_t q : batches) {
    if (q > stored_queries) {
      std::cerr << "the file holds only " << stored_queries << " queries\n";
      return 1;
    }
    std::vector<std::span<const float>> queries;
    for (std::size_t j = 0; j < q; ++j) queries.emplace_back(query_flat.data() + j * dim, dim);
    std::vector<float> many(q * n), one(q * n);
    auto run_many = [&] { packed.dot_rows_many(queries, 0.0f, many); };
    auto run_one = [&] {
      for (std::size_t j = 0; j < q; ++j) packed.dot_rows(queries[j], 0.0f, std::span<float>(one).subspan(j * n, n));
    };
    // Rounds alternate between the two, so that neither is favoured by going first.
    double many_us = selvarin::bench::best_of_us(1, run_many);
    double one_us = selvarin::bench::best_of_us(1, run_one);
    for (int r = rounds_for(many_us + one_us); r > 0; --r) {
      many_us = std::min(many_us, selvarin::bench::best_of_us(1, run_many));
      one_us = std::min(one_us, selvarin::bench::best_of_us(1, run_one));
    }

    bool equal = std::memcmp(many.data(), one.data(), many.size() * sizeof(float)) == 0;
    std::uniform_int_distribution<std::size_t> pick(0, q * n - 1);
    for (int s = 0; s < 2000 && equal; ++s) {
      const std::size_t k = pick(rng);
      const float want = selvarin::numeric::dot(queries[k / n], std::span<const float>(flat.data() + (k % n) * dim, dim), 0.0f);
      equal = std::memcmp(&want, &many[k], sizeof want) == 0;
    }
    std::printf("{\"n\": %zu, \"q\": %zu, \"level\": \"%s\", \"many_us\": %.1f, \"one_us\": %.1f, \"equal\": %s}\n", n,
                q, std::string(name(selvarin::numeric::detected_level())).c_str(), many_us, one_us,
                equal ? "true" : "false");
    std::fflush(stdout);
    if (!equal) return 1;
  }
  return 0;
}
