// Times build_graph on a synthetic memory of N records, with the data-parallel pool held to a given
// number of threads (2 by default).
// Usage: bench_graph N [THREADS] [REPEATS] [EDGES_OUT.tsv]
// Prints one line: "graph seconds=<best> records=<N> nodes=<n> edges=<accepted> blocks=<b> pairs=<raw>".
// With EDGES_OUT, also writes the raw edge list ("id<TAB>id" lines) so a peer can cluster the same
// edges.
//
// The synthetic records mimic ingested documents: a few data connections drawn with a skew from a
// shared vocabulary, access and event items from small sets (so a few nodes become hubs), links to
// other records (some to unknown names), concept links and body texts for half of the records.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "graph/graph.h"
#include "ingest/atf.h"

namespace {

std::string num(const char* prefix, std::uint64_t v) {
  std::string s = prefix;
  s += std::to_string(v);
  return s;
}

struct Memory {
  std::vector<selvarin::ingest::Atf> atfs;
  std::vector<selvarin::graph::TextPair> links;
  std::vector<selvarin::graph::TextPair> concepts;
  selvarin::graph::TextMap texts;
};

Memory synthesize(std::size_t n) {
  std::mt19937_64 rng(20261212);
  const std::uint64_t vocab = std::max<std::uint64_t>(10, n / 4);
  Memory m;
  m.atfs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    selvarin::ingest::Atf a;
    a.id = num("fn_", i);
    a.action = num("Handle step ", i % 50);
    a.input = num("request ", i);
    a.logic = num("validates and stores item ", i % 997);
    const int data = 1 + static_cast<int>(rng() % 4);
    for (int d = 0; d < data; ++d) {
      // Product of two uniforms: small indices are shared by many records.
      const std::uint64_t k = (rng() % vocab) * (rng() % vocab) / vocab;
      a.data_connections.push_back(num("table_", k));
    }
    std::sort(a.data_connections.begin(), a.data_connections.end());
    a.data_connections.erase(std::unique(a.data_connections.begin(), a.data_connections.end()),
                             a.data_connections.end());
    a.access = num("role_", rng() % 12) + "," + num("role_", rng() % 12);
    a.events = num("on_event_", rng() % 40);
    const int links = static_cast<int>(rng() % 3);
    for (int l = 0; l < links; ++l) {
      if (rng() % 10 == 0) {
        m.links.emplace_back(a.id, num("missing_", rng() % 100));
      } else {
        m.links.emplace_back(a.id, num("fn_", rng() % n));
      }
    }
    if (i % 2 == 0) m.texts.emplace(a.id, num("Body text of record number ", i));
    if (i % 10 == 0) m.concepts.emplace_back(a.id, num("term", rng() % (vocab / 2 + 1)));
    m.atfs.push_back(std::move(a));
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_graph N [THREADS] [REPEATS] [EDGES_OUT.tsv]\n";
    return 2;
  }
  const std::size_t n = std::strtoull(argv[1], nullptr, 10);
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  tbb::global_control pool_limit(tbb::global_control::max_allowed_parallelism, threads);

  const Memory m = synthesize(n);
  const selvarin::graph::GraphInput input{m.atfs, m.links, m.concepts, &m.texts, false};
  if (argc > 4) {
    std::ofstream out(argv[4]);
    for (const auto& [a, b] : selvarin::graph::collect_graph_edges(input)) out << a << '\t' << b << '\n';
  }

  double best = 1e300;
  selvarin::graph::Graph g;
  for (int r = 0; r < repeats; ++r) {
    g = {};  // releasing the previous graph is not part of the build
    const auto t0 = std::chrono::steady_clock::now();
    g = selvarin::graph::build_graph(input);
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  const std::size_t pairs = selvarin::graph::collect_graph_edges(input).size();
  std::printf("graph seconds=%.6f records=%zu nodes=%zu edges=%llu blocks=%zu pairs=%zu\n", best, n, g.nodes.size(),
              static_cast<unsigned long long>(g.edge_count), g.blocks.size(), pairs);
  return 0;
}
