// The memory graph: function, data, access, event and concept nodes built from the store's ATF
// records, their undirected edges, and the blocks (named communities) that partition the nodes.
//
// Contract: `build_graph` turns a borrowed `GraphInput` view of the store into a complete `Graph`
// value; the graph is never updated in place, the store replaces it whole on every rebuild. Node
// indices, block indices and `lowercase_names` are valid for that one graph only. Every node of a
// built graph belongs to exactly the block its `block` field names; each adjacency list holds every
// neighbour once and never the node itself. Under the deterministic clustering the whole graph
// (block names and order included) is a function of the input.
//
// Thread safety: a built `Graph` is immutable and may be read from any number of threads at once;
// `build_graph` runs on the caller's thread (it only borrows the data-parallel pool internally).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/string_hash.h"
#include "ingest/atf_record.h"

namespace selvarin::graph {

using NodeIndex = std::size_t;
using BlockIndex = std::size_t;

// Marks a node whose block has not been assigned yet (only while a graph is being built).
inline constexpr BlockIndex kUnassignedBlock = std::numeric_limits<BlockIndex>::max();

// The node level, decided by the first two bytes of the node id alone.
enum class NodeLevel : std::uint8_t {
  Function = 0,  // "F_"
  Data = 1,      // "D_"
  Access = 2,    // "A_"
  Event = 3,     // "E_"
  Concept = 4,   // "K_" and every other prefix
};

// Rank of a node level in every retrieval ordering (smaller first), indexed by the level's code:
// function 0, data 1, access 4, event 3, concept 2.
inline constexpr std::array<std::uint8_t, 5> LEVEL_PRIORITY = {0, 1, 4, 3, 2};
inline std::uint8_t level_priority(NodeLevel level) noexcept {
  const auto code = static_cast<std::size_t>(level);
  return code < LEVEL_PRIORITY.size() ? LEVEL_PRIORITY[code] : 255;
}

// The JSON name of a level: "function", "data", "access", "event" or "concept".
std::string_view name(NodeLevel level) noexcept;

// The level of a node id: "F_" function, "D_" data, "A_" access, "E_" event, anything else
// (shorter ids included) concept.
NodeLevel level_of_id(std::string_view id) noexcept;

struct GraphNode {
  std::string id;     // unique within a graph; two-character level prefix + name
  std::string label;  // see build_graph
  std::string text;   // body text of a function node; empty for other levels
  BlockIndex block = kUnassignedBlock;
  NodeLevel level = NodeLevel::Concept;
};

struct Block {
  std::string name;                 // "C - Data_{k}", "C - {name}" or "C - Community_{k}"
  std::vector<NodeIndex> members;   // ascending node indices (a repeated member is kept)
};

// Transparent, per-process seeded string hashing (ids come from outside), so ids can be looked up
// by std::string_view without a copy.
using StringHash = selvarin::StringHash;
using NodeIndexMap = std::unordered_map<std::string, NodeIndex, StringHash, std::equal_to<>>;

struct Graph {
  std::vector<GraphNode> nodes;
  // One list per node of neighbour indices, in the order the joining edges were accepted.
  std::vector<std::vector<NodeIndex>> adjacency;
  std::vector<Block> blocks;  // ascending by the smallest member id
  // Per node, in node order: (lower-cased id, lower-cased label), full Unicode lower-casing.
  std::vector<std::pair<std::string, std::string>> lowercase_names;
  NodeIndexMap node_index;  // id -> index, one entry per node
  std::uint64_t edge_count = 0;  // distinct unordered pairs of distinct joined nodes

  // The index of the node with this id, if there is one.
  std::optional<NodeIndex> find(std::string_view id) const {
    auto it = node_index.find(id);
    if (it == node_index.end()) return std::nullopt;
    return it->second;
  }
};

// An embedding, immutable once made and shared by every holder: copying one copies a handle, not
// the floats. The store's cache, its rows and every copy of the store a write stages hold the same
// vectors, so no copy can come out without the vectors it needs, and none can change another's.
class DenseVector {
 public:
  DenseVector() = default;
  DenseVector(std::vector<float> values)  // NOLINT: a vector of floats is a dense vector
      : values_(std::make_shared<const std::vector<float>>(std::move(values))) {}
  DenseVector(std::initializer_list<float> values) : DenseVector(std::vector<float>(values)) {}

  std::span<const float> span() const noexcept {
    return values_ ? std::span<const float>(*values_) : std::span<const float>();
  }
  operator std::span<const float>() const noexcept { return span(); }  // NOLINT: read as floats
  std::size_t size() const noexcept { return values_ ? values_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  float operator[](std::size_t i) const noexcept { return (*values_)[i]; }
  std::vector<float> to_vector() const { return std::vector<float>(span().begin(), span().end()); }

  // Equal floats, element by element (NaN never equal), like comparing the vectors themselves.
  friend bool operator==(const DenseVector& a, const DenseVector& b) noexcept {
    return std::ranges::equal(a.span(), b.span());
  }
  friend bool operator==(const DenseVector& a, const std::vector<float>& b) noexcept {
    return std::ranges::equal(a.span(), b);
  }

 private:
  std::shared_ptr<const std::vector<float>> values_;
};

// A function node's dense vector: the node's index in the store's graph and a unit vector.
struct DenseRow {
  NodeIndex node = 0;
  DenseVector vector;
};

using TextPair = std::pair<std::string, std::string>;
// An ordered list of (node id, node id) pairs; the same pair may occur several times.
using EdgeList = std::vector<TextPair>;
// ATF id -> body text, the same map type the parser produces.
using TextMap = ingest::TextMap;

// A borrowed view of the store's primary records; everything must outlive the call it is passed to.
struct GraphInput {
  std::span<const ingest::Atf> atfs;   // store order
  std::span<const TextPair> links;     // (source ATF id, target name), store order
  std::span<const TextPair> concepts;  // (ATF id, concept term), store order
  const TextMap* texts = nullptr;      // ATF id -> body text; null reads as an empty map
  // The store's cluster choice: false for the deterministic (Louvain) engine, true for the
  // fast-memory topology engine.
  bool fast_memory = false;
};

// ATF id -> record; when two records share an id the later one wins.
using AtfMap = std::unordered_map<std::string_view, const ingest::Atf*, StringHash>;

// Builds the whole graph. Never fails.
Graph build_graph(const GraphInput& input);

// The edge list named by the records, the links between known ATF ids and the concepts, with
// repeats kept. Reads `atfs`, `links` and `concepts` only.
EdgeList collect_graph_edges(const GraphInput& input);

// The edges named by the ATF records themselves: data connections as written, then the trimmed
// non-empty access items, then the events items.
EdgeList atf_edges(std::span<const ingest::Atf> atfs);

// Returns the index of the node `id` in `graph`, creating the node (label, text, unassigned block)
// together with its empty adjacency list when it is absent. `texts` may be null.
NodeIndex intern_node(const AtfMap& atf_map, const TextMap* texts, Graph& graph, std::string_view id);

// The indices of all function nodes, ascending.
std::vector<NodeIndex> function_node_indices(const Graph& graph);
// The indices of the function nodes among [first, last) (clamped to the node count), ascending.
std::vector<NodeIndex> function_node_indices(const Graph& graph, NodeIndex first, NodeIndex last);

// The degree of each given node, in the given order.
std::vector<std::size_t> node_degrees(const Graph& graph, std::span<const NodeIndex> indices);

// The names (id after "F_") of the function nodes among `members`, in member order.
std::vector<std::string> function_member_names(const Graph& graph, std::span<const NodeIndex> members);

// Whether block a goes before block b: by the smallest member id, byte order, a block without
// members before every block with members.
bool group_by_first_member_less(const Graph& graph, BlockIndex a, BlockIndex b);

}  // namespace selvarin::graph
