// The staged query.
//
// A query tries its lexical stages in a fixed order and stops at the first that scores anything:
// exact BM25 (nudged by a bonus for nodes whose name contains the whole query text), substring
// matches on the lower-cased names, stem BM25, then fuzzy BM25 over trigram-similar terms; when
// none fires, the best-connected nodes stand in (the hub stage). Scores of data, access, event and
// concept seeds are then passed to their function neighbours, because answers are about
// functions: each of m neighbours gets half the score divided by sqrt(m), so a seed with many
// functions spreads thinner. Ranking, cut, hits and blocks follow; confidence is the stage's
// weight times a coverage term, and a weak answer (hub, or under half the terms found without the
// embedding's support) is flagged for handoff.
//
// Scores stay 32-bit floats throughout; seed maps are dense arrays over node indices, iterated in
// ascending node order wherever an order could change a sum, so results never depend on hashing.
#include "query/query.h"


#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/error.h"
#include "core/parallel.h"
#include "core/string_hash.h"
#include "query/dense.h"
#include "query/hits.h"
#include "query/internal/score_order.h"
#include "text/text.h"

namespace selvarin::query {

namespace {

// Below this many nodes the substring scan runs on the calling thread: the pool's hand-off would
// cost more than the scan.
constexpr std::size_t kParallelScanMin = 4096;
constexpr double kFuzzyThreshold = 0.4;

bool contains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// Whether the text has at least `n` code points (a byte that does not continue a UTF-8 sequence
// starts a new one).
bool has_at_least_code_points(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (char ch : s) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80 && ++count >= n) return true;
  }
  return count >= n;
}

std::size_t degree(const Graph& g, std::uint64_t i) { return g.adjacency[i].size(); }

double stage_weight(QueryStage stage) {
  switch (stage) {
    case QueryStage::Exact: return 1.0;
    case QueryStage::Substring: return 0.8;
    case QueryStage::Stem: return 0.75;
    case QueryStage::Fuzzy: return 0.5;
    default: return 0.05;
  }
}

bool is_lexical(QueryStage stage) {
  return stage == QueryStage::Exact || stage == QueryStage::Substring || stage == QueryStage::Stem ||
         stage == QueryStage::Fuzzy;
}

// Share of the query terms (every occurrence) that the stage found. Each distinct term is tested
// once; long query texts stay linear through hashed lookups.
double term_coverage(const Graph& g, const TermIndex& idx, QueryStage stage, std::span<const std::string> terms,
                     std::span<const NodeIndex> candidates, std::span<const index::Correction> corrections) {
  if (terms.empty() || !is_lexical(stage)) return 0.0;
  std::unordered_set<std::string_view, StringHash> corrected;
  for (const index::Correction& c : corrections) corrected.insert(c.query_term);
  std::unordered_map<std::string_view, bool, StringHash> passes;
  passes.reserve(terms.size());
  std::size_t found = 0;
  for (const std::string& term : terms) {
    const std::string_view t = term;
    auto [it, fresh] = passes.try_emplace(t, false);
    if (fresh) {
      bool ok = false;
      switch (stage) {
        case QueryStage::Exact: ok = idx.find_term(t) != nullptr; break;
        case QueryStage::Substring:
          ok = std::any_of(candidates.begin(), candidates.end(), [&](NodeIndex c) {
            const auto& [lid, llabel] = g.lowercase_names[c];
            return contains(lid, t) || contains(llabel, t);
          });
          break;
        case QueryStage::Stem: ok = idx.find_stem(text::stem(t)) != nullptr; break;
        case QueryStage::Fuzzy: ok = corrected.count(t) > 0; break;
        default: break;
      }
      it->second = ok;
    }
    found += it->second ? 1 : 0;
  }
  return static_cast<double>(found) / static_cast<double>(terms.size());
}

// rank_less as one integer per seed: the score's order (descending, -0.0 equal to +0.0, scores
// that are not numbers last) in the high half, the node's place in the index's tie order in the
// low half. This is the high half; no key of this score is below it.
inline std::uint64_t score_key(float score) {
  return static_cast<std::uint64_t>(internal::descending_score_rank(score)) << 32;
}


// The first `keep` seeds in rank_less order.
std::vector<ScoredNode> best_ranked(const Graph& graph, const TermIndex& idx, const ScoreMap& seeds,
                                    std::size_t keep) {
  std::vector<ScoredNode> ranking;
  if (idx.tie_rank.size() != graph.nodes.size() || idx.tie_order.size() != graph.nodes.size()) {
    ranking.reserve(seeds.size());
    for (std::uint32_t n : seeds.nodes()) ranking.push_back({n, seeds.get(n)});
    auto less = [&graph](const ScoredNode& a, const ScoredNode& b) { return rank_less(graph, a, b); };
    std::partial_sort(ranking.begin(), ranking.begin() + static_cast<std::ptrdiff_t>(keep), ranking.end(), less);
    ranking.resize(keep);
    return ranking;
  }
  // A max-heap of the `keep` smallest keys seen so far: most seeds cost one comparison with its top.
  std::vector<std::uint64_t> heap;
  heap.reserve(keep + 1);
  if (keep > 0) {
    for (std::uint32_t n : seeds.nodes()) {
      const std::uint64_t high = score_key(seeds.value_of(n));
      // A seed whose score alone ranks after the kept worst cannot enter: its tie rank is not read.
      if (heap.size() == keep && high > heap.front()) continue;
      const std::uint64_t key = high | idx.tie_rank[n];
      if (heap.size() < keep) {
        heap.push_back(key);
        std::push_heap(heap.begin(), heap.end());
      } else if (key < heap.front()) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = key;
        std::push_heap(heap.begin(), heap.end());
      }
    }
  }
  std::sort_heap(heap.begin(), heap.end());
  ranking.reserve(heap.size());
  for (std::uint64_t key : heap) {
    const std::uint32_t node = idx.tie_order[static_cast<std::uint32_t>(key)];
    ranking.push_back({node, seeds.get(node)});
  }
  return ranking;
}

void check_pairing(const Graph& g, const TermIndex& idx) {
  const std::size_t n = g.nodes.size();
  if (g.adjacency.size() != n || g.lowercase_names.size() != n || idx.doc_len.size() != n || idx.n_docs != n) {
    throw InvariantError("query: graph and term index do not belong together");
  }
}

// The largest seed score, at least +0.0 (a score that is not a number never counts). Four running
// maxima break the chain of dependent compares; the maximum does not depend on the order, and every
// one starts at +0.0, so the result is the single loop's.
float max_seed_score(const ScoreMap& seeds) {
  float top4[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const std::vector<std::uint32_t>& touched = seeds.nodes();
  std::size_t i = 0;
  for (; i + 4 <= touched.size(); i += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      const float v = seeds.value_of(touched[i + j]);
      if (v > top4[j]) top4[j] = v;  // false for a score that is not a number
    }
  }
  for (; i < touched.size(); ++i) {
    const float v = seeds.value_of(touched[i]);
    if (v > top4[0]) top4[0] = v;
  }
  float top = 0.0f;
  for (float v : top4) {
    if (v > top) top = v;
  }
  return top;
}

// The nodes whose lower-cased id or label contains the trimmed, lower-cased query text, when the
// text has terms and at least three code points. The index's name trigrams find the same nodes as
// a scan of `lowercase_names`, touching only the nodes that can contain the needle.
std::vector<NodeIndex> substring_candidates(const Graph& graph, const TermIndex& idx, std::string_view query_text,
                                            std::span<const std::string> terms) {
  if (terms.empty()) return {};
  const std::string_view trimmed = text::trim_white_space(query_text);
  if (!has_at_least_code_points(trimmed, 3)) return {};
  return idx.match_names(graph, text::to_lower_full(trimmed));
}

// Fills `seeds` from the first stage that finds anything and names it: exact BM25 (every substring
// candidate gets a quarter of the best exact score on top), the substring candidates at 1, stem
// BM25, fuzzy BM25 (with its `corrections`), else the first k hubs at 0.
QueryStage seed_stage(const Graph& graph, const TermIndex& idx, std::span<const std::string> terms,
                      std::span<const NodeIndex> candidates, std::size_t k, ScoreMap& seeds,
                      std::vector<index::Correction>& corrections) {
  if (!terms.empty()) {
    idx.score_exact(terms, seeds);
    if (!seeds.empty()) {
      if (!candidates.empty()) {
        const float bonus = 0.25f * max_seed_score(seeds);
        for (NodeIndex c : candidates) seeds.add(c, bonus);
      }
      return QueryStage::Exact;
    }
    if (!candidates.empty()) {
      for (NodeIndex c : candidates) seeds.add(c, 1.0f);
      return QueryStage::Substring;
    }
    idx.score_stems(terms, seeds);
    if (!seeds.empty()) return QueryStage::Stem;
    idx.score_fuzzy(terms, kFuzzyThreshold, seeds, corrections);
    if (!seeds.empty()) return QueryStage::Fuzzy;
    corrections.clear();
    seeds.clear();
  }
  // The index keeps the full hub order of its graph; its first k are hub_nodes(graph, k).
  const std::size_t take = std::min(k, idx.hub_order.size());
  for (std::size_t i = 0; i < take; ++i) {
    if (idx.hub_order[i] >= graph.nodes.size()) throw InvariantError("hub order names a node outside the graph");
    seeds.add(idx.hub_order[i], 0.0f);
  }
  return QueryStage::Hub;
}

// Sets what the result says of itself once its hits are in: stage, matched, term coverage, handoff
// and confidence. `top_similarity` is the dense similarity of the top hit, when there is one.
void set_verdict(QueryResult& result, QueryStage stage, double coverage, const DenseOutcome& dense_out,
                 const DenseQuery* dense, std::optional<float> top_similarity) {
  result.stage = stage;
  result.matched = stage != QueryStage::Hub && stage != QueryStage::EmptyMemory;
  result.term_coverage = is_lexical(stage) ? coverage : 0.0;
  if (stage == QueryStage::Hub) {
    result.handoff = true;
  } else {
    bool handoff = result.term_coverage < 0.5 && !dense_out.support;
    if (stage == QueryStage::Fuzzy && dense != nullptr && dense->fuzzy_requires_dense && top_similarity.has_value() &&
        *top_similarity < dense->min_similarity) {
      handoff = true;
    }
    result.handoff = handoff;
  }
  if (stage == QueryStage::Dense) {
    result.confidence = std::min(1.0, 0.5 * dense_out.similarity.value_or(0.0));
  } else {
    const double s = dense_out.support ? 0.5 : 0.0;
    result.confidence = std::min(1.0, stage_weight(stage) * (0.5 + 0.5 * std::max(result.term_coverage, s)));
  }
  result.dense_similarity = dense_out.similarity;
}

}  // namespace

std::vector<NodeIndex> match_lowercase_names(const Graph& graph, std::string_view needle) {
  const std::size_t n = graph.lowercase_names.size();
  auto matches = [&](std::size_t i) {
    const auto& [lid, llabel] = graph.lowercase_names[i];
    return contains(lid, needle) || contains(llabel, needle);
  };
  std::vector<NodeIndex> out;
  if (n < kParallelScanMin) {
    for (std::size_t i = 0; i < n; ++i) {
      if (matches(i)) out.push_back(i);
    }
    return out;
  }
  // One flag per node, written by the workers and read back in node order, so the result equals
  // the serial scan's whatever the scheduling.
  std::vector<unsigned char> flags(n, 0);
  parallel::parallel_for(n, 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) flags[i] = matches(i) ? 1 : 0;
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (flags[i]) out.push_back(i);
  }
  return out;
}

std::vector<NodeIndex> function_neighbours(const Graph& graph, NodeIndex node) {
  std::vector<NodeIndex> out;
  for (NodeIndex nb : graph.adjacency[node]) {
    if (graph.nodes[nb].level == NodeLevel::Function) out.push_back(nb);
  }
  return out;
}

void lift_to_functions(const Graph& graph, std::span<const std::uint8_t> is_function, ScoreMap& seeds,
                       ScoreMap& scratch) {
  if (is_function.size() != graph.nodes.size()) throw InvariantError("lift: level flags do not match the graph");
  // The common case: every seed is a function node, so each keeps its score (added to a fresh 0.0,
  // which only turns -0.0 into +0.0) and nothing else lands anywhere. Done in place, it skips the
  // ascending pass and the second map. Entry order carries no meaning.
  // Normalising in the same pass is harmless when a non-function seed turns up: the general path
  // below adds every value to a fresh 0.0 again, and 0.0 + (0.0 + v) == 0.0 + v.
  bool all_functions = !seeds.empty();
  for (std::uint32_t s : seeds.nodes()) {
    if (!is_function[s]) {
      all_functions = false;
      break;
    }
    seeds.set(s, 0.0f + seeds.value_of(s));
  }
  if (all_functions) return;
  if (scratch.capacity_nodes() != graph.nodes.size()) {
    scratch.reset(graph.nodes.size());
  } else {
    scratch.clear();
  }
  for (std::uint32_t s : seeds.nodes_ascending()) {
    const float score = seeds.get(s);
    if (is_function[s]) {
      scratch.add(s, score);
      continue;
    }
    std::size_t m = 0;
    for (NodeIndex nb : graph.adjacency[s]) m += is_function[nb];
    if (m == 0) continue;
    const float share = (score * 0.5f) / std::sqrt(static_cast<float>(m));
    for (NodeIndex nb : graph.adjacency[s]) {
      if (is_function[nb]) scratch.add(nb, share);
    }
  }
  if (!scratch.empty()) std::swap(seeds, scratch);
}

void lift_to_functions(const Graph& graph, ScoreMap& seeds, ScoreMap& scratch) {
  std::vector<std::uint8_t> is_function(graph.nodes.size());
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) is_function[i] = graph.nodes[i].level == NodeLevel::Function;
  lift_to_functions(graph, is_function, seeds, scratch);
}

bool rank_less(const Graph& graph, const ScoredNode& a, const ScoredNode& b) {
  const bool na = std::isnan(a.score);
  const bool nb = std::isnan(b.score);
  if (na != nb) return nb;  // numbers before scores that are not numbers
  if (!na && a.score != b.score) return a.score > b.score;
  const std::uint8_t pa = level_priority(graph.nodes[a.node].level);
  const std::uint8_t pb = level_priority(graph.nodes[b.node].level);
  if (pa != pb) return pa < pb;
  const std::size_t da = degree(graph, a.node);
  const std::size_t db = degree(graph, b.node);
  if (da != db) return da > db;
  return graph.nodes[a.node].id < graph.nodes[b.node].id;
}

QueryResult run_query(const Graph& graph, const TermIndex& idx, std::string_view query_text, std::size_t k,
                      const DenseQuery* dense) {
  QueryResult result;
  result.query = std::string(query_text);
  if (k == 0) k = 1;
  if (graph.nodes.empty()) {
    result.matched = false;
    result.handoff = true;
    result.stage = QueryStage::EmptyMemory;
    return result;
  }
  check_pairing(graph, idx);

  const std::vector<std::string> terms = text::filter_stopwords(text::tokenize(query_text));
  // Substring candidates are needed before the stage is known: the exact stage uses them too.
  const std::vector<NodeIndex> candidates = substring_candidates(graph, idx, query_text, terms);
  ScoreMap seeds(graph.nodes.size());
  std::vector<index::Correction> corrections;
  QueryStage stage = seed_stage(graph, idx, terms, candidates, k, seeds, corrections);  // the dense side may change it
  const double coverage = term_coverage(graph, idx, stage, terms, candidates, corrections);

  if (is_lexical(stage)) {
    ScoreMap scratch;
    lift_to_functions(graph, idx.is_function, seeds, scratch);
  }

  // rank_less is a total order (ids are unique), so selecting only the prefix that can survive
  // the cut gives the same items as a full stable sort. The dense side reads up to kDenseListSize.
  const std::size_t keep = std::min(seeds.size(), dense != nullptr ? std::max(k, kDenseListSize) : k);
  std::vector<ScoredNode> ranking = best_ranked(graph, idx, seeds, keep);

  DenseOutcome dense_out;
  if (dense != nullptr) dense_out = apply_dense_side(graph, ranking, stage, *dense);

  if (ranking.size() > k) ranking.resize(k);

  std::optional<float> top_similarity;
  if (dense != nullptr && !dense->rows.empty() && !ranking.empty()) {
    top_similarity = top_hit_similarity(*dense, static_cast<NodeIndex>(ranking.front().node));
  }

  auto [hits, blocks] = build_hits(graph, ranking, stage == QueryStage::Hub);
  result.blocks = build_blocks(graph, blocks);
  result.hits = std::move(hits);
  set_verdict(result, stage, coverage, dense_out, dense, top_similarity);
  if (stage == QueryStage::Fuzzy) result.corrections = std::move(corrections);
  return result;
}

}  // namespace selvarin::query
