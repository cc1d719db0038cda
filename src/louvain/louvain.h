// Single-level Louvain community detection over an edge list of named nodes.
//
// Contract: one level of local moving (no aggregation into super-nodes) with a fixed visiting
// order, candidate communities in ascending id order, moves only on a strictly positive gain and
// at most `kMaxPasses` passes, so the same edge list always gives the same labels. Every
// occurrence of a pair weighs 1; a pair of equal names is allowed.
//
// Thread safety: the functions are pure and share nothing; call them from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace selvarin::louvain {

inline constexpr int kMaxPasses = 20;

struct Communities {
  // Distinct names in order of first appearance along the edge list (first name of a pair first).
  std::vector<std::string> names;
  // One label per name, numbered densely from 0 in order of first appearance along `names`.
  std::vector<std::uint32_t> labels;
};

Communities louvain_communities(std::span<const std::pair<std::string, std::string>> edges);

// The same clustering over nodes already numbered 0..node_count-1 in order of first appearance
// along `edges` (each pair's first end before its second). Returns one label per node. Every index
// of `edges` must be below `node_count`.
std::vector<std::uint32_t> louvain_labels(std::size_t node_count,
                                          std::span<const std::pair<std::uint32_t, std::uint32_t>> edges);

// Adjacency in compressed form: the entries of node i are neighbours[offsets[i] .. offsets[i+1]),
// in edge order, each of weight 1.0 (a pair listed twice gives two entries).
struct Adjacency {
  std::vector<std::size_t> offsets;  // node_count + 1 values
  std::vector<std::uint32_t> neighbours;
};

// Per node, the sum of the weights of its adjacency entries, taken in order.
std::vector<double> weighted_degrees(const Adjacency& adjacency);

// Dense labels from community ids: the first community met in node order gets 0, the next 1, ...
std::vector<std::uint32_t> relabel_communities(std::span<const std::uint32_t> community);

}  // namespace selvarin::louvain
