// Snapshot and restore of the memory's primary records.
//
// A snapshot is one JSON object {"version": 1, "atfs": [...], "links": [[id, target], ...],
// "texts": {id: text, ...}, "concepts": [[id, term], ...]}; nothing derived is written. Restore
// reads such a value into a NEW store, attaches the current embedder, rebuilds it and only then
// replaces the current store, so a snapshot that fails to read leaves the memory untouched.
//
// Thread safety: `snapshot_json` only reads the store (callers hold the store lock shared);
// `restore_store` replaces it (callers hold the store lock exclusively).
#pragma once

#include "core/error.h"
#include "graph/cluster_engine.h"
#include "json/value.h"
#include "memory/store.h"

namespace selvarin::memory {

// The snapshot object of the store's primary records; "texts" in key order.
json::Value snapshot_json(const Store& store);

// Reads the members "atfs", "links", "texts", "concepts" of `snapshot` into a new, not yet
// rebuilt store with the given clustering. A missing member, and every member of a value that is
// not an object, reads as empty; "version" and unknown members are ignored. Records are taken as
// they stand (no merge, no check that they name known ids). Errors are CoreError::json with the
// reader's type-mismatch or length message ("... expected a sequence", "... expected a map",
// "... expected a string", "... expected a tuple of size 2", or the ATF reader's own).
Result<Store> read_snapshot(const json::Value& snapshot, selvarin::graph::ClusterEngine cluster_engine);

// {"atfs": number of records, "nodes": number of graph nodes}.
json::Value restore_reply(const Store& store);

// Reads `snapshot` into a new store with `cluster_engine`, gives it the embedder of `current` and
// rebuilds it: the store a restore puts in place of `current`.
Result<Store> restored_store(const Store& current, const json::Value& snapshot,
                             selvarin::graph::ClusterEngine cluster_engine);
// `restored_store` put in place of `store`; returns the restore reply. On error (out of memory
// included) `store` is left exactly as it was.
Result<json::Value> restore_store(Store& store, const json::Value& snapshot,
                                  selvarin::graph::ClusterEngine cluster_engine);

}  // namespace selvarin::memory
