// The dense side of a staged query.
//
// The query embedding is compared with every function node's vector by a plain dot product (both
// are unit vectors, so this is the cosine). The best 50 form the dense list. When no lexical stage
// fired, a dense list whose best score reaches the threshold stands in for the hub nodes, which are
// only a guess; when a lexical stage fired, the two rankings are merged by reciprocal-rank fusion
// with the usual constant 60, which needs no calibration between BM25 scores and cosines.
//
// Scores are 32-bit floats summed in a fixed order, computed many rows at a time by the exact
// kernel over the store's packed rows when the query brings them. The dense list needs only the
// best 50 of possibly many thousands of rows, so it is selected with a bounded heap under the same
// total order the full stable sort would use (row position breaks the last ties), which gives the
// same list without sorting every row.
//
// Scores are 32-bit floats summed in a fixed order. Sorting with the spelled-out comparators would
// be unsafe if an embedder ever produced a score that is not a number (the "fall through to the
// node" rule is then no strict weak order), so the sorts use a total order that agrees with those
// comparators on numbers and puts such scores last.
#include "query/dense.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "numeric/dot.h"

namespace selvarin::query {

namespace {

constexpr std::size_t kFusionRankOffset = 60;

// The dot products start from negative zero, so an empty product stays -0.0.
constexpr float kDotStart = -0.0f;

float dot(std::span<const float> a, std::span<const float> b) { return numeric::dot(a, b, kDotStart); }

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

namespace {

// The rows' scores in row order: through the packed layout when it describes these rows, one
// pair at a time otherwise.
void row_scores(std::span<const graph::DenseRow> rows, const numeric::PackedRows* packed,
                std::span<const float> vector, std::vector<float>& out) {
  out.resize(rows.size());
  if (packed != nullptr && packed->size() == rows.size()) {
    packed->dot_rows(vector, kDotStart, out);
    return;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = dot(vector, rows[i].vector);
}

struct Candidate {
  ScoredNode item;
  std::size_t position;  // row position: the stable sort's last tie-break
};

bool candidate_less(const Candidate& a, const Candidate& b) {
  if (dense_sort_less(a.item, b.item)) return true;
  if (dense_sort_less(b.item, a.item)) return false;
  return a.position < b.position;
}

// The first `keep` items of the stable sort of the rows by dense_sort_less.
std::vector<ScoredNode> best_items(std::span<const graph::DenseRow> rows, std::span<const float> scores,
                                   std::size_t keep) {
  std::vector<Candidate> heap;  // the worst kept candidate at the front
  heap.reserve(keep + 1);
  for (std::size_t i = 0; i < rows.size() && keep > 0; ++i) {
    const Candidate c{{rows[i].node, scores[i]}, i};
    if (heap.size() < keep) {
      heap.push_back(c);
      std::push_heap(heap.begin(), heap.end(), candidate_less);
    } else if (candidate_less(c, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), candidate_less);
      heap.back() = c;
      std::push_heap(heap.begin(), heap.end(), candidate_less);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), candidate_less);
  std::vector<ScoredNode> out;
  out.reserve(heap.size());
  for (const Candidate& c : heap) out.push_back(c.item);
  return out;
}

}  // namespace

std::vector<ScoredNode> dense_scores(std::span<const graph::DenseRow> rows, std::span<const float> vector,
                                     const numeric::PackedRows* packed) {
  std::vector<float> scores;
  row_scores(rows, packed, vector, scores);
  std::vector<ScoredNode> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back({rows[i].node, scores[i]});
  return out;
}

std::vector<ScoredNode> dense_list(std::span<const graph::DenseRow> rows, std::span<const float> vector,
                                   const numeric::PackedRows* packed) {
  std::vector<float> scores;
  row_scores(rows, packed, vector, scores);
  return best_items(rows, scores, kDenseListSize);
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

  std::vector<ScoredNode> list = dense_list(dense.rows, dense.vector, dense.packed);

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
