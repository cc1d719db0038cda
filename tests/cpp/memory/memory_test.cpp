/*
 * Tests the Store's record memory: batches of Markdown-like record documents are ingested, later
 * definitions of an id replace earlier ones along with their links and concepts, and each ingest
 * rebuilds the graph, the index and the dense rows. An attached embedder is asked only for texts
 * whose cached vector is missing or stale, and a failed embedding keeps the old vectors. Further
 * tests cover the timing lines on stderr and the cached topology search, which must match a fresh
 * rendering after every kind of write. Helpers build record text, wrap it as documents and unwrap
 * ingest results with value(); a fake embedder records every batch of texts it receives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fastmemory/cluster/topology.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "memory/snapshot.h"
#include "memory/store.h"
#include "memory/topology.h"

namespace {

using selvarin::CoreError;
using selvarin::Result;
using selvarin::graph::NodeLevel;
using selvarin::ingest::Format;
using selvarin::ingest::IngestDocument;
using selvarin::memory::IngestReport;
using selvarin::memory::Store;
using selvarin::memory::TextEmbedder;

// One ATF record in the Markdown-like record format.
std::string rec(const std::string& id, const std::string& action, const std::string& links = "",
                const std::string& logic = "") {
  // The heading carries the id, and a fixed Data line always follows the action. Logic comes
  // before Links, and each is written only when non-empty, so rec("a", "act a", "b") has no Logic
  // line.
  std::string s = "# Record [ID: ";
  s.append(id).append("]\n**Action:** ").append(action).append("\n**Data:** ledger\n");
  if (!logic.empty()) s.append("**Logic:** ").append(logic).append("\n");
  if (!links.empty()) s.append("**Links:** ").append(links).append("\n");
  return s;
}

// Every test document is in the Atf format under the same source name "doc".
IngestDocument doc(std::string text) { return IngestDocument{std::move(text), Format::Atf, "doc"}; }

// Returns the record ids in store order, which is how the tests see where a redefined record
// moved.
std::vector<std::string> ids(const Store& s) {
  std::vector<std::string> out;
  for (const auto& a : s.atfs) out.push_back(a.id);
  return out;
}

// Unwraps the result with value(), so the tests assume every ingest succeeds.
IngestReport ingest(Store& s, std::vector<IngestDocument> docs) { return s.ingest_many(docs).value(); }

// Embeds each text as (length, first byte) and records every call.
class FakeEmbedder : public TextEmbedder {
 public:
  // Holds one entry per embed call with the texts of that call; it is mutable because embed is
  // const.
  mutable std::vector<std::vector<std::string>> calls;
  bool fail = false;
  // The default is the largest size_t, so nothing is truncated unless a test lowers it.
  std::size_t keep_only = static_cast<std::size_t>(-1);  // return at most this many vectors

  Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) const override {
    calls.emplace_back(texts.begin(), texts.end());
    // The call is recorded before failing, so failed attempts also show up in calls.
    if (fail) return selvarin::unexpected(CoreError::model("embedder down"));
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) {
      // Stops early once keep_only vectors are made, so the embedder returns fewer vectors than
      // texts.
      if (out.size() >= keep_only) break;
      // A two-component vector of (text length, first character code); an empty text gives 0 for
      // the second component.
      out.push_back({static_cast<float>(t.size()), t.empty() ? 0.0f : static_cast<float>(t[0])});
    }
    return out;
  }
};

// Negative durations clamp to 0ns. The unit is the largest one that keeps the whole part at least
// 1, and trailing zeros of the fraction are dropped: 2'000'134'000 ns is 2.000134s. Seconds are
// the largest unit, so 125e9 ns stays "125s".
TEST(FormatDuration, Table) {
  using std::chrono::nanoseconds;
  struct Row {
    long long ns;
    const char* want;
  } rows[] = {
      {0, "0ns"},
      {-5, "0ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1001, "1.001\xC2\xB5s"},
      {1'500'000, "1.5ms"},
      {999'999'999, "999.999999ms"},
      {2'000'000'000, "2s"},
      {2'000'134'000, "2.000134s"},
      {1'000'000'001, "1.000000001s"},
      {125'000'000'000, "125s"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(selvarin::memory::format_duration(nanoseconds(r.ns)), r.want) << "ns=" << r.ns;
  }
}

TEST(Fnv1a, KnownValues) {
  EXPECT_EQ(selvarin::memory::fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(selvarin::memory::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(selvarin::memory::fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

// A fresh store starts with the Deterministic cluster engine and no embedder.
TEST(IngestMany, NewStoreIsEmpty) {
  Store s;
  EXPECT_TRUE(s.atfs.empty());
  EXPECT_TRUE(s.graph().nodes.empty());
  EXPECT_EQ(s.index().n_docs, 0u);
  EXPECT_TRUE(s.index().vocab.empty());
  EXPECT_EQ(s.cluster_engine, selvarin::graph::ClusterEngine::Deterministic);
  EXPECT_EQ(s.embedder(), nullptr);
}

// A redefined id leaves its old place and is appended, so b ends up after a and c. Within the
// second batch, d keeps the place of its first definition but takes the action of the second. The
// report's node, edge and block counts mirror the rebuilt graph.
TEST(IngestMany, LaterDefinitionWinsAcrossStoreAndBatch) {
  Store s;
  ingest(s, {doc(rec("a", "act a") + rec("b", "old b") + rec("c", "act c"))});
  ASSERT_EQ(ids(s), (std::vector<std::string>{"a", "b", "c"}));

  IngestReport r = ingest(s, {doc(rec("b", "new b") + rec("d", "first d")), doc(rec("d", "second d") + rec("e", "act e"))});
  EXPECT_EQ(ids(s), (std::vector<std::string>{"a", "c", "b", "d", "e"}));
  EXPECT_EQ(r.atfs_added, 4u);  // both definitions of d count
  EXPECT_EQ(r.atfs_total, 5u);
  EXPECT_EQ(s.atfs[2].action, "new b");
  EXPECT_EQ(s.atfs[3].action, "second d");
  EXPECT_EQ(r.nodes, s.graph().nodes.size());
  EXPECT_EQ(r.edges, s.graph().edge_count);
  EXPECT_EQ(r.blocks, s.graph().blocks.size());

  // Two headings of one id inside a document are merged by the parser and count once.
  r = ingest(s, {doc(rec("m", "one") + rec("m", "two"))});
  EXPECT_EQ(r.atfs_added, 1u);
  EXPECT_EQ(r.atfs_total, 6u);
}

// Redefining a drops the links whose source is a and the concepts of a. Links from other records
// that point at a stay, and so do texts with no record.
TEST(IngestMany, RedefinitionPurgesLinksAndConceptsButNotOtherRecordsLinks) {
  Store s;
  ingest(s, {doc(rec("a", "act a", "b, z") + rec("b", "act b", "a"))});
  s.concepts = {{"a", "k1"}, {"b", "k2"}, {"a", "k3"}};
  s.texts["orphan"] = "kept";
  // The concepts were assigned directly, so a rebuild brings the graph in line before the
  // redefining ingest.
  s.rebuild();

  ingest(s, {doc(rec("a", "act a2", "c"))});
  // The redefined a moves behind b.
  EXPECT_EQ(ids(s), (std::vector<std::string>{"b", "a"}));
  // b -> a stays although a was redefined; a's old links are gone, its new link follows.
  EXPECT_EQ(s.links, (std::vector<selvarin::memory::TextPair>{{"b", "a"}, {"a", "c"}}));
  EXPECT_EQ(s.concepts, (std::vector<selvarin::memory::TextPair>{{"b", "k2"}}));
  EXPECT_EQ(s.texts.at("orphan"), "kept");
  EXPECT_NE(s.texts.at("a").find("act a2"), std::string::npos);
}

// A record superseded inside the same batch contributes neither its links nor its text.
TEST(IngestMany, SupersededRecordsLinksAreDroppedButItsTextIsWritten) {
  Store s;
  // Document 0 defines x with a link and document 1 redefines x: only the second record and its
  // links remain.
  ingest(s, {doc(rec("x", "first x", "p")), doc(rec("x", "second x", "q"))});
  EXPECT_EQ(ids(s), (std::vector<std::string>{"x"}));
  EXPECT_EQ(s.atfs[0].action, "second x");
  EXPECT_EQ(s.links, (std::vector<selvarin::memory::TextPair>{{"x", "q"}}));
  EXPECT_NE(s.texts.at("x").find("second x"), std::string::npos);
}

// With no documents, records, links and texts stay as they were, but the rebuild still runs.
TEST(IngestMany, EmptyBatchChangesNoRecordButRebuilds) {
  Store s;
  ingest(s, {doc(rec("a", "act a", "b") + rec("b", "act b"))});
  s.concepts = {{"a", "kk"}};
  const auto atfs = s.atfs;
  const auto links = s.links;
  const auto texts = s.texts;
  const std::size_t nodes_before = s.graph().nodes.size();

  IngestReport r = ingest(s, {});
  EXPECT_EQ(r.atfs_added, 0u);
  EXPECT_EQ(r.atfs_total, 2u);
  EXPECT_EQ(s.atfs, atfs);
  EXPECT_EQ(s.links, links);
  EXPECT_EQ(s.texts, texts);
  EXPECT_EQ(s.concepts, (std::vector<selvarin::memory::TextPair>{{"a", "kk"}}));
  // The concept pair only shows in the graph after a rebuild, which the empty batch performs.
  EXPECT_EQ(s.graph().nodes.size(), nodes_before + 1);
  EXPECT_TRUE(s.graph().find("K_kk").has_value());
}

// Checks that 64 single-record documents come out in document order.
TEST(IngestMany, ManyDocumentsKeepDocumentOrder) {
  Store s;
  std::vector<IngestDocument> docs;
  std::vector<std::string> want;
  for (int i = 0; i < 64; ++i) {
    std::string id = "r";
    id += std::to_string(i);
    want.push_back(id);
    docs.push_back(doc(rec(id, "step")));
  }
  IngestReport r = s.ingest_many(docs).value();
  EXPECT_EQ(r.atfs_added, 64u);
  EXPECT_EQ(ids(s), want);
}

TEST(IngestReport, JsonMembersInOrder) {
  // The five fields are set to 4 through 8 in declaration order, so member i must hold 4 + i.
  IngestReport r{4, 5, 6, 7, 8};
  const auto v = r.to_json();
  const auto& o = v.as_object();
  ASSERT_EQ(o.size(), 5u);
  const char* keys[] = {"atfs_added", "atfs_total", "nodes", "edges", "blocks"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(o[i].first, keys[i]);
    EXPECT_EQ(o[i].second.as_u64(), 4u + i);
  }
}

// clear empties the records, texts, graph and dense cache, but keeps the embedder and the cluster
// engine.
TEST(Clear, KeepsEmbedderAndClusterEngineOnly) {
  Store s;
  auto emb = std::make_shared<FakeEmbedder>();
  s.cluster_engine = selvarin::graph::ClusterEngine::FastMemory;
  s.set_embedder(emb);
  ingest(s, {doc(rec("a", "act a"))});
  ASSERT_FALSE(s.dense_cache().empty());
  s.clear();
  EXPECT_TRUE(s.atfs.empty());
  EXPECT_TRUE(s.texts.empty());
  EXPECT_TRUE(s.graph().nodes.empty());
  EXPECT_TRUE(s.dense_cache().empty());
  EXPECT_TRUE(s.dense().empty());
  EXPECT_EQ(s.embedder(), emb);
  EXPECT_EQ(s.cluster_engine, selvarin::graph::ClusterEngine::FastMemory);

  // Nothing is reused from before the clear: the same function is embedded again.
  emb->calls.clear();
  ingest(s, {doc(rec("a", "act a"))});
  ASSERT_EQ(emb->calls.size(), 1u);
  EXPECT_EQ(emb->calls[0].size(), 1u);
}

// Underscores become spaces in the label only; the text keeps them, and a newline joins the two.
TEST(DenseText, UnderscoresOfLabelOnly) {
  selvarin::graph::GraphNode n;
  n.label = "charge_card now";
  n.text = "uses card_id";
  EXPECT_EQ(selvarin::memory::node_dense_text(n), "charge card now\nuses card_id");
}

TEST(Dense, NoEmbedderNoRows) {
  Store s;
  ingest(s, {doc(rec("a", "act a") + rec("b", "act b"))});
  EXPECT_TRUE(s.dense().empty());
  EXPECT_TRUE(s.dense_cache().empty());
}

// Attaching an embedder to a populated store embeds every function node in one call. Afterwards an
// ingest embeds only the function nodes whose text changed.
TEST(Dense, OnlyChangedFunctionsAreEmbedded) {
  Store s;
  auto emb = std::make_shared<FakeEmbedder>();
  ingest(s, {doc(rec("a", "act a", "b") + rec("b", "act b"))});
  s.set_embedder(emb);
  ASSERT_EQ(emb->calls.size(), 1u);
  EXPECT_EQ(emb->calls[0].size(), 2u);  // every function node, one call

  // Rows: function nodes only, ascending node index.
  ASSERT_EQ(s.dense().size(), 2u);
  EXPECT_LT(s.dense()[0].node, s.dense()[1].node);
  for (const auto& row : s.dense()) EXPECT_EQ(s.graph().nodes[row.node].level, NodeLevel::Function);
  EXPECT_GT(s.graph().nodes.size(), 2u);  // the graph holds non-function nodes that get no row

  emb->calls.clear();
  // The text is unchanged, so the cached vector is reused and the embedder is not called.
  ingest(s, {doc(rec("a", "act a", "b"))});  // identical record
  EXPECT_TRUE(emb->calls.empty());

  ingest(s, {doc(rec("a", "act a", "b", "now with logic"))});
  ASSERT_EQ(emb->calls.size(), 1u);
  ASSERT_EQ(emb->calls[0].size(), 1u);
  EXPECT_NE(emb->calls[0][0].find("now with logic"), std::string::npos);
  EXPECT_EQ(s.dense().size(), 2u);
}

// When embedding fails, an existing node keeps serving its old vector, which is then marked stale
// against the new text, and a new node gets no row.
TEST(Dense, FailedEmbeddingKeepsOldVectorsAndGivesNewNodesNoRow) {
  Store s;
  auto emb = std::make_shared<FakeEmbedder>();
  s.set_embedder(emb);
  ingest(s, {doc(rec("a", "act a"))});
  const auto old_vec = s.cached_vector("F_a");
  ASSERT_TRUE(old_vec.has_value());

  emb->fail = true;
  ingest(s, {doc(rec("a", "a much longer changed action") + rec("b", "act b"))});
  ASSERT_EQ(s.dense().size(), 1u);  // b has no row
  EXPECT_EQ(s.graph().nodes[s.dense()[0].node].id, "F_a");
  EXPECT_EQ(s.dense()[0].vector, *old_vec);  // a serves its previous vector
  EXPECT_TRUE(s.dense_entry_is_stale("F_a", selvarin::memory::node_dense_text(s.graph().nodes[s.dense()[0].node])));

  emb->fail = false;
  // With the embedder working again, a plain rebuild retries both the stale node and the node that
  // never had a vector, in one call.
  s.rebuild();  // both stale nodes are embedded now
  EXPECT_EQ(emb->calls.back().size(), 2u);
  EXPECT_EQ(s.dense().size(), 2u);
}

// A failure during set_embedder is not reported as an error: the store is left with no rows after
// one attempt.
TEST(Dense, FailureWhileAttachingLeavesNoRows) {
  Store s;
  ingest(s, {doc(rec("a", "act a"))});
  auto emb = std::make_shared<FakeEmbedder>();
  emb->fail = true;
  s.set_embedder(emb);
  EXPECT_TRUE(s.dense().empty());
  EXPECT_EQ(emb->calls.size(), 1u);
}

// With only one vector returned for three texts, only the node of the first text gets a row. Its
// first component is that text's length.
TEST(Dense, FewerVectorsThanTextsUpdateOnlyTheFirstNodes) {
  Store s;
  ingest(s, {doc(rec("a", "act a") + rec("b", "act b") + rec("c", "act c"))});
  auto emb = std::make_shared<FakeEmbedder>();
  emb->keep_only = 1;
  s.set_embedder(emb);
  ASSERT_EQ(s.dense().size(), 1u);
  const auto& first = emb->calls[0][0];
  EXPECT_EQ(s.dense()[0].vector[0], static_cast<float>(first.size()));
}

class TimingLines : public ::testing::Test {
 protected:
  // Unsets the variable after each test so timing output does not leak into other tests.
  void TearDown() override { unsetenv("SELVARIN_TIMING"); }
};

// An empty value still turns timing on. The parse line counts both documents, including the empty
// one, and the rebuild line counts the one record.
TEST_F(TimingLines, EmptyValueCountsAsPresent) {
  setenv("SELVARIN_TIMING", "", 1);
  Store s;
  testing::internal::CaptureStderr();
  ingest(s, {doc(rec("a", "act a")), doc("")});
  const std::string err = testing::internal::GetCapturedStderr();
  // Matches a format_duration result: an integer with an optional fraction that has no trailing
  // zero, followed by one of the four units.
  const std::string dur = "[0-9]+(\\.[0-9]*[1-9])?(s|ms|\xC2\xB5s|ns)";
  const std::regex want("\\[selvarin\\] ingest_many parse\\+merge " + dur + " \\(2 docs\\)\n" +
                        "\\[selvarin\\] rebuild graph " + dur + " index " + dur + " dense " + dur + " \\(1 atfs\\)\n");
  EXPECT_TRUE(std::regex_match(err, want)) << err;
}

TEST_F(TimingLines, UnsetWritesNothing) {
  unsetenv("SELVARIN_TIMING");
  Store s;
  testing::internal::CaptureStderr();
  ingest(s, {doc(rec("a", "act a"))});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

namespace {

// The cached topology answers every search exactly as a fresh rendering of the records does, after
// each kind of write (a write that changes nothing must not be needed to refresh it either).
TEST(FastmemorySearch, CachedTopologyFollowsEveryWrite) {
  using selvarin::json::to_string;
  Store s;
  // fresh renders the topology from the records on every call, while cached goes through the
  // store's cache; the two must agree.
  auto fresh = [&s](std::string_view q) {
    return to_string(selvarin::fastmemory::search_topology(selvarin::memory::topology_memory_json(s), q));
  };
  auto cached = [&s](std::string_view q) { return to_string(selvarin::memory::fastmemory_search(s, q)); };
  struct Step {
    std::string name;
    std::function<void()> write;
  };
  std::string before_beta;
  const std::vector<Step> steps = {
      {"empty store", [] {}},
      {"first ingest", [&] { ingest(s, {doc(rec("F_alpha", "alpha job") + "\n" + rec("F_gamma", "gamma", "F_alpha"))}); }},
      {"no write", [] {}},
      {"new record", [&] {
         // The beta result is captured before F_beta exists, so the later check proves the cache
         // really changed after a new record.
         before_beta = cached("beta");
         ingest(s, {doc(rec("F_beta", "beta job", "F_alpha"))});
       }},
      {"redefinition", [&] { ingest(s, {doc(rec("F_alpha", "renamed task"))}); }},
      {"concepts", [&] { s.add_concepts({{"F_beta", "ledger"}}); }},
      {"restore", [&] {
         const std::string snap = to_string(selvarin::memory::snapshot_json(s));
         ingest(s, {doc(rec("F_delta", "delta job"))});
         (void)cached("delta");
         ASSERT_TRUE(selvarin::memory::restore_store(s, *selvarin::json::parse(snap),
                                                     selvarin::graph::ClusterEngine::Deterministic));
       }},
      {"clear", [&] { s.clear(); }},
  };
  for (const Step& step : steps) {
    step.write();
    for (std::string_view q : {"alpha", "beta", "job", "ledger", "delta", "", "ZZZ"}) {
      // Twice: the first call may build the cache, the second reads it.
      EXPECT_EQ(cached(q), fresh(q)) << step.name << ", '" << q << "'";
      EXPECT_EQ(cached(q), fresh(q)) << step.name << ", '" << q << "' (cached)";
    }
    // Equal results alone would also pass if both sides were stale, so this step also checks that
    // the answer changed.
    if (step.name == "new record") {
      EXPECT_NE(cached("beta"), before_beta);
    }
  }
}

}  // namespace
