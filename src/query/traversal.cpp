// Graph traversal.
//
// The start is resolved by exact id lookups first (the text itself, then behind each level prefix
// in the fixed order function, data, concept, access, event) and only then by a one-hit lexical
// query, whose stage name tells the caller how the start was found. The walk is a plain
// breadth-first search over an explicit queue: nodes are emitted as they leave the queue, so the
// output lists the start, then each depth in discovery order, and every depth is a shortest hop
// count. Each expanded node's neighbour list is copied and sorted by level priority, degree and
// index, so the visiting order never depends on the order in which edges were accepted. An edge is
// recorded the first time either of its ends is expanded; edges to nodes that were queued but
// never emitted (the node limit cut the walk short) are dropped at the end.
#include "query/traversal.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>

#include "query/query.h"

namespace selvarin::query {
namespace {

constexpr std::uint64_t kUnvisited = std::numeric_limits<std::uint64_t>::max();
constexpr std::array<std::string_view, 5> kPrefixes = {"F_", "D_", "K_", "A_", "E_"};

struct ResolvedStart {
  NodeIndex node = 0;
  std::string resolved_by;
};

ResolvedStart resolve_start(const Graph& graph, const TermIndex& index, std::string_view start_text) {
  if (const auto node = graph.find(start_text)) return {*node, "id"};
  std::string id;
  for (const std::string_view prefix : kPrefixes) {
    id.assign(prefix).append(start_text);
    if (const auto node = graph.find(id)) return {*node, "id"};
  }
  const QueryResult result = run_query(graph, index, start_text, 1, nullptr);
  ResolvedStart out{0, std::string(name(result.stage))};
  // On a graph with nodes the query always has a hit whose id is a node of the graph; should that
  // ever not hold, the first node stands in rather than reading past the node list.
  if (!result.hits.empty()) {
    if (const auto node = graph.find(result.hits.front().id)) out.node = *node;
  }
  return out;
}

}  // namespace

bool neighbour_less(const Graph& graph, NodeIndex a, NodeIndex b) {
  const std::uint8_t pa = level_priority(graph.nodes[a].level);
  const std::uint8_t pb = level_priority(graph.nodes[b].level);
  if (pa != pb) return pa < pb;
  const std::size_t da = graph.adjacency[a].size();
  const std::size_t db = graph.adjacency[b].size();
  if (da != db) return da > db;
  return a < b;
}

void retain_visited_edges(std::vector<std::pair<std::string, std::string>>& edges,
                          const std::set<std::string, std::less<>>& visited) {
  std::erase_if(edges, [&](const std::pair<std::string, std::string>& e) {
    return !visited.contains(e.first) || !visited.contains(e.second);
  });
}

Traversal traverse_graph(const Graph& graph, const TermIndex& index, std::string_view start_text, std::uint64_t hops,
                         std::uint64_t limit) {
  Traversal out;
  out.resolved_by = "empty_memory";
  if (graph.nodes.empty()) return out;

  ResolvedStart start = resolve_start(graph, index, start_text);
  out.resolved_by = std::move(start.resolved_by);
  out.start = graph.nodes[start.node].id;

  const std::uint64_t max_nodes = std::max<std::uint64_t>(limit, 1);
  std::vector<std::uint64_t> depth(graph.nodes.size(), kUnvisited);
  std::set<std::pair<NodeIndex, NodeIndex>> recorded;
  std::deque<NodeIndex> queue;
  std::vector<NodeIndex> neighbours;

  depth[start.node] = 0;
  queue.push_back(start.node);
  while (!queue.empty()) {
    const NodeIndex i = queue.front();
    queue.pop_front();
    const graph::GraphNode& node = graph.nodes[i];
    out.nodes.push_back(TraversalNode{node.id, node.label, node.level, depth[i]});
    if (out.nodes.size() >= max_nodes) break;
    if (depth[i] >= hops) continue;

    neighbours = graph.adjacency[i];
    std::stable_sort(neighbours.begin(), neighbours.end(),
                     [&](NodeIndex a, NodeIndex b) { return neighbour_less(graph, a, b); });
    for (const NodeIndex j : neighbours) {
      if (depth[j] == kUnvisited) {
        depth[j] = depth[i] + 1;
        queue.push_back(j);
      }
      const NodeIndex lo = std::min(i, j);
      const NodeIndex hi = std::max(i, j);
      if (recorded.emplace(lo, hi).second) out.edges.emplace_back(graph.nodes[lo].id, graph.nodes[hi].id);
    }
  }

  std::set<std::string, std::less<>> visited;
  for (const TraversalNode& n : out.nodes) visited.insert(n.id);
  retain_visited_edges(out.edges, visited);
  return out;
}

}  // namespace selvarin::query
