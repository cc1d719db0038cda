// Small hand-made graphs for the retrieval tests: nodes given as (id, label, text), undirected
// edges by node index, and optional named blocks (by default one block holding every node).
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "text/text.h"

namespace selvarin::testing {

struct NodeSpec {
  std::string id;
  std::string label;
  std::string text;
};

struct BlockSpec {
  std::string name;
  std::vector<std::size_t> members;
};

// Nodes take their index from their place in nodes. Edge ends and block members are such indices
// and must stay below nodes.size().
inline graph::Graph make_graph(const std::vector<NodeSpec>& nodes,
                               const std::vector<std::pair<std::size_t, std::size_t>>& edges = {},
                               std::vector<BlockSpec> blocks = {}) {
  graph::Graph g;
  for (const NodeSpec& n : nodes) {
    graph::GraphNode node;
    node.id = n.id;
    node.label = n.label;
    node.text = n.text;
    node.level = graph::level_of_id(n.id);
    // The stored index is the node's place, read before push_back; a repeated id keeps the first
    // index, since emplace does not overwrite.
    g.node_index.emplace(n.id, g.nodes.size());
    g.lowercase_names.emplace_back(text::to_lower_full(n.id), text::to_lower_full(n.label));
    g.nodes.push_back(std::move(node));
  }
  g.adjacency.resize(nodes.size());
  // Self-loops are dropped, and a pair already stored in either direction is skipped:
  // {(0,1),(1,0),(2,2)} gives one edge and edge_count 1.
  for (auto [a, b] : edges) {
    if (a == b) continue;
    auto& la = g.adjacency[a];
    if (std::find(la.begin(), la.end(), b) != la.end()) continue;
    la.push_back(b);
    g.adjacency[b].push_back(a);
    ++g.edge_count;
  }
  // With no blocks given, one block "C - all" holds every node, so each node's block is 0.
  if (blocks.empty() && !nodes.empty()) {
    BlockSpec all{"C - all", {}};
    for (std::size_t i = 0; i < nodes.size(); ++i) all.members.push_back(i);
    blocks.push_back(std::move(all));
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    graph::Block block;
    block.name = blocks[b].name;
    block.members = blocks[b].members;
    // A node listed in several blocks keeps the index of the last.
    for (std::size_t m : block.members) g.nodes[m].block = b;
    g.blocks.push_back(std::move(block));
  }
  return g;
}

}  // namespace selvarin::testing
