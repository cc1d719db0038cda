// The dense side of a staged query.
//
// The query embedding is compared with every function node's vector by a plain dot product (both
// are unit vectors, so this is the cosine). The best 50 form the dense list. When no lexical stage
// fired, a dense list whose best score reaches the threshold stands in for the hub nodes, which are
// only a guess; when a lexical stage fired, the two rankings are merged by reciprocal-rank fusion
// with the usual constant 60, which needs no calibration between BM25 scores and cosines.
//
// Scores are 32-bit floats summed in a fixed order. Sorting with the spelled-out comparators would
// be unsafe if an embedder ever produced a score that is not a number (the "fall through to the
// node" rule is then no strict weak order), so the sorts use a total order that agrees with those
// comparators on numbers and puts such scores last.
#include "query/dense.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"

namespace selvarin::query {

namespace {

constexpr std::size_t kFusionRankOffset = 60;

float dot(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

const std::string& node_id(const Graph& graph, std::uint64_t node) {
  if (node >= graph.nodes.size()) throw InvariantError("dense row names a node outside the graph");
  return graph.nodes[node].id;
}

// dense_less on numbers; scores that are not numbers after every number, by node.
bool dense_sort_less(const ScoredNode& a, const ScoredNode& b) {
  const bool na = std::isnan(a.score);
  const bool nb = std::isnan(b.score);
  if (na != nb) return nb;
  if (!na && a.score != b.score) return a.score > b.score;
  return a.node < b.node;
}

bool fused_sort_less(const Graph& graph, const ScoredNode& a, const ScoredNode& b) {
  const bool na = std::isnan(a.score);
  const bool nb = std::isnan(b.score);
  if (na != nb) return nb;
  if (!na && a.score != b.score) return a.score > b.score;
  return node_id(graph, a.node) < node_id(graph, b.node);
}

float reciprocal_rank(std::size_t rank) {
  return 1.0f / static_cast<float>((rank + kFusionRankOffset) + 1);
}

}  // namespace

std::vector<ScoredNode> dense_scores(std::span<const graph::DenseRow> rows, std::span<const float> vector) {
  std::vector<ScoredNode> out;
  out.reserve(rows.size());
  for (const graph::DenseRow& row : rows) out.push_back({row.node, dot(vector, row.vector)});
  return out;
}

bool dense_less(const ScoredNode& a, const ScoredNode& b) {
  if (!std::isnan(a.score) && !std::isnan(b.score) && a.score != b.score) return a.score > b.score;
  return a.node < b.node;
}

bool fused_less(const Graph& graph, const ScoredNode& a, const ScoredNode& b) {
  if (!std::isnan(a.score) && !std::isnan(b.score) && a.score != b.score) return a.score > b.score;
  return node_id(graph, a.node) < node_id(graph, b.node);
}

std::vector<ScoredNode> fuse_rankings(const Graph& graph, std::span<const ScoredNode> lexical,
                                      std::span<const ScoredNode> dense_list) {
  // At most 100 distinct nodes: a flat list with linear lookup, in order of first contribution.
  std::vector<ScoredNode> fused;
  fused.reserve(kDenseListSize * 2);
  auto add = [&fused](std::uint64_t node, float term) {
    for (ScoredNode& item : fused) {
      if (item.node == node) {
        item.score += term;
        return;
      }
    }
    fused.push_back({node, term});
  };
  const std::size_t lexical_take = std::min(lexical.size(), kDenseListSize);
  for (std::size_t r = 0; r < lexical_take; ++r) add(lexical[r].node, reciprocal_rank(r));
  for (std::size_t r = 0; r < dense_list.size(); ++r) add(dense_list[r].node, reciprocal_rank(r));
  std::stable_sort(fused.begin(), fused.end(),
                   [&graph](const ScoredNode& a, const ScoredNode& b) { return fused_sort_less(graph, a, b); });
  return fused;
}

DenseOutcome apply_dense_side(const Graph& graph, std::vector<ScoredNode>& ranking, QueryStage& stage,
                              const DenseQuery& dense) {
  DenseOutcome out;
  if (dense.rows.empty()) return out;

  std::vector<ScoredNode> list = dense_scores(dense.rows, dense.vector);
  std::stable_sort(list.begin(), list.end(), dense_sort_less);
  if (list.size() > kDenseListSize) list.resize(kDenseListSize);

  const float best = list.empty() ? 0.0f : list.front().score;
  out.similarity = static_cast<double>(best);
  out.support = !list.empty() && best >= dense.min_similarity;  // false for a score that is not a number

  switch (stage) {
    case QueryStage::Hub:
      if (out.support) {
        stage = QueryStage::Dense;
        ranking = std::move(list);
      }
      break;
    case QueryStage::Exact:
    case QueryStage::Substring:
    case QueryStage::Stem:
    case QueryStage::Fuzzy:
      ranking = fuse_rankings(graph, ranking, list);
      break;
    default:
      break;
  }
  return out;
}

std::optional<float> top_hit_similarity(const DenseQuery& dense, NodeIndex top) {
  for (const graph::DenseRow& row : dense.rows) {
    if (row.node == top) return dot(dense.vector, row.vector);
  }
  return std::nullopt;
}

}  // namespace selvarin::query
