// The store's fast-memory view: the store's records become the same edge list the graph builder
// uses, the topology is rendered from that list and the records, and the list is dropped again.
// A search reads the topology parsed once and kept with the store until its records change.
#include "memory/topology.h"

#include "fastmemory/cluster/topology.h"
#include "graph/graph.h"
#include "json/reader.h"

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
  // The topology depends only on the records, so one build serves every search until a rebuild.
  const std::shared_ptr<const json::Value> topology = store.topology().get([&store] {
    json::Result<json::Value> parsed = json::parse(topology_memory_json(store));
    return parsed ? std::move(parsed).value() : json::Value();
  });
  return fastmemory::search_topology_value(*topology, q);
}

}  // namespace selvarin::memory
