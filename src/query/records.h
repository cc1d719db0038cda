// The records that carry retrieval answers to the engine and, as JSON, to the host: the staged
// query's `QueryResult` (with `Hit`, `BlockContext` and fuzzy `Correction`s) and the graph walk's
// `Traversal` (with `TraversalNode`s), plus the stage code `QueryStage`.
//
// Contract: plain owned values. Each `to_json` writes its members in the fixed field order below,
// leaving out the optional members exactly as documented per writer; floats that are not finite
// become null when the value is written as text.
//
// Thread safety: plain values; concurrent reads are safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "index/term_index.h"
#include "json/value.h"

namespace selvarin::query {

using index::Correction;

// The retrieval stage that produced a result (one byte; the code values are fixed).
enum class QueryStage : std::uint8_t {
  Exact = 0,        // BM25 over exact terms scored a node
  Substring = 1,    // the lower-cased query text occurs in node ids or labels
  Stem = 2,         // BM25 over stems scored a node
  Fuzzy = 3,        // BM25 over trigram-similar vocabulary terms scored a node
  Dense = 4,        // the hub fallback was replaced by the dense ranking
  Hub = 5,          // nothing matched: best-connected nodes
  EmptyMemory = 6,  // the memory has no nodes
};

// "exact", "substring", "stem", "fuzzy", "dense", "hub" or "empty_memory".
std::string_view name(QueryStage stage) noexcept;

struct Hit {
  std::string id;
  std::string label;
  graph::NodeLevel level = graph::NodeLevel::Function;
  std::string block;   // the name of the node's block
  double score = 0.0;  // relative to the top hit; 0.0 for hub hits
  std::string text;    // may be empty

  // {"id","label","level","block","score"} and "text" last, only when not empty.
  json::Value to_json() const;
};

struct BlockContext {
  std::string name;
  std::vector<std::string> members;  // ids of the block's first 24 members in member order
  std::uint64_t size = 0;            // all members of the block

  json::Value to_json() const;  // {"name","members","size"}
};

struct QueryResult {
  std::string query;  // exactly as given
  bool matched = false;
  bool handoff = true;
  QueryStage stage = QueryStage::EmptyMemory;
  double confidence = 0.0;
  double term_coverage = 0.0;
  std::vector<Hit> hits;
  std::vector<BlockContext> blocks;
  std::optional<double> dense_similarity;
  std::vector<Correction> corrections;  // fuzzy stage only

  // "query","matched","handoff","stage","confidence","term_coverage","hits","blocks", then
  // "dense_similarity" when present, then "corrections" (as [query term, vocab term, similarity]
  // triples) when not empty.
  json::Value to_json() const;
};

struct TraversalNode {
  std::string id;
  std::string label;
  graph::NodeLevel level = graph::NodeLevel::Function;
  std::uint64_t depth = 0;  // hops from the start node

  json::Value to_json() const;  // {"id","label","level","depth"}
};

struct Traversal {
  std::optional<std::string> start;  // absent only for an empty memory
  std::string resolved_by;           // "id", a stage name, or "empty_memory"
  std::vector<TraversalNode> nodes;  // visiting order
  // Walked edges as (id of the smaller node index, id of the larger node index).
  std::vector<std::pair<std::string, std::string>> edges;

  json::Value to_json() const;  // {"start" (string or null),"resolved_by","nodes","edges"}
};

}  // namespace selvarin::query
