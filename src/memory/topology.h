// The store's fast-memory topology view and its search.
//
// Contract: `topology_memory_json` renders the topology of the store's current records (their edge
// list and ATF records) afresh on every call, whatever clustering the store's graph uses; the
// store's graph is not read. `fastmemory_search` searches that topology for a query and returns
// the matching blocks (the reply of the `fastmemory_search` method), exactly as a search of a
// fresh rendering would; it renders and parses the topology only on its first call after the
// records change and keeps it in the store's `topology` cache. Neither fails.
//
// Thread safety: the caller holds the engine's store lock (shared suffices); the cache has its own
// lock.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"
#include "memory/store.h"

namespace selvarin::memory {

// The compact JSON text of the store's fast-memory topology.
std::string topology_memory_json(const Store& store);

// The JSON array of the topology blocks that mention `q` (case-insensitive).
json::Value fastmemory_search(const Store& store, std::string_view q);

}  // namespace selvarin::memory
