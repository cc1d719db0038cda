// Snapshot writer and restore reader.
//
// Restore never touches the live store until everything has been read: the snapshot is read into
// a fresh Store, which is then given the current embedder and rebuilt, and only a fully built
// store is moved into place. A bad member therefore costs nothing but the half-read copy.
#include "memory/snapshot.h"

#include <string>
#include <utility>

#include "json/record.h"

namespace selvarin::memory {

namespace {

json::Value pair_json(const TextPair& p) {
  json::Array a;
  a.reserve(2);
  a.emplace_back(p.first);
  a.emplace_back(p.second);
  return json::Value(std::move(a));
}

CoreError type_mismatch(const json::Value& found, std::string_view expected) {
  return CoreError::json("invalid type: " + json::describe(found, json::NullWord::Null) + ", expected " +
                         std::string(expected));
}

Result<std::vector<TextPair>> read_pairs(const json::Value& v) {
  const json::Array* arr = v.if_array();
  if (arr == nullptr) return unexpected(type_mismatch(v, "a sequence"));
  std::vector<TextPair> out;
  out.reserve(arr->size());
  for (const json::Value& e : *arr) {
    const json::Array* pair = e.if_array();
    if (pair == nullptr) return unexpected(type_mismatch(e, "a tuple of size 2"));
    // Elements are checked in order, so a short pair with a bad first element reports the element.
    for (std::size_t i = 0; i < pair->size() && i < 2; ++i) {
      if (!(*pair)[i].is_string()) return unexpected(type_mismatch((*pair)[i], "a string"));
    }
    if (pair->size() != 2) {
      return unexpected(
          CoreError::json("invalid length " + std::to_string(pair->size()) + ", expected a tuple of size 2"));
    }
    out.emplace_back((*pair)[0].as_string(), (*pair)[1].as_string());
  }
  return out;
}

}  // namespace

json::Value snapshot_json(const Store& store) {
  json::Array atfs;
  atfs.reserve(store.atfs.size());
  for (const auto& a : store.atfs) atfs.push_back(ingest::write_atf(a));

  json::Array links;
  links.reserve(store.links.size());
  for (const auto& p : store.links) links.push_back(pair_json(p));

  json::Object texts;
  texts.reserve(store.texts.size());
  for (const auto& [k, v] : store.texts) texts.push_unique(k, json::Value(v));

  json::Array concepts;
  concepts.reserve(store.concepts.size());
  for (const auto& p : store.concepts) concepts.push_back(pair_json(p));

  json::Object o;
  o.reserve(5);
  o.push_unique("version", json::Value(1));
  o.push_unique("atfs", json::Value(std::move(atfs)));
  o.push_unique("links", json::Value(std::move(links)));
  o.push_unique("texts", json::Value(std::move(texts)));
  o.push_unique("concepts", json::Value(std::move(concepts)));
  return json::Value(std::move(o));
}

Result<Store> read_snapshot(const json::Value& snapshot, selvarin::graph::ClusterEngine cluster_engine) {
  Store s;
  s.cluster_engine = cluster_engine;
  if (!snapshot.is_object()) return s;

  if (const json::Value* v = snapshot.get("atfs")) {
    const json::Array* arr = v->if_array();
    if (arr == nullptr) return unexpected(type_mismatch(*v, "a sequence"));
    s.atfs.reserve(arr->size());
    for (const json::Value& e : *arr) {
      Result<ingest::Atf> atf = ingest::read_atf(e);
      if (!atf.ok()) return unexpected(std::move(atf).error());
      s.atfs.push_back(std::move(atf).value());
    }
  }
  if (const json::Value* v = snapshot.get("links")) {
    auto pairs = read_pairs(*v);
    if (!pairs.ok()) return unexpected(std::move(pairs).error());
    s.links = std::move(pairs).value();
  }
  if (const json::Value* v = snapshot.get("texts")) {
    const json::Object* obj = v->if_object();
    if (obj == nullptr) return unexpected(type_mismatch(*v, "a map"));
    for (const auto& [key, val] : *obj) {
      if (!val.is_string()) return unexpected(type_mismatch(val, "a string"));
      s.texts.insert_or_assign(key, val.as_string());
    }
  }
  if (const json::Value* v = snapshot.get("concepts")) {
    auto pairs = read_pairs(*v);
    if (!pairs.ok()) return unexpected(std::move(pairs).error());
    s.concepts = std::move(pairs).value();
  }
  return s;
}

json::Value restore_reply(const Store& store) {
  json::Object o;
  o.reserve(2);
  o.push_unique("atfs", json::Value(static_cast<std::uint64_t>(store.atfs.size())));
  o.push_unique("nodes", json::Value(static_cast<std::uint64_t>(store.graph().nodes.size())));
  return json::Value(std::move(o));
}

Result<Store> restored_store(const Store& current, const json::Value& snapshot,
                             selvarin::graph::ClusterEngine cluster_engine) {
  Result<Store> fresh = read_snapshot(snapshot, cluster_engine);
  if (!fresh.ok()) return unexpected(std::move(fresh).error());
  Store& next = fresh.value();
  // With the graph still empty this embeds nothing; the rebuild then embeds every function node.
  next.set_embedder(current.embedder());
  next.rebuild();
  return fresh;
}

Result<json::Value> restore_store(Store& store, const json::Value& snapshot,
                                  selvarin::graph::ClusterEngine cluster_engine) {
  Result<Store> next = restored_store(store, snapshot, cluster_engine);
  if (!next.ok()) return unexpected(std::move(next).error());
  json::Value reply = restore_reply(*next);  // before the move: nothing may fail after it
  store = std::move(*next);
  return reply;
}

}  // namespace selvarin::memory
