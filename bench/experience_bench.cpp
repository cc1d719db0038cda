// Leave-one-out evaluations of the experience memory at several memory sizes.
//
// Reads memories written by bench/experience_compare.py (a little-endian file per memory: u64 N,
// u64 dim, u64 n, N*dim float32 unit vectors, N u64 labels) and prints, per file, one JSON line with
// the seconds of one trust, one count-vote accuracy (k 8) and one grid selection, and their results
// (the script compares them with its numpy peer).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "system1/decide/experience.h"

using namespace selvarin::decide;

template <class F>
static double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int main(int argc, char** argv) {
  for (int a = 1; a < argc; ++a) {
    std::ifstream in(argv[a], std::ios::binary);
    std::uint64_t header[3];
    in.read(reinterpret_cast<char*>(header), sizeof header);
    const std::uint64_t count = header[0], dim = header[1], n = header[2];
    std::vector<float> flat(count * dim);
    in.read(reinterpret_cast<char*>(flat.data()), static_cast<std::streamsize>(flat.size() * sizeof(float)));
    std::vector<std::uint64_t> labels(count);
    in.read(reinterpret_cast<char*>(labels.data()), static_cast<std::streamsize>(labels.size() * 8));
    if (!in) {
      std::cerr << "cannot read " << argv[a] << "\n";
      return 1;
    }
    std::vector<MemoryEntry> entries(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      entries[i].vector.assign(flat.begin() + static_cast<std::ptrdiff_t>(i * dim),
                               flat.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
      entries[i].label = labels[i];
    }
    const ExperienceMemory memory(std::move(entries));
    double trust = 0, override_trust = 0;
    GridChoice grid;
    const double t_trust = seconds([&] { trust = memory.trust(n); });
    const double t_count = seconds([&] { override_trust = memory.count_vote_accuracy(n, 8); });
    const double t_grid = seconds([&] { grid = memory.select_k_temperature(n); });
    std::printf(
        "{\"n_entries\": %llu, \"trust_s\": %.6f, \"count_s\": %.6f, \"grid_s\": %.6f, \"trust\": %.17g, "
        "\"override_trust\": %.17g, \"grid\": [%.17g, %llu, %.17g]}\n",
        static_cast<unsigned long long>(count), t_trust, t_count, t_grid, trust, override_trust, grid.accuracy,
        static_cast<unsigned long long>(grid.k), grid.temperature);
    std::fflush(stdout);
  }
  return 0;
}
