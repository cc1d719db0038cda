// Hits and blocks: the last step of a staged query, turning the final ranking (already cut to k)
// into `Hit` records scaled to the top score and one `BlockContext` per block the hits touch.
//
// Contract: every node index of the ranking indexes the graph's nodes and every node's block
// indexes the graph's blocks (both hold for a ranking taken from the same graph).
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "query/query.h"
#include "query/records.h"

namespace selvarin::query {

using graph::BlockIndex;

// One hit per item, scores divided by max(first score, 1e-9) (0.0 for every hit when
// `zero_scores`), and the distinct blocks of the hit nodes in order of first appearance.
std::pair<std::vector<Hit>, std::vector<BlockIndex>> build_hits(const Graph& graph,
                                                                 std::span<const ScoredNode> ranking,
                                                                 bool zero_scores);

// One context per block, in the given order: its first 24 members by `member_less` and its size.
std::vector<BlockContext> build_blocks(const Graph& graph, std::span<const BlockIndex> blocks);

// The ids of the first min(n, size) nodes, in order.
std::vector<std::string> member_names(const Graph& graph, std::span<const NodeIndex> members, std::size_t n);

// Whether member a ranks before member b: smaller level priority, then larger degree. Members equal
// on both keep their block order, so sort with a stable sort.
bool member_less(const Graph& graph, NodeIndex a, NodeIndex b);

}  // namespace selvarin::query
