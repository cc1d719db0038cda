// Internals of the graph builder, exposed for its tests: turning ordered groups of nodes into the
// graph's named, ordered blocks.
//
// Thread safety: plain functions over the graph passed in; no shared state.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "graph/graph.h"

namespace selvarin::graph::internal {

// Ordered groups of node indices; a group's number is its position in the list.
using Groups = std::vector<std::vector<NodeIndex>>;

// The node index of each id of each group, in order; ids without a node are skipped, so a group
// may come out empty.
Groups groups_of_ids(const Graph& g, std::span<const std::vector<std::string>> id_groups);

// Fills `g.blocks` and every node's `block` from the groups: one block per non-empty group, named
// "C - Data_{k}" (no function member), "C - {name}" (one) or "C - Community_{k}" (two or more,
// repeats counted), an empty group using up its number k all the same; then a block of its own for
// every node left over; then the blocks in stable order of their smallest member id (bytes, a
// shorter id before a longer one it begins), members ascending, node block indices renumbered.
// A node listed by two groups belongs to both blocks and its `block` names the later one.
void assign_blocks(Graph& g, const Groups& groups);

}  // namespace selvarin::graph::internal
