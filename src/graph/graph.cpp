// Graph builder.
//
// The store's records become an edge list (each ATF's data connections, access and events items,
// links between known ATF ids, concept links; repeats kept). Function nodes of the ATFs are created
// first in ATF order, then every other node in order of first appearance along the edge list. An
// edge joins two distinct nodes once, whatever the number of repeats, and adjacency lists follow
// the order in which edges are accepted. The clustering sees the raw edge list, repeats included:
// each community becomes a block named after its function members (one name) or its group number,
// every node left over gets a block of its own, and the blocks are ordered by their smallest member
// id. Nothing here depends on hash-map iteration order, so the deterministic graph is a function of
// the records alone.
//
// The clustering numbers its nodes by first appearance along the edge list; those are exactly the
// distinct edge ends, so the interned node indices are renumbered into that order and the Louvain
// core runs over integers rather than hashing every id a second time.
#include "graph/graph.h"

#include <algorithm>
#include <numeric>
#include <span>
#include <unordered_set>


#include "core/error.h"
#include "core/parallel.h"
#include "graph/internal.h"
#include "fastmemory/cluster/topology.h"
#include "louvain/louvain.h"
#include "text/text.h"

namespace selvarin::graph {
namespace {

constexpr std::string_view kFunctionPrefix = "F_";

// The node's name: the id after its two-character prefix (empty for a shorter id).
std::string_view node_name(std::string_view id) { return id.size() >= 2 ? id.substr(2) : std::string_view{}; }

std::string prefixed(std::string_view prefix, std::string_view name) {
  std::string s;
  s.reserve(prefix.size() + name.size());
  s.append(prefix);
  s.append(name);
  return s;
}

// Calls emit(a, b) for every edge named by the records, in order: per record its data
// connections as written (an empty one gives "D_"), then its trimmed non-empty access items, then
// its events items. The views are valid only during the call; one pair of buffers is reused.
template <class Emit>
void for_each_atf_edge(std::span<const ingest::Atf> atfs, Emit&& emit) {
  std::string f, other;
  auto end_with = [&](std::string_view prefix, std::string_view name) -> std::string_view {
    other.assign(prefix);
    other.append(name);
    return other;
  };
  for (const ingest::Atf& atf : atfs) {
    f.assign(kFunctionPrefix);
    f.append(atf.id);
    for (const std::string& d : atf.data_connections) emit(std::string_view(f), end_with("D_", d));
    for (std::string_view item : text::comma_items(atf.access)) emit(std::string_view(f), end_with("A_", item));
    for (std::string_view item : text::comma_items(atf.events)) emit(std::string_view(f), end_with("E_", item));
  }
}

// The whole edge list, in order: the records' own edges, then links whose target is a known record
// other than the source, then the concept links. Repeats are kept; link and concept texts are used
// as they stand.
template <class IsAtfId, class Emit>
void for_each_graph_edge(const GraphInput& input, IsAtfId&& is_atf_id, Emit&& emit) {
  for_each_atf_edge(input.atfs, emit);
  std::string a, b;
  for (const auto& [source, target] : input.links) {
    if (target == source || !is_atf_id(target)) continue;
    a.assign(kFunctionPrefix).append(source);
    b.assign(kFunctionPrefix).append(target);
    emit(std::string_view(a), std::string_view(b));
  }
  for (const auto& [atf_id, term] : input.concepts) {
    a.assign(kFunctionPrefix).append(atf_id);
    b.assign("K_").append(term);
    emit(std::string_view(a), std::string_view(b));
  }
}

// Marks, per edge, whether it is the first edge joining its unordered pair of distinct nodes.
// Edges are bucketed by their smaller end with a stable counting sort, so within a bucket they stay
// in edge order; a stamp per larger end then finds the first occurrence of each pair. Linear in the
// number of nodes and edges, with no hashing.
std::vector<char> first_occurrences(std::size_t node_count, std::span<const std::pair<NodeIndex, NodeIndex>> ends) {
  std::vector<char> first(ends.size(), 0);
  std::vector<std::uint32_t> bucket_start(node_count + 1, 0);
  for (const auto& [i, j] : ends) {
    if (i != j) ++bucket_start[std::min(i, j) + 1];
  }
  for (std::size_t u = 0; u < node_count; ++u) bucket_start[u + 1] += bucket_start[u];
  std::vector<std::uint32_t> by_smaller(bucket_start[node_count]);
  {
    std::vector<std::uint32_t> fill(bucket_start.begin(), bucket_start.end() - 1);
    for (std::size_t e = 0; e < ends.size(); ++e) {
      const auto [i, j] = ends[e];
      if (i != j) by_smaller[fill[std::min(i, j)]++] = static_cast<std::uint32_t>(e);
    }
  }
  // stamp[v] == u + 1 once the pair {u, v} has been seen in u's bucket.
  std::vector<std::uint32_t> stamp(node_count, 0);
  for (std::size_t u = 0; u < node_count; ++u) {
    for (std::uint32_t p = bucket_start[u]; p < bucket_start[u + 1]; ++p) {
      const std::uint32_t e = by_smaller[p];
      const NodeIndex v = std::max(ends[e].first, ends[e].second);
      if (stamp[v] != u + 1) {
        stamp[v] = static_cast<std::uint32_t>(u + 1);
        first[e] = 1;
      }
    }
  }
  return first;
}

using internal::Groups;

// Louvain over the raw edge list, given as pairs of node indices. Groups come out in label order,
// each listing its nodes in order of first appearance along the edge list.
Groups louvain_groups(std::size_t node_count, std::span<const std::pair<NodeIndex, NodeIndex>> ends) {
  constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> position(node_count, kUnseen);
  std::vector<NodeIndex> names;  // node index of each name, in order of first appearance
  std::vector<std::pair<std::uint32_t, std::uint32_t>> numbered;
  numbered.reserve(ends.size());
  auto number = [&](NodeIndex node) {
    if (position[node] == kUnseen) {
      position[node] = static_cast<std::uint32_t>(names.size());
      names.push_back(node);
    }
    return position[node];
  };
  for (const auto& [a, b] : ends) {
    const std::uint32_t i = number(a);
    const std::uint32_t j = number(b);
    numbered.emplace_back(i, j);
  }
  if (names.empty()) return {};
  const std::vector<std::uint32_t> labels = louvain::louvain_labels(names.size(), numbered);
  const std::uint32_t group_count = *std::max_element(labels.begin(), labels.end()) + 1;
  Groups groups(group_count);
  for (std::size_t p = 0; p < names.size(); ++p) groups[labels[p]].push_back(names[p]);
  return groups;
}

// The smallest member id of a block, or null for a block without members.
const std::string* block_key(const Graph& g, const Block& block) {
  const std::string* key = nullptr;
  for (const NodeIndex m : block.members) {
    const std::string& id = g.nodes[m].id;
    // std::string compares bytes as unsigned chars, a proper prefix first.
    if (key == nullptr || id < *key) key = &id;
  }
  return key;
}

// A null key (no members) goes before every id.
bool key_less(const std::string* a, const std::string* b) {
  if (b == nullptr) return false;
  if (a == nullptr) return true;
  return *a < *b;
}

// Stable order of blocks by smallest member id; returns the permutation (new position -> old).
// Keys are computed once per block rather than once per comparison.
std::vector<BlockIndex> block_order(const Graph& g) {
  std::vector<const std::string*> keys(g.blocks.size());
  for (BlockIndex b = 0; b < g.blocks.size(); ++b) keys[b] = block_key(g, g.blocks[b]);
  std::vector<BlockIndex> perm(g.blocks.size());
  std::iota(perm.begin(), perm.end(), BlockIndex{0});
  std::stable_sort(perm.begin(), perm.end(), [&](BlockIndex a, BlockIndex b) { return key_less(keys[a], keys[b]); });
  return perm;
}

}  // namespace

namespace internal {

Groups groups_of_ids(const Graph& g, std::span<const std::vector<std::string>> id_groups) {
  Groups groups;
  groups.reserve(id_groups.size());
  for (const std::vector<std::string>& ids : id_groups) {
    std::vector<NodeIndex>& group = groups.emplace_back();
    group.reserve(ids.size());
    for (const std::string& id : ids) {
      if (const auto node = g.find(id)) group.push_back(*node);
    }
  }
  return groups;
}

void assign_blocks(Graph& g, const Groups& groups) {
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const std::vector<NodeIndex>& members = groups[k];
    // A group without members makes no block, but its group number stays used.
    if (members.empty()) continue;
    for (const NodeIndex m : members) {
      if (m >= g.nodes.size()) throw InvariantError("graph: group member out of range");
    }
    std::size_t function_members = 0;
    const GraphNode* single = nullptr;
    for (const NodeIndex m : members) {
      if (g.nodes[m].level == NodeLevel::Function) {
        if (function_members++ == 0) single = &g.nodes[m];
      }
    }
    Block block;
    if (function_members == 0) {
      block.name = "C - Data_" + std::to_string(k);
    } else if (function_members == 1) {
      block.name = prefixed("C - ", node_name(single->id));
    } else {
      block.name = "C - Community_" + std::to_string(k);
    }
    const BlockIndex b = g.blocks.size();
    for (const NodeIndex m : members) g.nodes[m].block = b;
    block.members = members;
    g.blocks.push_back(std::move(block));
  }

  for (NodeIndex i = 0; i < g.nodes.size(); ++i) {
    if (g.nodes[i].block != kUnassignedBlock) continue;
    g.nodes[i].block = g.blocks.size();
    g.blocks.push_back(Block{prefixed("C - ", node_name(g.nodes[i].id)), {i}});
  }

  // Move each block once into its sorted position, then renumber the nodes' block fields.
  const std::vector<BlockIndex> perm = block_order(g);
  std::vector<Block> ordered(g.blocks.size());
  std::vector<BlockIndex> new_position(g.blocks.size());
  for (BlockIndex pos = 0; pos < perm.size(); ++pos) {
    ordered[pos] = std::move(g.blocks[perm[pos]]);
    new_position[perm[pos]] = pos;
  }
  g.blocks = std::move(ordered);
  for (Block& block : g.blocks) std::sort(block.members.begin(), block.members.end());
  for (GraphNode& node : g.nodes) node.block = new_position[node.block];
}

}  // namespace internal

std::string_view name(NodeLevel level) noexcept {
  switch (level) {
    case NodeLevel::Function: return "function";
    case NodeLevel::Data: return "data";
    case NodeLevel::Access: return "access";
    case NodeLevel::Event: return "event";
    case NodeLevel::Concept: return "concept";
  }
  return "concept";
}

NodeLevel level_of_id(std::string_view id) noexcept {
  if (id.size() < 2 || id[1] != '_') return NodeLevel::Concept;
  switch (id[0]) {
    case 'F': return NodeLevel::Function;
    case 'D': return NodeLevel::Data;
    case 'A': return NodeLevel::Access;
    case 'E': return NodeLevel::Event;
    default: return NodeLevel::Concept;
  }
}

EdgeList atf_edges(std::span<const ingest::Atf> atfs) {
  EdgeList edges;
  for_each_atf_edge(atfs, [&](std::string_view a, std::string_view b) { edges.emplace_back(a, b); });
  return edges;
}

EdgeList collect_graph_edges(const GraphInput& input) {
  EdgeList edges;
  std::unordered_set<std::string_view, StringHash> atf_ids;
  atf_ids.reserve(input.atfs.size());
  for (const ingest::Atf& atf : input.atfs) atf_ids.insert(atf.id);
  for_each_graph_edge(input, [&](std::string_view id) { return atf_ids.contains(id); },
                      [&](std::string_view a, std::string_view b) { edges.emplace_back(a, b); });
  return edges;
}

NodeIndex intern_node(const AtfMap& atf_map, const TextMap* texts, Graph& graph, std::string_view id) {
  if (auto it = graph.node_index.find(id); it != graph.node_index.end()) return it->second;

  GraphNode node;
  node.id = std::string(id);
  node.level = level_of_id(id);
  const std::string_view name = node_name(id);
  if (node.level == NodeLevel::Function) {
    const auto atf_it = atf_map.find(name);
    const ingest::Atf* atf = atf_it == atf_map.end() ? nullptr : atf_it->second;
    if (atf != nullptr && !atf->action.empty() && atf->action != atf->id) {
      node.label.reserve(atf->id.size() + 1 + atf->action.size());
      node.label.append(atf->id).append(" ").append(atf->action);
    } else {
      node.label = std::string(name);
    }
    const std::string* stored = nullptr;
    if (texts != nullptr) {
      if (auto it = texts->find(name); it != texts->end()) stored = &it->second;
    }
    if (stored != nullptr) {
      // A stored body text wins even when it is empty.
      node.text = *stored;
    } else if (atf != nullptr) {
      std::string joined;
      joined.reserve(atf->input.size() + 1 + atf->logic.size());
      joined.append(atf->input).append(" ").append(atf->logic);
      node.text = std::string(text::trim_white_space(joined));
    }
  } else {
    node.label = std::string(name);
  }

  const NodeIndex index = graph.nodes.size();
  graph.node_index.emplace(node.id, index);
  graph.nodes.push_back(std::move(node));
  graph.adjacency.emplace_back();
  return index;
}

Graph build_graph(const GraphInput& input) {
  Graph g;
  AtfMap atf_map;
  atf_map.reserve(input.atfs.size());
  for (const ingest::Atf& atf : input.atfs) atf_map[atf.id] = &atf;
  // A guess at the node count (records plus the things they name) that spares most rehashing.
  g.node_index.reserve(2 * input.atfs.size() + input.concepts.size());

  for (const ingest::Atf& atf : input.atfs) intern_node(atf_map, input.texts, g, prefixed(kFunctionPrefix, atf.id));

  // The edges are walked without being materialised. Both ends are interned even when the edge is
  // then dropped as a self pair or a repeat; consecutive edges usually share their first end (one
  // record's edges), so its index is reused without a second lookup.
  std::vector<std::pair<NodeIndex, NodeIndex>> ends;
  std::string previous_first;
  NodeIndex previous_index = 0;
  bool have_previous = false;
  auto add_edge = [&](std::string_view a, std::string_view b) {
    NodeIndex i;
    if (have_previous && a == previous_first) {
      i = previous_index;
    } else {
      i = intern_node(atf_map, input.texts, g, a);
      previous_first.assign(a);
      previous_index = i;
      have_previous = true;
    }
    const NodeIndex j = intern_node(atf_map, input.texts, g, b);
    ends.emplace_back(i, j);
  };
  for_each_graph_edge(input, [&](std::string_view id) { return atf_map.contains(id); }, add_edge);
  if (g.nodes.size() >= std::numeric_limits<std::uint32_t>::max() ||
      ends.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw InvariantError("graph: too many nodes or edges for 32-bit indices");
  }

  // An edge is accepted when it joins two distinct nodes and no earlier edge joined the same pair.
  const std::vector<char> accepted = first_occurrences(g.nodes.size(), ends);
  for (std::size_t e = 0; e < ends.size(); ++e) {
    if (!accepted[e]) continue;
    const auto [i, j] = ends[e];
    g.adjacency[i].push_back(j);
    g.adjacency[j].push_back(i);
    ++g.edge_count;
  }

  Groups groups;
  if (input.fast_memory) {
    // The fast-memory engine takes its communities from the topology text of the same edges and
    // records, read back as JSON: one group per block, its node ids in order. Every id there is an
    // edge end and so has a node; an id without one would simply be skipped.
    const std::string topology = fastmemory::build_topology_memory(collect_graph_edges(input), input.atfs);
    groups = internal::groups_of_ids(g, fastmemory::topology_groups(topology));
  } else {
    groups = louvain_groups(g.nodes.size(), ends);
  }

  internal::assign_blocks(g, groups);

  g.lowercase_names.resize(g.nodes.size());
  parallel::parallel_for(g.nodes.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) {
      g.lowercase_names[i] = {text::to_lower_full(g.nodes[i].id), text::to_lower_full(g.nodes[i].label)};
    }
  });
  return g;
}

std::vector<NodeIndex> function_node_indices(const Graph& graph) {
  return function_node_indices(graph, 0, graph.nodes.size());
}

std::vector<NodeIndex> function_node_indices(const Graph& graph, NodeIndex first, NodeIndex last) {
  std::vector<NodeIndex> out;
  last = std::min(last, graph.nodes.size());
  for (NodeIndex i = first; i < last; ++i) {
    if (graph.nodes[i].level == NodeLevel::Function) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> node_degrees(const Graph& graph, std::span<const NodeIndex> indices) {
  std::vector<std::size_t> out;
  out.reserve(indices.size());
  for (const NodeIndex i : indices) {
    // An index outside the graph has no neighbours rather than reading past the lists.
    out.push_back(i < graph.adjacency.size() ? graph.adjacency[i].size() : 0);
  }
  return out;
}

std::vector<std::string> function_member_names(const Graph& graph, std::span<const NodeIndex> members) {
  std::vector<std::string> out;
  for (const NodeIndex m : members) {
    if (m < graph.nodes.size() && graph.nodes[m].level == NodeLevel::Function) {
      out.emplace_back(node_name(graph.nodes[m].id));
    }
  }
  return out;
}

bool group_by_first_member_less(const Graph& graph, BlockIndex a, BlockIndex b) {
  return key_less(block_key(graph, graph.blocks[a]), block_key(graph, graph.blocks[b]));
}

}  // namespace selvarin::graph
