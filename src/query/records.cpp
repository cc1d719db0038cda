// JSON writers of the retrieval records. Members are pushed in a fixed order; the optional ones
// are left out rather than written as null, except `Traversal::start`, which is null when absent.
#include "query/records.h"

namespace selvarin::query {

// Maps each stage to its wire name. The fallback after the switch covers a byte outside the
// enumerators, which the one-byte enum can hold through a cast, and reports it as "empty_memory".
std::string_view name(QueryStage stage) noexcept {
  switch (stage) {
    case QueryStage::Exact: return "exact";
    case QueryStage::Substring: return "substring";
    case QueryStage::Stem: return "stem";
    case QueryStage::Fuzzy: return "fuzzy";
    case QueryStage::Dense: return "dense";
    case QueryStage::Hub: return "hub";
    case QueryStage::EmptyMemory: return "empty_memory";
  }
  return "empty_memory";
}

json::Value Hit::to_json() const {
  json::Object o;
  // Six is the most members a hit writes: five fixed ones plus the optional text.
  o.reserve(6);
  o.push_unique("id", json::Value(id));
  o.push_unique("label", json::Value(label));
  o.push_unique("level", json::Value(graph::name(level)));
  o.push_unique("block", json::Value(block));
  o.push_unique("score", json::Value(score));
  // An empty text is left out entirely, so a reader sees no "text" key rather than an empty
  // string.
  if (!text.empty()) o.push_unique("text", json::Value(text));
  return json::Value(std::move(o));
}

json::Value BlockContext::to_json() const {
  json::Object o;
  o.reserve(3);
  o.push_unique("name", json::Value(name));
  json::Array m;
  m.reserve(members.size());
  // Member ids are copied in stored order; "size" below counts the whole block, so it can exceed
  // the number of ids listed.
  for (const std::string& id : members) m.emplace_back(id);
  o.push_unique("members", json::Value(std::move(m)));
  o.push_unique("size", json::Value(static_cast<unsigned long long>(size)));
  return json::Value(std::move(o));
}

json::Value QueryResult::to_json() const {
  json::Object o;
  // Ten slots: eight members always written plus the two optional ones.
  o.reserve(10);
  o.push_unique("query", json::Value(query));
  o.push_unique("matched", json::Value(matched));
  o.push_unique("handoff", json::Value(handoff));
  o.push_unique("stage", json::Value(name(stage)));
  o.push_unique("confidence", json::Value(confidence));
  o.push_unique("term_coverage", json::Value(term_coverage));
  json::Array h;
  h.reserve(hits.size());
  for (const Hit& hit : hits) h.push_back(hit.to_json());
  o.push_unique("hits", json::Value(std::move(h)));
  json::Array b;
  b.reserve(blocks.size());
  for (const BlockContext& block : blocks) b.push_back(block.to_json());
  o.push_unique("blocks", json::Value(std::move(b)));
  // Written only when the dense side produced a similarity; otherwise the key is absent, not null.
  if (dense_similarity.has_value()) o.push_unique("dense_similarity", json::Value(*dense_similarity));
  if (!corrections.empty()) {
    json::Array c;
    c.reserve(corrections.size());
    for (const Correction& corr : corrections) {
      // Each correction becomes a positional triple, for example ["foo", "food", 0.8], not an
      // object, so readers must rely on this order.
      c.push_back(json::Value(json::Array{json::Value(corr.query_term), json::Value(corr.vocab_term),
                                          json::Value(corr.similarity)}));
    }
    o.push_unique("corrections", json::Value(std::move(c)));
  }
  return json::Value(std::move(o));
}

json::Value TraversalNode::to_json() const {
  json::Object o;
  o.reserve(4);
  o.push_unique("id", json::Value(id));
  o.push_unique("label", json::Value(label));
  o.push_unique("level", json::Value(graph::name(level)));
  o.push_unique("depth", json::Value(static_cast<unsigned long long>(depth)));
  return json::Value(std::move(o));
}

json::Value Traversal::to_json() const {
  json::Object o;
  o.reserve(4);
  // Unlike the optional members elsewhere, "start" is always present: a missing start is written
  // as null.
  o.push_unique("start", start.has_value() ? json::Value(*start) : json::Value(nullptr));
  o.push_unique("resolved_by", json::Value(resolved_by));
  json::Array n;
  n.reserve(nodes.size());
  for (const TraversalNode& node : nodes) n.push_back(node.to_json());
  o.push_unique("nodes", json::Value(std::move(n)));
  json::Array e;
  e.reserve(edges.size());
  // Each walked edge becomes a two-element array of ids, kept in the order and orientation stored
  // in `edges`.
  for (const auto& [a, b] : edges) e.push_back(json::Value(json::Array{json::Value(a), json::Value(b)}));
  o.push_unique("edges", json::Value(std::move(e)));
  return json::Value(std::move(o));
}

}  // namespace selvarin::query
