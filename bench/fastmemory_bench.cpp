// Repeated fastmemory_search on one memory: the search that renders, clusters and parses the
// topology on every call (as before it was kept with the store) against the search over the
// topology kept by the store, in the same run, with byte-equal replies checked.
//
// Usage: bench_fastmemory [N ...] (records; default 20000). Prints best-of times and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "best_of.h"
#include "fastmemory/cluster/topology.h"
#include "json/writer.h"
#include "memory/store.h"
#include "memory/topology.h"

namespace {


// Eighteen words drawn uniformly for the two-word actions and logic lines, so the same terms recur
// across many records and a one-word query such as "parse" matches a large share of them.
const char* const kWords[] = {"parse", "load", "store", "index", "query", "rank", "merge", "split", "token",
                              "graph", "node", "edge", "block", "cache", "policy", "probe", "ledger", "order"};

// Seeded by `n`, so each size always produces the same text; each record carries its id fn_i, a
// data name from a pool of n/8 + 2 values (0..2501 for 20000) so data nodes are shared, and one
// link to a random record index, which can be the record itself.
std::string records(std::size_t n) {
  std::mt19937_64 rng(n);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1), data(0, n / 8 + 1), other(0, n - 1);
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string action = std::string(kWords[word(rng)]) + " " + kWords[word(rng)];
    text += "# " + action + " [ID: fn_" + std::to_string(i) + "]\n**Action:** " + action + "\n**Data:** d_" +
            std::to_string(data(rng)) + "\n**Logic:** " + kWords[word(rng)] + " " + kWords[word(rng)] +
            "\n**Links:** fn_" + std::to_string(other(rng)) + "\n\n";
  }
  return text;
}

// Ingests once, then compares both searches' serialised replies before any timing, so no time is
// printed unless every query gives the same bytes; the first mismatch exits with status 1.
void run(std::size_t n) {
  selvarin::memory::Store store;
  const std::vector<selvarin::ingest::IngestDocument> docs = {
      {records(n), selvarin::ingest::Format::Atf, "bench"}};
  store.ingest_many(docs);
  // A single word, two words, a record id, a data name and a phrase built from no vocabulary word,
  // so both search paths are compared on several kinds of match.
  const std::vector<std::string> queries = {"parse", "ledger order", "fn_17", "d_3", "nothing here"};

  for (const std::string& q : queries) {
    const std::string old_reply = selvarin::json::to_string(
        selvarin::fastmemory::search_topology(selvarin::memory::topology_memory_json(store), q));
    const std::string new_reply = selvarin::json::to_string(selvarin::memory::fastmemory_search(store, q));
    if (old_reply != new_reply) {
      std::printf("replies differ for '%s'\n", q.c_str());
      std::exit(1);
    }
  }
  // Each round runs all five queries; the rebuilding path gets 3 rounds and the kept path 10, and
  // 1e-3 turns microseconds into milliseconds, so dividing by the query count below gives
  // milliseconds per query.
  const double rebuilt = 1e-3 * selvarin::bench::best_of_us(3, [&] {
    for (const std::string& q : queries) {
      (void)selvarin::fastmemory::search_topology(selvarin::memory::topology_memory_json(store), q);
    }
  });
  const double kept = 1e-3 * selvarin::bench::best_of_us(10, [&] {
    for (const std::string& q : queries) (void)selvarin::memory::fastmemory_search(store, q);
  });
  const double k = static_cast<double>(queries.size());
  // The node count comes from the store's graph rather than from `n`, since ingest adds nodes for
  // data names and the like besides the records.
  std::printf("%zu records (%zu nodes): fastmemory_search re-clustering each call %.2f ms, with the kept topology "
              "%.3f ms; speed-up %.1fx (goal >= 20x); replies byte-equal\n",
              n, store.graph().nodes.size(), rebuilt / k, kept / k, rebuilt / kept);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {20000};
  for (std::size_t n : sizes) run(n);
  return 0;
}
