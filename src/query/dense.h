// The dense side of a staged query: how `run_query` consults a `DenseQuery` after its lexical (or
// hub) ranking and after the cut to k.
//
// Contract: `apply_dense_side` ranks the rows by dot product with the query vector (at most 50
// items), reports the best similarity (absent when there are no rows) and whether it reaches the
// query's `min_similarity`, and then either replaces the hub ranking by the dense list (the stage
// becomes `Dense`, only with that support) or replaces a lexical ranking by its reciprocal-rank
// fusion with the dense list (the stage stays, support or not). `top_hit_similarity` is the dot
// product of the query vector with the top hit's row, absent when the node has no row. Dot products
// cover the shorter of the two vectors. Every node index of the rows must index the graph's nodes.
//
// Thread safety: pure functions over borrowed, read-only data.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "query/query.h"

namespace selvarin::query {

// At most this many items of each side take part: the dense list is cut to it, and fusion reads
// no further into the lexical ranking.
inline constexpr std::size_t kDenseListSize = 50;

struct DenseOutcome {
  bool support = false;              // the best dot product reaches `min_similarity`
  std::optional<double> similarity;  // the best dot product, widened; absent without rows
};

// One item per row, in row order: the row's node and its dot product with `vector`. `packed`, when
// given, must be the rows packed in the same order (it only makes the products faster).
std::vector<ScoredNode> dense_scores(std::span<const graph::DenseRow> rows, std::span<const float> vector,
                                     const numeric::PackedRows* packed = nullptr);

// The dense list: the items of `dense_scores` ordered by `dense_less` (a stable order; scores that
// are not numbers last), cut to kDenseListSize.
std::vector<ScoredNode> dense_list(std::span<const graph::DenseRow> rows, std::span<const float> vector,
                                   const numeric::PackedRows* packed = nullptr);

// Whether a ranks before b in the dense list: higher score, then (equal scores, or either not a
// number) smaller node index.
bool dense_less(const ScoredNode& a, const ScoredNode& b);

// Whether a ranks before b in a fused ranking: higher score, then (equal scores, or either not a
// number) smaller node id in byte order.
bool fused_less(const Graph& graph, const ScoredNode& a, const ScoredNode& b);

// Reciprocal-rank fusion: each of the first 50 lexical items and each dense item adds
// 1 / (rank + 61) to its node (lexical first); the sums ranked by `fused_less`.
std::vector<ScoredNode> fuse_rankings(const Graph& graph, std::span<const ScoredNode> lexical,
                                      std::span<const ScoredNode> dense_list);

DenseOutcome apply_dense_side(const Graph& graph, std::vector<ScoredNode>& ranking, QueryStage& stage,
                              const DenseQuery& dense);

std::optional<float> top_hit_similarity(const DenseQuery& dense, NodeIndex top);

}  // namespace selvarin::query
