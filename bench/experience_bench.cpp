// The experience memory at several memory sizes: its leave-one-out evaluations and the votes of a
// batch of states.
//
// Reads memories written by bench/experience_compare.py (a little-endian file per memory: u64 N,
// u64 dim, u64 n, N*dim float32 unit vectors, N u64 labels, then optionally u64 Q and Q*dim float32
// query vectors), stores the vectors normalised as `learn` stores them, and prints, per file, one JSON line with the seconds of what `learn` evaluates (the
// trust and override trust together), of one trust, one count-vote accuracy (k 8) and one grid
// selection on their own, and their results (the script compares them with its numpy peer).
//
// With `--votes B1,B2,...` and queries in the file, it also prints one JSON line per batch size B:
// the votes decide takes for each of the first B queries (soft and count votes, k 8, T 0.2), one
// query at a time (`votes`, as for a lone state) and as one batch (`votes_many`, as `decide_batch`
// takes them), best of several rounds, in microseconds per state, and whether the two agree.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "system1/decide/experience.h"

using namespace selvarin::decide;

namespace {

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of rounds that together take about half a second (at least 3, at most 20).
template <class F>
double best_seconds(F&& f) {
  double best = seconds(f);
  const int rounds = std::clamp(static_cast<int>(0.5 / std::max(best, 1e-6)), 3, 20);
  for (int r = 0; r < rounds; ++r) best = std::min(best, seconds(f));
  return best;
}

bool same(const QueryVotes& a, const QueryVotes& b) {
  return a.soft.votes == b.soft.votes && a.soft.neighbors == b.soft.neighbors && a.counts == b.counts;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> batches;
  std::vector<const char*> files;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--votes") == 0 && a + 1 < argc) {
      for (const char* p = argv[++a]; *p != '\0';) {
        char* end = nullptr;
        batches.push_back(std::strtoull(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      files.push_back(argv[a]);
    }
  }
  for (const char* file : files) {
    std::ifstream in(file, std::ios::binary);
    std::uint64_t header[3];
    in.read(reinterpret_cast<char*>(header), sizeof header);
    const std::uint64_t count = header[0], dim = header[1], n = header[2];
    std::vector<float> flat(count * dim);
    in.read(reinterpret_cast<char*>(flat.data()), static_cast<std::streamsize>(flat.size() * sizeof(float)));
    std::vector<std::uint64_t> labels(count);
    in.read(reinterpret_cast<char*>(labels.data()), static_cast<std::streamsize>(labels.size() * 8));
    if (!in) {
      std::cerr << "cannot read " << file << "\n";
      return 1;
    }
    std::uint64_t query_count = 0;
    std::vector<std::vector<float>> queries;
    if (in.read(reinterpret_cast<char*>(&query_count), sizeof query_count)) {
      queries.assign(query_count, std::vector<float>(dim));
      for (std::vector<float>& q : queries) {
        in.read(reinterpret_cast<char*>(q.data()), static_cast<std::streamsize>(dim * sizeof(float)));
      }
      if (!in) {
        std::cerr << "cannot read the queries of " << file << "\n";
        return 1;
      }
    }
    std::vector<MemoryEntry> entries(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      // Normalised again, as `learn` stores every vector.
      entries[i].vector = normalized(std::span<const float>(flat).subspan(i * dim, dim));
      entries[i].label = labels[i];
    }
    const ExperienceMemory memory(std::move(entries));

    double trust = 0, override_trust = 0;
    Trusts both;
    GridChoice grid;
    const double t_both = seconds([&] { both = memory.trusts(n, 8); });
    const double t_trust = seconds([&] { trust = memory.trust(n); });
    const double t_count = seconds([&] { override_trust = memory.count_vote_accuracy(n, 8); });
    const double t_grid = seconds([&] { grid = memory.select_k_temperature(n); });
    const bool agree = both.trust == trust && both.override_trust == override_trust;
    std::printf(
        "{\"n_entries\": %llu, \"learn_s\": %.6f, \"trust_s\": %.6f, \"count_s\": %.6f, \"grid_s\": %.6f, "
        "\"trust\": %.17g, \"override_trust\": %.17g, \"grid\": [%.17g, %llu, %.17g], \"equal\": %s}\n",
        static_cast<unsigned long long>(count), t_both, t_trust, t_count, t_grid, trust, override_trust,
        grid.accuracy, static_cast<unsigned long long>(grid.k), grid.temperature, agree ? "true" : "false");
    std::fflush(stdout);

    for (std::size_t batch : batches) {
      if (batch == 0 || batch > queries.size()) continue;
      const std::vector<std::span<const float>> spans(queries.begin(), queries.begin() + static_cast<std::ptrdiff_t>(batch));
      std::vector<QueryVotes> one(batch);
      std::vector<QueryVotes> many;
      const double t_one = best_seconds([&] {
        for (std::size_t j = 0; j < batch; ++j) one[j] = memory.votes(spans[j], n, 8, 0.2);
      });
      const double t_many = best_seconds([&] { many = memory.votes_many(spans, n, 8, 0.2); });
      bool equal = many.size() == batch;
      for (std::size_t j = 0; equal && j < batch; ++j) equal = same(one[j], many[j]);
      std::printf("{\"n_entries\": %llu, \"batch\": %zu, \"one_us\": %.3f, \"many_us\": %.3f, \"equal\": %s}\n",
                  static_cast<unsigned long long>(count), batch, t_one * 1e6 / static_cast<double>(batch),
                  t_many * 1e6 / static_cast<double>(batch), equal ? "true" : "false");
      std::fflush(stdout);
    }
  }
  return 0;
}
