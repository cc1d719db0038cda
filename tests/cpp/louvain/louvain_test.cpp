/*
 * Tests louvain_communities, which turns named edges into node names in order of first appearance
 * plus a community label for each name. Small graphs are checked by hand, and random ones against
 * reference_labels, a plain transcription that uses an ordered map per node visit. Further tests
 * pin the pass limit, the relabelling order of relabel_communities, and the invariant error
 * louvain_labels raises for an edge end outside the node count.
 */
#include "louvain/louvain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

namespace selvarin::louvain {
namespace {

using Edges = std::vector<std::pair<std::string, std::string>>;
using Labels = std::vector<std::uint32_t>;

// Prints a graph as "(a,b)(c,d)" so that SCOPED_TRACE shows which random graph failed.
std::string describe(const Edges& edges) {
  std::string s;
  for (const auto& [a, b] : edges) s += "(" + a + "," + b + ")";
  return s;
}

// names is the expected first-appearance order, and labels holds one expected community label for
// each of those names.
struct Case {
  const char* what;
  Edges edges;
  std::vector<std::string> names;
  Labels labels;
};

TEST(LouvainCommunities, SmallGraphs) {
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"pair: a joins b", {{"a", "b"}}, {"a", "b"}, {0, 0}},
      {"self pair: nothing to move to", {{"a", "a"}}, {"a"}, {0}},
      {"two separate pairs", {{"a", "b"}, {"c", "d"}}, {"a", "b", "c", "d"}, {0, 0, 1, 1}},
      // c's gain toward {a, b} is exactly zero and must not count as an improvement.
      {"path", {{"a", "b"}, {"b", "c"}, {"c", "d"}}, {"a", "b", "c", "d"}, {0, 0, 1, 1}},
      // Three candidates of equal gain: the smallest community id wins.
      {"star", {{"h", "a"}, {"h", "b"}, {"h", "c"}}, {"h", "a", "b", "c"}, {0, 0, 0, 0}},
      {"a joins c, b joins d", {{"a", "b"}, {"a", "c"}, {"b", "d"}}, {"a", "b", "c", "d"}, {0, 1, 0, 1}},
      // The repeated pair weighs two and pulls a to b first.
      {"repeated pair weighs",
       {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"a", "b"}},
       {"a", "b", "c", "d"},
       {0, 0, 0, 0}},
      // Names come in order of first appearance, the first end of a pair before the second.
      {"first appearance order", {{"z", "y"}, {"x", "z"}}, {"z", "y", "x"}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Communities got = louvain_communities(c.edges);
    EXPECT_EQ(got.names, c.names);
    EXPECT_EQ(got.labels, c.labels);
  }
}

// A straight transcription of the algorithm with an ordered map per visit, used to check the
// dense-scratch implementation; `max_passes` lets the pass limit be observed.
Labels reference_labels(const Edges& edges, int max_passes) {
  // Nodes are numbered by first appearance, the first end of a pair before the second, matching
  // the names the real function returns.
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::string> names;
  for (const auto& [a, b] : edges) {
    for (const std::string* s : {&a, &b}) {
      if (index.emplace(*s, names.size()).second) names.push_back(*s);
    }
  }
  const std::size_t n = names.size();
  if (n == 0) return {};
  std::vector<std::vector<std::pair<std::size_t, double>>> adj(n);
  double m = 0.0;
  for (const auto& [a, b] : edges) {
    const std::size_t i = index[a], j = index[b];
    // Each edge adds weight 1 in both directions, so a repeated pair adds up and a self pair puts
    // two entries in its node's own list, while m counts each edge once.
    adj[i].emplace_back(j, 1.0);
    adj[j].emplace_back(i, 1.0);
    m += 1.0;
  }
  // 2m², the denominator of the degree term. For the three-edge path, m = 3 and this is 18.
  const double two_m_sq = (m + m) * m;
  std::vector<double> k(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& [j, w] : adj[i]) k[i] += w;
  }
  std::vector<std::size_t> community(n);
  for (std::size_t i = 0; i < n; ++i) community[i] = i;
  // Every node starts alone, so each community's degree total tot starts as its node's degree.
  std::vector<double> tot = k;
  for (int pass = 1; pass <= max_passes; ++pass) {
    bool moved = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t ci = community[i];
      const double ki = k[i];
      std::map<std::size_t, double> w;
      // Sums the link weight from i into each neighbouring community. The ordered map visits
      // community ids in ascending order, so with the strict comparison below, a tie keeps the
      // smallest id.
      for (const auto& [j, wt] : adj[i]) w[community[j]] += wt;
      const double w_own = w.count(ci) ? w[ci] : 0.0;
      // Gain of staying put, with i's own degree taken out of its community's total. For pair a-b:
      // m = 1, k = 1, and own for a is 0 - 1*(1-1)/2 = 0, while moving to b gives 1/1 - 1*1/2 - 0
      // = 0.5, so a joins b.
      const double own = w_own / m - (ki * (tot[ci] - ki)) / two_m_sq;
      std::size_t best = ci;
      double best_gain = 0.0;
      for (const auto& [c, wc] : w) {
        if (c == ci) continue;
        const double gain = (wc / m - (tot[c] * ki) / two_m_sq) - own;
        // Only a strictly positive gain moves a node, so a gain of exactly zero (c in the path
        // case) keeps it where it is.
        if (gain > best_gain) {
          best = c;
          best_gain = gain;
        }
      }
      if (best != ci) {
        tot[ci] -= ki;
        tot[best] += ki;
        community[i] = best;
        moved = true;
      }
    }
    // Stops early once a whole sweep moves nothing; otherwise the loop ends after max_passes
    // sweeps.
    if (!moved) break;
  }
  // Communities are numbered by the first node, in index order, that belongs to each.
  std::map<std::size_t, std::uint32_t> label_of;
  Labels labels;
  for (std::size_t i = 0; i < n; ++i) {
    labels.push_back(label_of.emplace(community[i], static_cast<std::uint32_t>(label_of.size())).first->second);
  }
  return labels;
}

Edges numbered_edges(const std::vector<std::pair<int, int>>& pairs) {
  Edges edges;
  auto name = [](int v) {
    std::string s = "n";
    s += std::to_string(v);
    return s;
  };
  for (const auto& [a, b] : pairs) edges.emplace_back(name(a), name(b));
  return edges;
}

// This graph still moves nodes in its 21st pass and settles only in the 22nd, so the result after
// 20 passes differs from the converged one (and from the one after 19 or 21 passes).
TEST(LouvainCommunities, StopsAfterTwentyPasses) {
  const Edges edges = numbered_edges({
      {18, 7},  {22, 19}, {10, 26}, {18, 18}, {38, 7},  {7, 22},  {2, 6},   {0, 3},   {30, 8},  {18, 6},
      {23, 16}, {12, 19}, {3, 6},   {19, 5},  {21, 15}, {21, 25}, {22, 3},  {37, 16}, {24, 35}, {24, 8},
      {1, 6},   {27, 18}, {7, 23},  {38, 24}, {13, 3},  {10, 21}, {27, 26}, {18, 19}, {34, 46}, {12, 18},
      {33, 24}, {38, 49}, {13, 30}, {5, 25},  {10, 25}, {18, 22}, {7, 19},  {3, 7},   {43, 39}, {29, 8},
      {9, 4},   {34, 36}, {7, 6},   {38, 33}, {45, 31}, {6, 33},  {7, 21},  {14, 25}, {36, 49}, {21, 29},
      {24, 16}, {9, 2},   {26, 6},  {2, 10},  {41, 4},  {35, 1},  {8, 25},  {22, 2},  {26, 41}, {12, 14},
      {11, 15}, {10, 6},  {1, 24},  {47, 4},  {24, 23}, {11, 16}, {20, 36}, {14, 25}, {2, 20},  {16, 1},
      {23, 26}, {10, 0},  {2, 4},   {15, 21}, {12, 4},  {14, 3},  {19, 0},  {15, 37}, {34, 45},
  });
  const Labels after_twenty = {0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 5, 5, 6, 6, 0, 1, 7, 7, 1, 7, 6,
                               6, 6, 2, 5, 8, 8, 3, 3, 9, 9, 5, 4, 4, 8, 10, 10, 1, 2, 7, 4, 8};
  const Communities got = louvain_communities(edges);
  EXPECT_EQ(got.labels, after_twenty);
  EXPECT_EQ(reference_labels(edges, 20), after_twenty);
  EXPECT_NE(reference_labels(edges, 19), after_twenty);
  EXPECT_NE(reference_labels(edges, 21), after_twenty);
  // The converged result differs from the one after twenty passes, so this test depends on the cap
  // being exactly twenty.
  EXPECT_NE(reference_labels(edges, 1000), after_twenty);
}

// Random multigraphs with repeats and self pairs against the plain transcription.
TEST(LouvainCommunities, MatchesReferenceOnRandomGraphs) {
  // A fixed seed makes every failing graph reproducible. Graphs have 2 to 41 possible nodes and 1
  // to 120 edges, and only nodes that appear in an edge get names.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    const int nodes = 2 + static_cast<int>(rng() % 40);
    const int edge_count = 1 + static_cast<int>(rng() % 120);
    std::vector<std::pair<int, int>> pairs;
    for (int e = 0; e < edge_count; ++e) {
      pairs.emplace_back(static_cast<int>(rng() % nodes), static_cast<int>(rng() % nodes));
    }
    const Edges edges = numbered_edges(pairs);
    SCOPED_TRACE(describe(edges));
    EXPECT_EQ(louvain_communities(edges).labels, reference_labels(edges, kMaxPasses));
  }
}

TEST(LouvainCommunities, RelabelsInOrderOfFirstAppearance) {
  const std::vector<std::pair<Labels, Labels>> cases = {
      {{}, {}},
      {{3, 3, 1, 3, 0}, {0, 0, 1, 0, 2}},
      {{2, 1, 0}, {0, 1, 2}},
  };
  for (const auto& [community, want] : cases) {
    EXPECT_EQ(relabel_communities(community), want);
  }
}

TEST(LouvainLabels, EdgeEndOutOfRangeIsAnInvariantError) {
  // With two nodes, the valid ends are 0 and 1, so an end of 2 must throw.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> edges = {{0, 2}};
  EXPECT_THROW(louvain_labels(2, edges), InvariantError);
}

}  // namespace
}  // namespace selvarin::louvain
