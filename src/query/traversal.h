// Graph traversal: a breadth-first walk of the memory graph from a start node given as text.
//
// Contract: `traverse_graph` resolves the start text to a node (the text as an id, then the text
// behind each level prefix "F_", "D_", "K_", "A_", "E_", then the top hit of a one-hit staged
// query without dense side), walks breadth-first expanding nodes whose depth is below `hops`,
// visiting each node's neighbours in `neighbour_less` order, and emits at most max(limit, 1)
// nodes. Edges are recorded once per unordered pair from every expanded node and finally kept only
// between emitted nodes. An empty graph gives the empty traversal ("empty_memory"). Never fails.
//
// Thread safety: reads only; any number of walks may run at once on one graph and index (the
// caller holds the store's lock).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "index/term_index.h"
#include "query/records.h"

namespace selvarin::query {

// Whether neighbour a is visited before b: smaller level priority, then larger degree, then
// smaller node index. A total order.
bool neighbour_less(const graph::Graph& graph, graph::NodeIndex a, graph::NodeIndex b);

// Removes, in place and keeping the order of the rest, every edge whose ends are not both in
// `visited`.
void retain_visited_edges(std::vector<std::pair<std::string, std::string>>& edges,
                          const std::set<std::string, std::less<>>& visited);

// Walks the graph from the node that `start_text` resolves to.
Traversal traverse_graph(const graph::Graph& graph, const index::TermIndex& index, std::string_view start_text,
                         std::uint64_t hops, std::uint64_t limit);

}  // namespace selvarin::query
