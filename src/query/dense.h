// The dense side of a staged query: how `run_query` consults a `DenseQuery` after its lexical (or
// hub) ranking and after the cut to k.
//
// Contract: `apply_dense_side` may replace the ranking (fused with the dense list, or the dense list
// itself in place of the hub ranking, which turns the stage into `Dense`) and reports whether the
// embedding supports the query and the best dense similarity (absent when there are no rows).
// `top_hit_similarity` is the dot product of the query vector with the top hit's row, absent when
// the node has no row.
//
// Thread safety: pure functions over borrowed, read-only data.
#pragma once

#include <optional>
#include <vector>

#include "query/query.h"

namespace selvarin::query {

struct DenseOutcome {
  bool support = false;                 // the best dot product reaches `min_similarity`
  std::optional<double> similarity;     // the best dot product, widened; absent without rows
};

DenseOutcome apply_dense_side(const Graph& graph, std::vector<ScoredNode>& ranking, QueryStage& stage,
                              const DenseQuery& dense);

std::optional<float> top_hit_similarity(const DenseQuery& dense, NodeIndex top);

}  // namespace selvarin::query
