// The engine's memory: the primary records (ATF records, links, body texts, concept links) and the
// structures derived from them (graph, term index, dense vectors of the function nodes).
//
// Contract: `ingest_many` merges a batch of documents so that the last definition of an ATF id
// wins, then rebuilds; `rebuild` replaces graph, index and dense rows whole from the primary
// records. The derived state is private: only the store's own operations change it, and after
// each of them it describes the current primary records; code elsewhere that changes the primary
// records (restore, tests) calls `rebuild` before it relies on the derived state. Only `ingest_many` fails (a refused document). The
// dense vectors come from an optional shared `TextEmbedder`; with none attached `dense` stays empty.
//
// Thread safety: a Store has no lock of its own but its topology cache's (below), which readers
// sharing it may race to fill. The engine's store reader-writer lock guards it: changing operations
// need it exclusively, readers (queries, density measurement) share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "graph/cluster_engine.h"
#include "graph/graph.h"
#include "index/term_index.h"
#include "ingest/atf.h"
#include "memory/text_embedder.h"
#include "numeric/dot.h"

namespace selvarin::json {
class Value;
}

namespace selvarin::memory {

// A cached embedding of one function node: the FNV-1a hash of the text embedded and its vector,
// shared with the node's dense row (and with every copy of the store).
struct DenseCacheEntry {
  std::uint64_t text_hash = 0;
  selvarin::graph::DenseVector vector;
};

using DenseCache = std::unordered_map<std::string, DenseCacheEntry, graph::StringHash, std::equal_to<>>;
using TextPair = graph::TextPair;

// The counts reported by one ingestion.
struct IngestReport {
  std::uint64_t atfs_added = 0;  // records the parser produced for the whole batch (after the
                                 // per-document merge of equal ids, before supersession)
  std::uint64_t atfs_total = 0;  // length of `atfs` after the merge
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  std::uint64_t blocks = 0;

  // {"atfs_added","atfs_total","nodes","edges","blocks"}, in this order.
  json::Value to_json() const;

  friend bool operator==(const IngestReport&, const IngestReport&) = default;
};

// The store's fast-memory topology, parsed, kept from the first search after a change of the
// records until the next rebuild. Searches under the shared store lock may race to fill it, so it
// has a lock of its own: the first caller builds, the others wait for its value. Moving a cache
// (only under the exclusive store lock) moves the value; the lock stays behind. A copy (a write
// building the next store aside) shares the value, which is never changed once built.
// Locks: its own mutex, always inside the engine's store lock; `get` holds it over the build (JSON
// written and read, the pool's loops), which takes nothing else of ours but the JSON writer's shelf.
class TopologyCache {
 public:
  TopologyCache() = default;
  TopologyCache(TopologyCache&& other) noexcept;
  TopologyCache& operator=(TopologyCache&& other) noexcept;
  TopologyCache(const TopologyCache& other);
  TopologyCache& operator=(const TopologyCache& other);

  // Drops the cached value.
  void clear() noexcept;
  // The cached value, or the one `build` returns (kept for later calls).
  std::shared_ptr<const json::Value> get(const std::function<json::Value()>& build) const;

 private:
  mutable std::mutex mu_;  // guards value_
  mutable std::shared_ptr<const json::Value> value_;
};

struct Store {
  // ---- primary records ----
  std::vector<ingest::Atf> atfs;   // held records keep their order; new ones follow in batch order
  std::vector<TextPair> links;     // (source ATF id, target name); same ordering rule as `atfs`
  ingest::TextMap texts;           // id -> body text; keys are inserted/overwritten, never removed
  std::vector<TextPair> concepts;  // (ATF id, concept term); appended by the density pass / restore
  // How `rebuild` clusters the graph; a change takes effect at the next rebuild.
  selvarin::graph::ClusterEngine cluster_engine = selvarin::graph::ClusterEngine::Deterministic;

  // An empty store (no records, empty graph and index, no embedder, deterministic clustering).
  Store() = default;

  // ---- derived state, read-only outside the operations below ----
  const selvarin::graph::Graph& graph() const noexcept { return graph_; }
  const selvarin::index::TermIndex& index() const noexcept { return index_; }
  const std::shared_ptr<const TextEmbedder>& embedder() const noexcept { return embedder_; }
  const DenseCache& dense_cache() const noexcept { return dense_cache_; }
  const std::vector<selvarin::graph::DenseRow>& dense() const noexcept { return dense_; }
  const selvarin::numeric::PackedRows& dense_packed() const noexcept { return dense_packed_; }
  // Filling the cache on first use does not change what the store describes, hence const.
  const TopologyCache& topology() const noexcept { return topology_; }

  // Empties the memory (dense cache included), keeping `embedder` and `cluster_engine`.
  void clear();
  // The store `clear` leaves: empty, with this store's `embedder` and `cluster_engine`.
  Store emptied() const;

  // A copy of the primary records, dense cache, embedder and clustering choice, with graph, index
  // and dense rows left empty: where a change that ends in a rebuild (`ingest_many`) is built
  // aside, so that this store changes only by moving the completed copy in. The cache's vectors
  // are shared, not copied, and are all the copy's rebuild needs to give every unchanged node its
  // vector again.
  Store records_copy() const;

  // Parses the documents in parallel, merges them (last definition of an id wins), rebuilds. A
  // document `ingest::read_document` refuses refuses the batch, with the store unchanged.
  Result<IngestReport> ingest_many(std::span<const ingest::IngestDocument> docs);

  // Rebuilds graph, term index and dense rows from the primary records, and drops the cached
  // topology.
  void rebuild();

  // Appends (ATF id, concept term) pairs to `concepts` and rebuilds, so the derived state never
  // lags behind the records.
  void add_concepts(std::vector<TextPair> fresh);

  // Installs an embedder (null detaches), empties the dense cache and refreshes the dense rows.
  void set_embedder(std::shared_ptr<const TextEmbedder> e);

  // Re-embeds, in one call, the function nodes whose text is new or changed, and rebuilds `dense`
  // and `dense_packed` from the cache. An embedding failure is dropped: stale entries keep serving their old vector.
  void refresh_dense();

  // True when the cache has no entry for `id` or its hash differs from that of `text`.
  bool dense_entry_is_stale(std::string_view id, std::string_view text) const;

  // A copy of the cached vector of `id`, if any.
  std::optional<std::vector<float>> cached_vector(std::string_view id) const;

 private:
  // Derived from the primary records by `rebuild` / `refresh_dense`; changed only by them and by
  // the operations above that end in one of them.
  selvarin::graph::Graph graph_;
  selvarin::index::TermIndex index_;
  std::shared_ptr<const TextEmbedder> embedder_;  // shared with the engine; may be null
  DenseCache dense_cache_;                        // node id -> (text hash, vector); survives rebuilds
  std::vector<selvarin::graph::DenseRow> dense_;  // one row per cached function node, node order
  selvarin::numeric::PackedRows dense_packed_;    // `dense_` laid out for the dense kernel, same order
  TopologyCache topology_;  // the records' fast-memory topology; emptied by every rebuild
};

// The text embedded for a function node: its label with '_' replaced by ' ', a line feed, its text.
std::string node_dense_text(const selvarin::graph::GraphNode& node);

// 64-bit FNV-1a of the bytes of `s`.
std::uint64_t fnv1a64(std::string_view s) noexcept;

// ---- timing lines ----------------------------------------------------------------------------

// True when the environment variable SELVARIN_TIMING is set (any value, the empty one included).
bool timing_enabled() noexcept;

// A duration as its whole units plus the exact rest down to the nanosecond, trailing zeros dropped:
// "1.5ms", "2s", "2.000134s", "850ns", "3µs". Negative durations count as zero.
std::string format_duration(std::chrono::nanoseconds d);

// Writes `line` plus a line feed to standard error as one piece; failures are ignored.
void write_timing_line(std::string_view line) noexcept;

}  // namespace selvarin::memory
