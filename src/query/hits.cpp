// Hits and block contexts of a query result.
//
// A block can hold thousands of members while only its first 24 are shown, so the member ranking
// is a partial sort keyed on (level priority, degree descending, position in the block): the
// position key makes the order total and gives exactly the prefix a full stable sort would give.
#include "query/hits.h"

#include <algorithm>
#include <cstdint>

#include "core/error.h"

namespace selvarin::query {

namespace {

constexpr std::size_t kBlockMembersShown = 24;

const graph::GraphNode& node_at(const Graph& g, std::uint64_t i) {
  if (i >= g.nodes.size()) throw InvariantError("ranking names a node outside the graph");
  return g.nodes[i];
}

const graph::Block& block_at(const Graph& g, BlockIndex b) {
  if (b >= g.blocks.size()) throw InvariantError("node names a block outside the graph");
  return g.blocks[b];
}

std::size_t degree(const Graph& g, NodeIndex i) { return i < g.adjacency.size() ? g.adjacency[i].size() : 0; }

}  // namespace

std::pair<std::vector<Hit>, std::vector<BlockIndex>> build_hits(const Graph& graph,
                                                                 std::span<const ScoredNode> ranking,
                                                                 bool zero_scores) {
  std::pair<std::vector<Hit>, std::vector<BlockIndex>> out;
  if (ranking.empty()) return out;
  const float first = ranking.front().score;
  // Written so that a first score that is not a number also falls back to the floor.
  const float top = first > 1e-9f ? first : 1e-9f;
  auto& [hits, blocks] = out;
  hits.reserve(ranking.size());
  for (const ScoredNode& item : ranking) {
    const graph::GraphNode& node = node_at(graph, item.node);
    Hit h;
    h.id = node.id;
    h.label = node.label;
    h.level = node.level;
    h.block = block_at(graph, node.block).name;
    h.score = zero_scores ? 0.0 : static_cast<double>(item.score / top);
    h.text = node.text;
    hits.push_back(std::move(h));
    if (std::find(blocks.begin(), blocks.end(), node.block) == blocks.end()) blocks.push_back(node.block);
  }
  return out;
}

bool member_less(const Graph& graph, NodeIndex a, NodeIndex b) {
  const std::uint8_t pa = level_priority(node_at(graph, a).level);
  const std::uint8_t pb = level_priority(node_at(graph, b).level);
  if (pa != pb) return pa < pb;
  return degree(graph, a) > degree(graph, b);
}

std::vector<std::string> member_names(const Graph& graph, std::span<const NodeIndex> members, std::size_t n) {
  const std::size_t take = std::min(n, members.size());
  std::vector<std::string> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back(node_at(graph, members[i]).id);
  return out;
}

std::vector<BlockContext> build_blocks(const Graph& graph, std::span<const BlockIndex> blocks) {
  std::vector<BlockContext> out;
  out.reserve(blocks.size());
  struct Key {
    std::uint8_t priority;
    std::size_t degree;
    std::size_t position;
    NodeIndex node;
  };
  std::vector<Key> keys;
  std::vector<NodeIndex> ranked;
  for (BlockIndex b : blocks) {
    const graph::Block& block = block_at(graph, b);
    keys.clear();
    keys.reserve(block.members.size());
    for (std::size_t pos = 0; pos < block.members.size(); ++pos) {
      const NodeIndex m = block.members[pos];
      keys.push_back({level_priority(node_at(graph, m).level), degree(graph, m), pos, m});
    }
    const std::size_t take = std::min(kBlockMembersShown, keys.size());
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(take), keys.end(),
                      [](const Key& x, const Key& y) {
                        if (x.priority != y.priority) return x.priority < y.priority;
                        if (x.degree != y.degree) return x.degree > y.degree;
                        return x.position < y.position;
                      });
    ranked.clear();
    for (std::size_t i = 0; i < take; ++i) ranked.push_back(keys[i].node);
    BlockContext ctx;
    ctx.name = block.name;
    ctx.members = member_names(graph, ranked, kBlockMembersShown);
    ctx.size = block.members.size();
    out.push_back(std::move(ctx));
  }
  return out;
}

}  // namespace selvarin::query
