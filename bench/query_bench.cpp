// Staged query latency over a synthetic memory.
//
// Builds N synthetic ATF records (Zipf-distributed words, shared data connections, access and
// event items), the graph and the term index, then runs a fixed mix of queries (exact terms,
// misspellings, stems, phrases, unknown words) through run_query and prints the latency
// percentiles overall and per stage, plus the index build time. Usage: bench_query [N ...]
// (default 10000 100000) [--queries Q] (default 2000) [--tail-repeat R] (re-run the slowest 1% R
// times, for a profiler) [--dense D] (a dense side of D-component rows on every function node;
// also times the dense stage on its own, its kernel alone and the query without it, over the same
// queries) [--evict MB] (before every timed call, write through MB megabytes, as the embedder's
// model run before a real query does, so the rows come from memory instead of the cache).
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "index/term_index.h"
#include "numeric/dot.h"
#include "query/dense.h"
#include "query/query.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> make_vocab(std::mt19937_64& rng, std::size_t n) {
  std::uniform_int_distribution<int> len(3, 10), letter(0, 25);
  std::vector<std::string> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string w;
    for (int j = len(rng); j > 0; --j) w.push_back(static_cast<char>('a' + letter(rng)));
    v.push_back(std::move(w));
  }
  return v;
}

struct Zipf {
  std::vector<double> cdf;
  explicit Zipf(std::size_t n) : cdf(n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) cdf[i] = (s += 1.0 / static_cast<double>(i + 1));
    for (double& c : cdf) c /= s;
  }
  std::size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin()) % cdf.size();
  }
};

std::string words(std::mt19937_64& rng, const std::vector<std::string>& vocab, const Zipf& z, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (i) s.push_back(' ');
    s += vocab[z(rng)];
  }
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// Re-runs of the slowest 1% of queries after the timed pass (0: none); a profiler attached to the
// process then sees mostly the tail.
int g_tail_repeat = 0;
// With --dense D: every function node gets a random unit row of D components, packed once as the
// store does, and every query carries a random unit vector (the dense side of a query with an
// embedder loaded; the embedding itself is not timed).
std::size_t g_dense_dim = 0;
// With --queries Q: the size of the query mix.
std::size_t g_queries = 2000;
// With --evict MB: written through before every timed call (one byte per cache line).
std::vector<unsigned char> g_evict;

void evict() {
  for (std::size_t i = 0; i < g_evict.size(); i += 64) g_evict[i] = static_cast<unsigned char>(g_evict[i] + 1);
}

double micros_since(Clock::time_point a) {
  return std::chrono::duration<double, std::micro>(Clock::now() - a).count();
}

std::vector<float> unit_vector(std::mt19937_64& rng, std::size_t dim) {
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> v(dim);
  float norm = 0.0f;
  for (float& x : v) {
    x = nd(rng);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (float& x : v) x /= norm;
  return v;
}

// The dense stage on its own over the same queries: the scores of every row and the best 50 (what
// numpy's V @ q + argpartition computes), the kernel's share of it, and the query without it.
void time_dense_stage(const selvarin::graph::Graph& g, const selvarin::index::TermIndex& idx,
                      const std::vector<std::string>& queries, const std::vector<selvarin::graph::DenseRow>& rows,
                      const selvarin::numeric::PackedRows& packed, const std::vector<std::vector<float>>& vectors) {
  std::vector<double> stage, kernel, lexical;
  std::vector<float> scores(rows.size());
  std::size_t listed = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    evict();
    auto a = Clock::now();
    listed += selvarin::query::dense_list(rows, vectors[i], &packed).size();
    stage.push_back(micros_since(a));
    evict();
    a = Clock::now();
    packed.dot_rows(vectors[i], -0.0f, scores);
    kernel.push_back(micros_since(a));
    evict();
    a = Clock::now();
    (void)selvarin::query::run_query(g, idx, queries[i], 5);
    lexical.push_back(micros_since(a));
  }
  std::printf("  dense stage over %zu rows (scores and the best %zu): p50 %.1f us, p90 %.1f us; its kernel alone: "
              "p50 %.1f us; run_query without the dense side: p50 %.1f us\n",
              rows.size(), listed / queries.size(), percentile(stage, 0.5), percentile(stage, 0.9),
              percentile(kernel, 0.5), percentile(lexical, 0.5));
}

void run(std::size_t n) {
  std::mt19937_64 rng(42 + n);
  const std::vector<std::string> vocab = make_vocab(rng, 30000);
  const Zipf zipf(vocab.size());
  std::uniform_int_distribution<std::size_t> data_pick(0, n / 4 + 1), small_pick(0, 40);
  std::vector<selvarin::ingest::Atf> atfs(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& a = atfs[i];
    a.id = "fn_" + std::to_string(i);
    a.action = words(rng, vocab, zipf, 3);
    a.input = words(rng, vocab, zipf, 6);
    a.logic = words(rng, vocab, zipf, 14);
    a.data_connections = {"store_" + std::to_string(data_pick(rng)), "store_" + std::to_string(data_pick(rng))};
    a.access = "role_" + std::to_string(small_pick(rng));
    a.events = "event_" + std::to_string(small_pick(rng)) + ", event_" + std::to_string(small_pick(rng));
  }
  selvarin::graph::GraphInput in;
  in.atfs = atfs;
  auto t0 = Clock::now();
  const selvarin::graph::Graph g = selvarin::graph::build_graph(in);
  auto t1 = Clock::now();
  const selvarin::index::TermIndex idx = selvarin::index::TermIndex::build(g);
  auto t2 = Clock::now();

  // The query mix: mostly real terms, some with typos, stems, phrases and unknown words.
  std::vector<std::string> queries;
  std::uniform_int_distribution<int> kind(0, 9), nwords(1, 3);
  for (std::size_t q = 0; q < g_queries; ++q) {
    const int k = kind(rng);
    std::string text = words(rng, vocab, zipf, nwords(rng));
    if (k == 7) {
      text[text.size() / 2] = text[text.size() / 2] == 'x' ? 'y' : 'x';  // a typo
    } else if (k == 8) {
      text += "s";  // a plural
    } else if (k == 9) {
      text = "qqzz" + std::to_string(q);  // nothing matches
    }
    queries.push_back(std::move(text));
  }
  std::vector<selvarin::graph::DenseRow> rows;
  selvarin::numeric::PackedRows packed;
  std::vector<std::vector<float>> query_vectors;
  if (g_dense_dim > 0) {
    for (selvarin::graph::NodeIndex f : selvarin::graph::function_node_indices(g)) {
      rows.push_back({f, unit_vector(rng, g_dense_dim)});
    }
    packed = selvarin::numeric::PackedRows(rows.size(), [&](std::size_t i) { return std::span<const float>(rows[i].vector); });
    for (std::size_t i = 0; i < queries.size(); ++i) query_vectors.push_back(unit_vector(rng, g_dense_dim));
  }
  auto query = [&](std::size_t i) {
    if (g_dense_dim == 0) return selvarin::query::run_query(g, idx, queries[i], 5);
    const selvarin::query::DenseQuery dense{query_vectors[i], rows, 0.35f, false, &packed};
    return selvarin::query::run_query(g, idx, queries[i], 5, &dense);
  };
  // Warm-up (pool start, page faults).
  for (std::size_t i = 0; i < 50; ++i) (void)query(i);

  std::vector<double> all;
  std::map<std::string, std::vector<double>> by_stage;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    evict();
    auto a = Clock::now();
    const auto r = query(i);
    const double us = micros_since(a);
    all.push_back(us);
    by_stage[std::string(selvarin::query::name(r.stage))].push_back(us);
  }
  if (g_tail_repeat > 0) {
    std::vector<std::size_t> order(queries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return all[a] > all[b]; });
    order.resize(std::max<std::size_t>(1, order.size() / 100));
    std::printf("  slowest queries:");
    for (std::size_t i = 0; i < std::min<std::size_t>(order.size(), 8); ++i) {
      std::printf(" \"%s\" %.0f us;", queries[order[i]].c_str(), all[order[i]]);
    }
    std::printf("\n");
    // Best of the re-runs per query: the tail without the machine's noise.
    std::vector<double> best(order.size(), 1e300);
    for (int r = 0; r < g_tail_repeat; ++r) {
      for (std::size_t j = 0; j < order.size(); ++j) {
        auto a = Clock::now();
        (void)query(order[j]);
        best[j] = std::min(best[j], std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
    }
    std::printf("  slowest 1%%, best of %d re-runs: max %.1f us, median %.1f us\n", g_tail_repeat,
                *std::max_element(best.begin(), best.end()), percentile(best, 0.5));
  }
  std::printf("records %zu: nodes %zu, vocabulary %zu; graph build %.0f ms, index build %.0f ms\n", n, g.nodes.size(),
              idx.vocab.size(), std::chrono::duration<double, std::milli>(t1 - t0).count(),
              std::chrono::duration<double, std::milli>(t2 - t1).count());
  std::printf("  run_query over %zu queries%s: p50 %.1f us, p90 %.1f us, p99 %.1f us\n", all.size(),
              g_dense_dim > 0 ? " with the dense side" : "", percentile(all, 0.5), percentile(all, 0.9),
              percentile(all, 0.99));
  for (const auto& [stage, v] : by_stage) {
    std::printf("    %-10s %5zu queries: p50 %.1f us, p90 %.1f us\n", stage.c_str(), v.size(), percentile(v, 0.5),
                percentile(v, 0.9));
  }
  if (g_dense_dim > 0) time_dense_stage(g, idx, queries, rows, packed, query_vectors);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--tail-repeat" && i + 1 < argc) {
      g_tail_repeat = std::atoi(argv[++i]);
    } else if (std::string(argv[i]) == "--dense" && i + 1 < argc) {
      g_dense_dim = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::string(argv[i]) == "--queries" && i + 1 < argc) {
      g_queries = std::max<std::size_t>(50, std::strtoull(argv[++i], nullptr, 10));
    } else if (std::string(argv[i]) == "--evict" && i + 1 < argc) {
      g_evict.assign(std::strtoull(argv[++i], nullptr, 10) << 20, 0);
    } else {
      sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};
  for (std::size_t n : sizes) run(n);
  return 0;
}
