/*
 * Tests snapshot_json and restore_store. A snapshot holds only a version plus the records, links,
 * texts and concepts, in that member order, and nothing derived. A restore either installs every
 * member and rebuilds the graph and dense rows, or reports a Json error and leaves the store
 * exactly as it was. sample_store builds a store with an embedder, extra texts and concepts, so
 * the tests can see what a restore keeps, replaces and rebuilds.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "memory/snapshot.h"
#include "memory/store.h"

namespace {

using selvarin::CoreError;
using selvarin::Result;
using selvarin::graph::ClusterEngine;
using selvarin::ingest::Format;
using selvarin::ingest::IngestDocument;
using selvarin::memory::Store;
using selvarin::memory::TextEmbedder;
namespace json = selvarin::json;

// Returns the same vector {1, 0} for every text and never fails, so every function node gets a
// row.
class UnitEmbedder : public TextEmbedder {
 public:
  Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) const override {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1.0f, 0.0f});
  }
};

// Throws instead of asserting, so a malformed test fixture fails loudly rather than being taken as
// a restore case.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  if (!v.ok()) throw std::runtime_error("bad test JSON: " + text);
  return std::move(v).value();
}

// A store with records, links, texts and concepts, and an embedder attached.
Store sample_store() {
  Store s;
  s.set_embedder(std::make_shared<UnitEmbedder>());
  // pay links to refund; the free line after Links is part of pay's record text.
  std::vector<IngestDocument> docs{
      {"# A [ID: pay]\n**Action:** Charge card\n**Input:** order id, amount\n**Links:** refund\nretries 3 times\n",
       Format::Atf, "doc"},
      {"# B [ID: refund]\n**Action:** Refund order\n**Events:** refunded\n", Format::Atf, "doc"}};
  EXPECT_TRUE(s.ingest_many(docs).ok());
  // The concepts and a text without a record are set directly, so a rebuild follows to include
  // them in the graph.
  s.concepts = {{"pay", "card"}, {"refund", "order"}};
  s.texts["block name"] = "a text without a record";
  s.rebuild();
  return s;
}

// Snapshots are compared as serialized strings, so member order and formatting must match exactly.
std::string snapshot_text(const Store& s) { return json::to_string(selvarin::memory::snapshot_json(s)); }

// Only the stored fields appear; the graph, index and dense rows are left out. Links and concepts
// serialize as two-element arrays.
TEST(Snapshot, MembersInOrderAndNothingDerived) {
  Store s = sample_store();
  json::Value v = selvarin::memory::snapshot_json(s);
  const auto& o = v.as_object();
  ASSERT_EQ(o.size(), 5u);
  const char* keys[] = {"version", "atfs", "links", "texts", "concepts"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(o[i].first, keys[i]);
  EXPECT_EQ(o[0].second.as_u64(), 1u);
  EXPECT_EQ(o[1].second.as_array().size(), 2u);
  EXPECT_EQ(json::to_string(o[2].second), R"([["pay","refund"]])");
  EXPECT_EQ(json::to_string(o[4].second), R"([["pay","card"],["refund","order"]])");
}

// A restore into a store with its own embedder reproduces the same snapshot text. The reply
// reports the record and node counts, and the dense rows are rebuilt with that embedder.
TEST(Snapshot, RestoreRoundTrip) {
  Store s = sample_store();
  const std::string snap = snapshot_text(s);

  Store t;
  auto emb = std::make_shared<UnitEmbedder>();
  t.set_embedder(emb);
  auto reply = selvarin::memory::restore_store(t, parse(snap), ClusterEngine::Deterministic);
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  EXPECT_EQ(t.atfs, s.atfs);
  EXPECT_EQ(t.links, s.links);
  EXPECT_EQ(t.texts, s.texts);
  EXPECT_EQ(t.concepts, s.concepts);
  EXPECT_EQ(snapshot_text(t), snap);
  EXPECT_EQ(json::to_string(*reply),
            "{\"atfs\":2,\"nodes\":" + std::to_string(t.graph().nodes.size()) + "}");
  EXPECT_EQ(t.graph().nodes.size(), s.graph().nodes.size());
  // The embedder carries over and every function node gets its vector again.
  EXPECT_EQ(t.embedder(), emb);
  EXPECT_EQ(t.dense().size(), 2u);
}

// A record is read either as a seven-element array or as an object. Duplicate ids, dangling links
// and concepts, and unknown members are all kept or ignored rather than rejected, and the engine
// argument becomes the store's cluster engine.
TEST(Snapshot, RestoreTakesRecordsAsTheyStand) {
  // Repeated ids, links and concepts naming unknown ids are kept; "version" is not read.
  Store t;
  auto reply = selvarin::memory::restore_store(
      t,
      parse(R"({"version": "whatever", "atfs": [["x","a","","",[],"",""],
                 {"events":"","id":"x","action":"b","input":"","logic":"","data_connections":[],"access":""}],
                "links": [["nobody","x"]], "concepts": [["ghost","term"]], "extra": 5})"),
      ClusterEngine::FastMemory);
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  ASSERT_EQ(t.atfs.size(), 2u);
  EXPECT_EQ(t.atfs[0].action, "a");
  EXPECT_EQ(t.atfs[1].action, "b");
  EXPECT_EQ(t.links, (std::vector<selvarin::memory::TextPair>{{"nobody", "x"}}));
  EXPECT_EQ(t.concepts, (std::vector<selvarin::memory::TextPair>{{"ghost", "term"}}));
  EXPECT_EQ(t.cluster_engine, ClusterEngine::FastMemory);
}

// Input that is not an object, or has no data members, restores to an empty memory; the attached
// embedder stays.
TEST(Snapshot, NonObjectOrEmptyRestoresEmptyMemory) {
  for (const char* text : {"{}", "null", "3", "[1, 2]", "\"snap\"", R"({"version": 1})"}) {
    Store t = sample_store();
    auto reply = selvarin::memory::restore_store(t, parse(text), ClusterEngine::Deterministic);
    ASSERT_TRUE(reply.ok()) << text;
    EXPECT_EQ(json::to_string(*reply), R"({"atfs":0,"nodes":0})") << text;
    EXPECT_TRUE(t.atfs.empty()) << text;
    EXPECT_TRUE(t.texts.empty()) << text;
    EXPECT_TRUE(t.dense().empty()) << text;
    EXPECT_NE(t.embedder(), nullptr) << text;
  }
}

// Each row pairs a malformed member with the JSON reader's exact message.
TEST(Snapshot, FailedRestoreChangesNothing) {
  struct Row {
    const char* snapshot;
    const char* message;  // the JSON reader's message
  } rows[] = {
      {R"({"texts": []})", "invalid type: sequence, expected a map"},
      {R"({"atfs": null})", "invalid type: null, expected a sequence"},
      {R"({"links": {}})", "invalid type: map, expected a sequence"},
      {R"({"concepts": "a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"links": [["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"links": [["a", "b", "c"]]})", "invalid length 3, expected a tuple of size 2"},
      {R"({"links": [["a", 1]]})", "invalid type: integer `1`, expected a string"},
      {R"({"concepts": [["a", "b"], true]})", "invalid type: boolean `true`, expected a tuple of size 2"},
      {R"({"texts": {"a": "ok", "b": 1.5}})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"texts": {"a": -2}})", "invalid type: integer `-2`, expected a string"},
      // A bad member after good ones: nothing of the good ones is installed either.
      {R"({"atfs": [["new", "x", "", "", [], "", ""]], "links": [], "texts": {}, "concepts": 7})",
       "invalid type: integer `7`, expected a sequence"},
  };
  for (const auto& r : rows) {
    Store t = sample_store();
    const std::string before = snapshot_text(t);
    const auto embedder = t.embedder();
    const std::size_t nodes = t.graph().nodes.size();
    const auto dense = t.dense();

    auto reply = selvarin::memory::restore_store(t, parse(r.snapshot), ClusterEngine::Deterministic);
    ASSERT_FALSE(reply.ok()) << r.snapshot;
    EXPECT_EQ(reply.error().kind(), CoreError::Kind::Json) << r.snapshot;
    EXPECT_EQ(reply.error().text(), r.message) << r.snapshot;

    EXPECT_EQ(snapshot_text(t), before) << r.snapshot;
    EXPECT_EQ(t.embedder(), embedder) << r.snapshot;
    EXPECT_EQ(t.graph().nodes.size(), nodes) << r.snapshot;
    ASSERT_EQ(t.dense().size(), dense.size()) << r.snapshot;
  }
}

// A non-record element in atfs fails with the record reader's message, which names struct Atf, and
// the store is left unchanged.
TEST(Snapshot, BadAtfElementFailsWithTheRecordReadersMessage) {
  Store t = sample_store();
  const std::string before = snapshot_text(t);
  auto reply = selvarin::memory::restore_store(t, parse(R"({"atfs": [5]})"), ClusterEngine::Deterministic);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), CoreError::Kind::Json);
  EXPECT_NE(reply.error().text().find("struct Atf"), std::string::npos) << reply.error().text();
  EXPECT_EQ(snapshot_text(t), before);
}

}  // namespace
