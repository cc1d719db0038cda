// The fast-memory topology: a second grouping of the memory's nodes into communities that is at
// the same time a self-contained JSON picture of the memory, and the search over that picture.
//
// Contract: `build_topology_memory` numbers the distinct ids of an edge list by first appearance,
// runs at most 20 passes of single-level modularity-gain local moving over them (repeated pairs
// are repeated edges), and renders one block object per community as compact JSON text:
// {"name","depth":0,"topology_level":"Component","block_type":"topology_memory","nodes":[...],
// "sub_blocks":[]}, nodes in ascending node number, each a function object (for "F_" ids of a
// given ATF record) or an entity object (`topology_entity_node`). Among equally good communities
// the smallest community id wins, and blocks come in ascending community id, so the text is a
// function of its inputs. An empty edge list gives "[]". Nothing fails.
//
// `search_topology` parses such a text (any tree of block objects with "nodes" and nested
// "sub_blocks") and returns copies of the top-level blocks that mention the query in a "name",
// "action" or "id" member, case-insensitively (full Unicode lower-casing), with their sub-blocks
// narrowed to the matching ones. Text that is not a JSON array gives an empty array.
//
// Thread safety: pure functions of their arguments; any number of calls may run at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/atf_record.h"
#include "json/value.h"

namespace selvarin::fastmemory {

// An edge of the memory graph: two node ids with their two-character level prefix.
using TopologyEdge = std::pair<std::string, std::string>;

// The topology of the edges, as compact JSON text; `atfs` supply the function node objects.
std::string build_topology_memory(std::span<const TopologyEdge> edges, std::span<const ingest::Atf> atfs);

// The member ids of one block object of a topology text, as the graph builder reads them: the
// string "id" of each element of its "nodes" array, in order; elements without one are skipped and
// a block without a "nodes" array has none. Nested "sub_blocks" are not read.
std::vector<std::string> topology_member_ids(const json::Value& block);

// One group of member ids per element of the topology text's array, in array order (a block with
// no members gives an empty group); no groups when the text is not a JSON array.
std::vector<std::vector<std::string>> topology_groups(std::string_view topology_text);

// The node object of a member that has no function object: {"id","action","topology_level"} with
// level "Data", "Access" or "Event" (action: the id without its prefix) for "D_", "A_", "E_" ids,
// else "Unknown" (action: the whole id).
json::Value topology_entity_node(std::string_view id);

// The blocks of the topology text that mention the query, in text order.
json::Value search_topology(std::string_view topology_text, std::string_view query);
// The same over the topology already parsed (a value that is not an array gives an empty array).
json::Value search_topology_value(const json::Value& topology, std::string_view query);

// A copy of the block with its "sub_blocks" narrowed to the matching ones, or nothing.
std::optional<json::Value> search_topology_block(const json::Value& block, std::string_view query);

// Whether a node or block object mentions the query in its "name", "action" or "id", or through
// one of its "nodes" or "sub_blocks" elements.
bool topology_node_matches(const json::Value& value, std::string_view query);

}  // namespace selvarin::fastmemory
