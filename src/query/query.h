// The staged query: answers one query text against the memory's graph and term index.
//
// Contract: `run_query` turns the text into terms, takes seed nodes from the first lexical stage
// that finds anything (exact BM25 with a substring bonus, substring, stem BM25, fuzzy BM25) or else
// from the hub ranking, lifts the scores of non-function seeds onto neighbouring function nodes,
// ranks, lets an optional dense side replace the hub stage or fuse with the lexical ranking, cuts
// to k and fills a `QueryResult` with hits, blocks, term coverage, confidence and the handoff
// flag. It never fails: no match ends in the hub stage, an empty graph in the empty-memory result.
// The graph and the index must come from the same store rebuild.
//
// Thread safety: reads only; any number of queries may run at once on one graph and index (the
// caller holds the store's lock). `run_query` finds its substring candidates through the index's
// name trigrams on the calling thread; `match_lowercase_names` borrows the data-parallel pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "graph/graph.h"
#include "index/term_index.h"
#include "numeric/dot.h"
#include "query/records.h"

namespace selvarin::query {

using graph::Graph;
using graph::NodeIndex;
using graph::NodeLevel;
using index::ScoreMap;
using index::TermIndex;

// One item of a ranking inside a query.
struct ScoredNode {
  std::uint64_t node = 0;
  float score = 0.0f;
  friend bool operator==(const ScoredNode&, const ScoredNode&) = default;
};

// Rank of a node level in every retrieval ordering (declared beside the graph: the index lays out
// the query's tie order once).
using graph::LEVEL_PRIORITY;
using graph::level_priority;

// The dense side of one query: the query embedding and the store's dense rows (borrowed for the
// call). Built by the engine only when the query text was embedded.
struct DenseQuery {
  std::vector<float> vector;              // unit-length query embedding
  std::span<const graph::DenseRow> rows;  // the store's rows, in store order; may be empty
  float min_similarity = 0.35f;
  bool fuzzy_requires_dense = false;
  // `rows` packed for the dense kernel, in the same order (kept by the store, built once per
  // refresh); null computes the products one row at a time, with the same results.
  const numeric::PackedRows* packed = nullptr;
};

// Runs the staged query. k = 0 acts as 1. `dense` is null when the text has no embedding.
QueryResult run_query(const Graph& graph, const TermIndex& index, std::string_view query_text, std::size_t k,
                      const DenseQuery* dense = nullptr);

// Nodes (ascending) whose lower-cased id or label contains `needle`; a parallel scan.
std::vector<NodeIndex> match_lowercase_names(const Graph& graph, std::string_view needle);

// The node's neighbours whose level is function, in neighbour-list order.
std::vector<NodeIndex> function_neighbours(const Graph& graph, NodeIndex node);

// Moves the seeds onto function nodes: a function seed keeps its score, any other seed gives
// 0.5 * s / sqrt(m) to each of its m function neighbours, summed in ascending seed order. When
// nothing lands on a function node the seeds stay unchanged; otherwise `seeds` receives the new
// map. `scratch` is a reusable buffer (its contents are replaced).
void lift_to_functions(const Graph& graph, ScoreMap& seeds, ScoreMap& scratch);
// The same, reading node levels from `is_function` (one flag per node of `graph`).
void lift_to_functions(const Graph& graph, std::span<const std::uint8_t> is_function, ScoreMap& seeds,
                       ScoreMap& scratch);

// Whether a ranks before b: higher score, then smaller level priority, then larger degree, then
// smaller id (byte order). A score that is not a number sorts after every number.
bool rank_less(const Graph& graph, const ScoredNode& a, const ScoredNode& b);

}  // namespace selvarin::query
