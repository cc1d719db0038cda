// Single-level Louvain local moving.
//
// Nodes are numbered by first appearance along the edge list and every node starts alone in its
// own community (community ids are node indices). A pass visits the nodes in index order; for a
// node it sums the edge weights toward each neighbouring community, then compares the modularity
// gain of joining each candidate (in ascending community id) against staying, taking a candidate
// only when its gain is strictly larger than the best so far (which starts at 0 for staying).
// Moves take effect at once. Passes repeat while one moved a node, at most kMaxPasses times; the
// final community ids are renumbered densely in order of first appearance.
//
// The gain arithmetic is done in doubles in exactly the order below, so that ties (and the exact
// zeros that must not count as improvements) come out the same on every run and every machine.
// The neighbour weights are gathered in a dense scratch array plus a list of touched communities
// instead of an ordered map per visit. The candidates are then compared in the order they were
// touched, with ties going to the smaller community id: that picks exactly the community that a
// scan in ascending id with a strict comparison picks, without sorting the candidates.
#include "louvain/louvain.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "core/string_hash.h"

namespace selvarin::louvain {
namespace {

using Edge = std::pair<std::uint32_t, std::uint32_t>;

Adjacency build_adjacency(std::size_t node_count, std::span<const Edge> edges) {
  Adjacency adj;
  adj.offsets.assign(node_count + 1, 0);
  for (const auto& [a, b] : edges) {
    ++adj.offsets[a + 1];
    ++adj.offsets[b + 1];
  }
  for (std::size_t i = 0; i < node_count; ++i) adj.offsets[i + 1] += adj.offsets[i];
  adj.neighbours.resize(adj.offsets[node_count]);
  std::vector<std::size_t> fill(adj.offsets.begin(), adj.offsets.end() - 1);
  // Pair (a, b) appends b to a's entries, then a to b's: a self pair gives a two entries.
  for (const auto& [a, b] : edges) {
    adj.neighbours[fill[a]++] = b;
    adj.neighbours[fill[b]++] = a;
  }
  return adj;
}

}  // namespace

std::vector<double> weighted_degrees(const Adjacency& adjacency) {
  const std::size_t n = adjacency.offsets.empty() ? 0 : adjacency.offsets.size() - 1;
  std::vector<double> k(n, 0.0);
  // Every entry weighs 1.0, so the in-order sum is the entry count (exact below 2^53).
  for (std::size_t i = 0; i < n; ++i) {
    k[i] = static_cast<double>(adjacency.offsets[i + 1] - adjacency.offsets[i]);
  }
  return k;
}

std::vector<std::uint32_t> relabel_communities(std::span<const std::uint32_t> community) {
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> label_of(community.size(), kNone);
  std::vector<std::uint32_t> labels(community.size());
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < community.size(); ++i) {
    const std::uint32_t c = community[i];
    if (c >= label_of.size()) label_of.resize(static_cast<std::size_t>(c) + 1, kNone);
    if (label_of[c] == kNone) label_of[c] = next++;
    labels[i] = label_of[c];
  }
  return labels;
}

std::vector<std::uint32_t> louvain_labels(std::size_t node_count, std::span<const Edge> edges) {
  if (node_count > std::numeric_limits<std::uint32_t>::max()) {
    throw InvariantError("louvain: too many nodes for 32-bit indices");
  }
  for (const auto& [a, b] : edges) {
    if (a >= node_count || b >= node_count) throw InvariantError("louvain: edge end out of range");
  }
  if (node_count == 0) return {};

  const Adjacency adj = build_adjacency(node_count, edges);
  const std::vector<double> k = weighted_degrees(adj);
  const double m = static_cast<double>(edges.size());
  const double two_m_sq = (m + m) * m;

  std::vector<std::uint32_t> community(node_count);
  for (std::size_t i = 0; i < node_count; ++i) community[i] = static_cast<std::uint32_t>(i);

  // Per community: its total degree, and scratch for the node being visited (the weight toward
  // the community and the visit that last touched it). Kept side by side so a neighbouring
  // community costs one cache line rather than three.
  struct CommunityState {
    double tot;
    double weight;
    std::uint64_t visit;  // 0: never touched; otherwise 1 + the visit number
  };
  std::vector<CommunityState> state(node_count);
  for (std::size_t c = 0; c < node_count; ++c) state[c] = {k[c], 0.0, 0};
  std::vector<std::uint32_t> touched;
  std::uint64_t visit = 0;

  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    bool moved = false;
    for (std::size_t i = 0; i < node_count; ++i) {
      const std::uint32_t ci = community[i];
      const double ki = k[i];
      ++visit;

      touched.clear();
      for (std::size_t e = adj.offsets[i]; e < adj.offsets[i + 1]; ++e) {
        const std::uint32_t c = community[adj.neighbours[e]];
        CommunityState& st = state[c];
        if (st.visit != visit) {
          st.visit = visit;
          st.weight = 0.0;
          touched.push_back(c);
        }
        st.weight += 1.0;
      }

      const double w_own = state[ci].visit == visit ? state[ci].weight : 0.0;
      const double own = w_own / m - (ki * (state[ci].tot - ki)) / two_m_sq;

      std::uint32_t best = ci;
      double best_gain = 0.0;
      for (const std::uint32_t c : touched) {
        if (c == ci) continue;
        const double gain = (state[c].weight / m - (state[c].tot * ki) / two_m_sq) - own;
        // Scanning in ascending id with a strict comparison keeps the first of equal gains; the
        // touched list is in neighbour order instead, so an equal gain wins when its id is smaller.
        // Only gains above zero ever replace staying.
        if (gain > best_gain || (gain == best_gain && best != ci && c < best)) {
          best = c;
          best_gain = gain;
        }
      }

      if (best != ci) {
        state[ci].tot = state[ci].tot - ki;
        state[best].tot = state[best].tot + ki;
        community[i] = best;
        moved = true;
      }
    }
    if (!moved) break;
  }
  return relabel_communities(community);
}

Communities louvain_communities(std::span<const std::pair<std::string, std::string>> edges) {
  Communities out;
  if (edges.empty()) return out;

  // Views into the caller's strings; they live for the whole call.
  std::unordered_map<std::string_view, std::uint32_t, StringHash> index;
  index.reserve(edges.size());
  std::vector<Edge> numbered;
  numbered.reserve(edges.size());
  auto intern = [&](const std::string& name) {
    auto [it, inserted] = index.try_emplace(name, static_cast<std::uint32_t>(out.names.size()));
    if (inserted) {
      if (out.names.size() >= std::numeric_limits<std::uint32_t>::max()) {
        throw InvariantError("louvain: too many nodes for 32-bit indices");
      }
      out.names.push_back(name);
    }
    return it->second;
  };
  for (const auto& [a, b] : edges) {
    const std::uint32_t i = intern(a);
    const std::uint32_t j = intern(b);
    numbered.emplace_back(i, j);
  }
  out.labels = louvain_labels(out.names.size(), numbered);
  return out;
}

}  // namespace selvarin::louvain
