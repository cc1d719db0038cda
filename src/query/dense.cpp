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
// same list without sorting every row. Once the heap is full, most scores fall below its worst kept
// one; they are passed over sixteen at a time, without reading their rows.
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
#include "query/internal/score_order.h"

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

// A row in the order of the dense list: dense_less on numbers, scores that are not numbers after
// every number (by node among themselves), and the row position last, as a stable sort leaves
// equal items. The score's order is one integer, so most comparisons are one compare.
struct Candidate {
  std::uint32_t rank;  // internal::descending_score_rank(score)
  std::uint64_t node;
  std::size_t position;
  float score;

  friend bool operator<(const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.node != b.node) return a.node < b.node;
    return a.position < b.position;
  }
};

// Whether any of the kRun scores from `first` reaches `worst` (a number): one compare per score,
// with no branch, so the compiler does a run in a few vector steps.
constexpr std::size_t kRun = 16;
bool run_reaches(const float* first, float worst) {
  bool any = false;
  for (std::size_t j = 0; j < kRun; ++j) any |= first[j] >= worst;
  return any;
}

// The first `keep` items of the stable sort of the rows in Candidate order. Once the heap is full, a
// score below its worst kept score, or one that is not a number while that worst is a number, loses
// to it whatever the node and position: such scores are passed over without reading their rows,
// whole runs of them with a few compares.
std::vector<ScoredNode> best_items(std::span<const graph::DenseRow> rows, std::span<const float> scores,
                                   std::size_t keep) {
  std::vector<Candidate> heap;  // the worst kept candidate at the front
  heap.reserve(keep + 1);
  auto offer = [&](std::size_t i) {
    const Candidate c{internal::descending_score_rank(scores[i]), rows[i].node, i, scores[i]};
    if (heap.size() < keep) {
      heap.push_back(c);
      std::push_heap(heap.begin(), heap.end());
    } else if (c < heap.front()) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = c;
      std::push_heap(heap.begin(), heap.end());
    }
  };
  const std::size_t n = keep == 0 ? 0 : rows.size();
  std::size_t i = 0;
  for (; i < n && heap.size() < keep; ++i) offer(i);
  // Every number beats a kept score that is not one: then no score can be passed over. Once the
  // worst kept score is a number, it only grows.
  for (; i < n && std::isnan(heap.front().score); ++i) offer(i);
  while (i < n) {
    if (i + kRun <= n && !run_reaches(scores.data() + i, heap.front().score)) {
      i += kRun;
      continue;
    }
    for (const std::size_t end = std::min(n, i + kRun); i < end; ++i) {
      if (scores[i] >= heap.front().score) offer(i);
    }
  }
  std::sort_heap(heap.begin(), heap.end());
  std::vector<ScoredNode> out;
  out.reserve(heap.size());
  for (const Candidate& c : heap) out.push_back({c.node, c.score});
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
