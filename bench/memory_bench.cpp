// Memory growth benchmark: ingest + rebuild + automatic density pass over generated ATF memories of
// 1k, 10k and 100k records, then restore of the largest snapshot. The peer of each size is the
// previous size measured in the same run: the printed ratios (time per record relative to the 1k
// memory) stay near 1 when every step is near-linear, and grow with the size for a quadratic one.
//
// Usage: bench_memory [max_records]   (default 100000)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "density/density.h"
#include "density/policy.h"
#include "json/reader.h"
#include "json/writer.h"
#include "memory/snapshot.h"
#include "memory/store.h"

namespace {

using Clock = std::chrono::steady_clock;

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A 64-bit linear congruential generator returning the top 31 bits of its state; seeded
// explicitly, so each memory size is generated the same way in every run.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 33;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// A pronounceable vocabulary that grows with the memory, so term statistics stay realistic.
std::vector<std::string> make_vocab(std::size_t n, Rng& rng) {
  // Twenty syllables, matching the `below(20)` below; words take two or three of them, and
  // repeated words are possible.
  static const char* syl[] = {"ka", "lo", "mi", "ren", "sa", "tor", "vel", "qui", "bar", "den", "fo", "gra",
                              "hul", "jin", "pex", "wy", "zon", "tre", "ul", "osk"};
  std::vector<std::string> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string w;
    const std::size_t parts = 2 + rng.below(2);
    for (std::size_t p = 0; p < parts; ++p) w += syl[rng.below(20)];
    v.push_back(std::move(w));
  }
  return v;
}

// Vocabulary grows as 200 + records/4 and the data pool as 50 + records/10, e.g. 450 words and 150
// data names for 1000 records; records are cut into documents of `per_doc`, so 1000 records at 100
// per document give 10 documents.
std::vector<selvarin::ingest::IngestDocument> make_docs(std::size_t records, std::size_t per_doc, std::uint64_t seed) {
  Rng rng{seed};
  const std::size_t vocab_size = 200 + records / 4;
  const std::vector<std::string> vocab = make_vocab(vocab_size, rng);
  const std::size_t data_pool = 50 + records / 10;
  std::vector<selvarin::ingest::IngestDocument> docs;
  std::string text;
  for (std::size_t i = 0; i < records; ++i) {
    text += "# Function [ID: fn_" + std::to_string(i) + "]\n";
    text += "**Action:** " + vocab[rng.below(vocab_size)] + " " + vocab[rng.below(vocab_size)] + "\n";
    text += "**Logic:** ";
    for (int w = 0; w < 12; ++w) text += vocab[rng.below(vocab_size)] + " ";
    text += "\n";
    // One record in five names nothing: the density pass has isolated functions to link.
    if (i % 5 != 0) {
      text += "**Input:** data_" + std::to_string(rng.below(data_pool)) + ", data_" + std::to_string(rng.below(data_pool)) + "\n";
      text += "**Access:** role_" + std::to_string(rng.below(20)) + "\n";
      if (rng.below(3) == 0) text += "**Events:** ev_" + std::to_string(rng.below(100)) + "\n";
      // Links point only to earlier ids; the `i > 0` test keeps `below` from taking a modulo by
      // zero on the first record.
      if (i > 0 && rng.below(2) == 0) text += "**Links:** fn_" + std::to_string(rng.below(i)) + "\n";
    }
    // A document closes every `per_doc` records and at the last record, which carries any
    // remainder.
    if ((i + 1) % per_doc == 0 || i + 1 == records) {
      docs.push_back({std::move(text), selvarin::ingest::Format::Atf, "bench"});
      text.clear();
    }
  }
  return docs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t max_records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const selvarin::density::DensityPolicy policy;
  std::printf("%10s %10s %10s %10s %10s %12s %12s\n", "records", "ingest_s", "density_s", "total_s", "rounds",
              "us/record", "vs 1k");
  // Stays zero until the first size is measured, so the "vs 1k" column is each size's time per
  // record over that of the 1000-record memory.
  double base_per_record = 0.0;
  std::string last_snapshot;
  // Sizes go 1000, 10000, 100000 while within `max_records`; a limit below 1000 prints only the
  // header.
  for (std::size_t n = 1000; n <= max_records; n *= 10) {
    auto docs = make_docs(n, 100, 42 + n);
    selvarin::memory::Store store;
    const auto t0 = Clock::now();
    // The density pass is timed apart from ingest, and `total` covers both, giving the per-record
    // figure.
    const auto report = store.ingest_many(docs).value();
    const auto t1 = Clock::now();
    const auto outcome = selvarin::density::enforce_density(store, policy);
    const auto t2 = Clock::now();
    const double total = secs(t0, t2);
    const double per_record = total / static_cast<double>(n) * 1e6;
    if (base_per_record == 0.0) base_per_record = per_record;
    std::printf("%10zu %10.3f %10.3f %10.3f %10llu %12.2f %12.2fx   (nodes %llu, edges %llu, blocks %llu, +%llu concepts, passes %d)\n",
                n, secs(t0, t1), secs(t1, t2), total, static_cast<unsigned long long>(outcome.rounds), per_record,
                per_record / base_per_record, static_cast<unsigned long long>(report.nodes),
                static_cast<unsigned long long>(report.edges), static_cast<unsigned long long>(report.blocks),
                static_cast<unsigned long long>(outcome.concepts_added), outcome.after.passes ? 1 : 0);
    // Every size is serialised, but only the last size (where the next tenfold step would exceed
    // the limit) is parsed and restored, using the deterministic cluster engine; a failed parse or
    // restore exits with status 1.
    const auto t3 = Clock::now();
    last_snapshot = selvarin::json::to_string(selvarin::memory::snapshot_json(store));
    const auto t4 = Clock::now();
    if (n * 10 > max_records) {
      auto parsed = selvarin::json::parse(last_snapshot);
      if (!parsed.ok()) return 1;
      const auto t5 = Clock::now();
      selvarin::memory::Store restored;
      auto reply = selvarin::memory::restore_store(restored, parsed.value(), selvarin::graph::ClusterEngine::Deterministic);
      const auto t6 = Clock::now();
      if (!reply.ok()) return 1;
      // The last ratio compares restoring the snapshot (read plus rebuild) with building the same
      // memory by ingest and density pass.
      std::printf("snapshot of %zu records: %.1f MB, write %.3f s, parse %.3f s, restore (read + rebuild) %.3f s; "
                  "restore / (ingest + density) = %.2f\n",
                  n, static_cast<double>(last_snapshot.size()) / 1e6, secs(t3, t4), secs(t4, t5), secs(t5, t6),
                  secs(t5, t6) / total);
    }
  }
  return 0;
}
