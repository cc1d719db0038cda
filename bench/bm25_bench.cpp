// Exact BM25 scoring of the term index, timed on a corpus given as files, for the comparison run
// by bm25_compare.py (which measures bm25s on the same texts in the same run).
//
// Usage: bench_bm25 CORPUS QUERIES K
//   CORPUS: one document per line; QUERIES: one query per line.
// Each document becomes one node whose text is the line. Prints one JSON object: the index build
// time, per-query latencies (tokenise + score + top-k selection) and each query's top document
// and score.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "index/term_index.h"
#include "text/text.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> read_lines(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_bm25 CORPUS QUERIES K\n");
    return 2;
  }
  const std::vector<std::string> docs = read_lines(argv[1]);
  const std::vector<std::string> queries = read_lines(argv[2]);
  const std::size_t k = std::strtoull(argv[3], nullptr, 10);

  selvarin::graph::Graph g;
  g.nodes.reserve(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    selvarin::graph::GraphNode node;
    node.id = "F_" + std::to_string(i);
    node.text = docs[i];
    node.level = selvarin::graph::NodeLevel::Function;
    node.block = 0;
    g.lowercase_names.emplace_back("f_" + std::to_string(i), "");
    g.nodes.push_back(std::move(node));
  }
  g.adjacency.resize(docs.size());

  const auto t0 = Clock::now();
  const selvarin::index::TermIndex idx = selvarin::index::TermIndex::build(g);
  const auto t1 = Clock::now();

  selvarin::index::ScoreMap scores(idx.doc_len.size());
  std::vector<std::pair<float, std::uint32_t>> top;
  std::vector<double> lat;
  std::vector<long long> first;
  std::vector<float> first_score;
  lat.reserve(queries.size());
  const auto q0 = Clock::now();
  for (const std::string& q : queries) {
    const auto a = Clock::now();
    const std::vector<std::string> terms = selvarin::text::filter_stopwords(selvarin::text::tokenize(q));
    idx.score_exact(terms, scores);
    top.clear();
    for (std::uint32_t n : scores.nodes()) top.emplace_back(scores.get(n), n);
    const std::size_t take = std::min(k, top.size());
    std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(take), top.end(),
                      [](const auto& x, const auto& y) { return x.first != y.first ? x.first > y.first : x.second < y.second; });
    const auto b = Clock::now();
    lat.push_back(std::chrono::duration<double, std::micro>(b - a).count());
    first.push_back(take > 0 ? static_cast<long long>(top[0].second) : -1);
    first_score.push_back(take > 0 ? top[0].first : 0.0f);
  }
  const auto q1 = Clock::now();

  std::printf("{\"index_s\": %.6f, \"query_total_s\": %.6f, \"vocabulary\": %zu, \"latency_us\": [",
              std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(q1 - q0).count(),
              idx.vocab.size());
  for (std::size_t i = 0; i < lat.size(); ++i) std::printf("%s%.3f", i ? ", " : "", lat[i]);
  std::printf("], \"top1\": [");
  for (std::size_t i = 0; i < first.size(); ++i) std::printf("%s%lld", i ? ", " : "", first[i]);
  std::printf("], \"top1_score\": [");
  for (std::size_t i = 0; i < first_score.size(); ++i) std::printf("%s%.9g", i ? ", " : "", first_score[i]);
  std::printf("]}\n");
  return 0;
}
