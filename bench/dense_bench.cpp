// The exact dense kernel against the one-row-at-a-time loop it replaces, in the same run: dot
// products of one 384-dim query with N rows, at every instruction-set level this machine offers
// (one thread below 4096 rows of 384 components, the pool above). Results are checked equal bit
// for bit.
//
// Usage: bench_dense [N ...] (default 1000 3556 10000 100000). Prints best-of times and speed-ups.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "best_of.h"
#include "numeric/dot.h"

namespace {

using selvarin::numeric::Level;

void run(std::size_t n) {
  constexpr std::size_t kDim = 384;
  std::mt19937_64 rng(n);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<std::vector<float>> rows(n, std::vector<float>(kDim));
  for (auto& r : rows) {
    for (float& x : r) x = nd(rng);
  }
  std::vector<float> q(kDim);
  for (float& x : q) x = nd(rng);
  const selvarin::numeric::PackedRows packed = selvarin::numeric::PackedRows::from_vectors(rows);

  std::vector<float> want(n), got(n);
  const double scalar = selvarin::bench::best_of_us(7, [&] {
    for (std::size_t i = 0; i < n; ++i) want[i] = selvarin::numeric::dot(q, rows[i]);
  });
  std::printf("%zu rows x %zu: one row at a time %.0f us", n, kDim, scalar);
  for (Level level : {Level::Sse2, Level::Avx2, Level::Avx512}) {
    if (level > selvarin::numeric::detected_level()) continue;
    const double t = selvarin::bench::best_of_us(7, [&] { packed.dot_rows(q, -0.0f, got, level); });
    if (std::memcmp(want.data(), got.data(), n * sizeof(float)) != 0) {
      std::printf("\n%s differs from the loop\n", std::string(name(level)).c_str());
      std::exit(1);
    }
    std::printf("; %s %.0f us (%.1fx)", std::string(name(level)).c_str(), t, scalar / t);
  }
  std::printf("; bit-equal\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 3556, 10000, 100000};
  for (std::size_t n : sizes) run(n);
  return 0;
}
