// The store's fast-memory view: the store's records become the same edge list the graph builder
// uses, the topology is rendered from that list and the records, and the list is dropped again.
#include "memory/topology.h"

#include "fastmemory/cluster/topology.h"
#include "graph/graph.h"

namespace selvarin::memory {

std::string topology_memory_json(const Store& store) {
  graph::GraphInput input;
  input.atfs = store.atfs;
  input.links = store.links;
  input.concepts = store.concepts;
  input.texts = &store.texts;
  const graph::EdgeList edges = graph::collect_graph_edges(input);
  return fastmemory::build_topology_memory(edges, store.atfs);
}

json::Value fastmemory_search(const Store& store, std::string_view q) {
  return fastmemory::search_topology(topology_memory_json(store), q);
}

}  // namespace selvarin::memory
