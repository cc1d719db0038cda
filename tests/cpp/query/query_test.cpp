#include "query/query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph_fixture.h"
#include "json/writer.h"
#include "query/hits.h"
#include "reference_scorer.h"
#include "support/pool_cap.h"

namespace selvarin::query {
namespace {

using testing::make_graph;
using testing::NodeSpec;

std::vector<std::string> hit_ids(const QueryResult& r) {
  std::vector<std::string> ids;
  for (const Hit& h : r.hits) ids.push_back(h.id);
  return ids;
}

std::vector<double> hit_scores(const QueryResult& r) {
  std::vector<double> s;
  for (const Hit& h : r.hits) s.push_back(h.score);
  return s;
}

std::string json_text(const QueryResult& r) { return json::to_string(r.to_json()); }

// ---- Empty memory and records -----------------------------------------------------------------

TEST(QueryRecords, EmptyMemoryReply) {
  const graph::Graph g;
  const TermIndex idx = TermIndex::build(g);
  const std::string expect =
      R"({"query":"parse","matched":false,"handoff":true,"stage":"empty_memory","confidence":0.0,)"
      R"("term_coverage":0.0,"hits":[],"blocks":[]})";
  EXPECT_EQ(json_text(run_query(g, idx, "parse", 5)), expect);
  // The dense side is not even looked at.
  const DenseQuery dense{{1.0f}, {}, 0.35f, false};
  EXPECT_EQ(json_text(run_query(g, idx, "parse", 5, &dense)), expect);
  // The query text is kept exactly, white space included.
  EXPECT_EQ(run_query(g, idx, "  parse\t", 0).query, "  parse\t");
}

TEST(QueryRecords, HitAndResultMembers) {
  Hit with_text{"F_a", "a label", graph::NodeLevel::Data, "C - x", 0.5, "body"};
  Hit no_text{"E_b", "b", graph::NodeLevel::Event, "C - y", 1.0, ""};
  EXPECT_EQ(json::to_string(with_text.to_json()),
            R"({"id":"F_a","label":"a label","level":"data","block":"C - x","score":0.5,"text":"body"})");
  EXPECT_EQ(json::to_string(no_text.to_json()), R"({"id":"E_b","label":"b","level":"event","block":"C - y","score":1.0})");

  QueryResult r;
  r.query = "q";
  r.matched = true;
  r.handoff = false;
  r.stage = QueryStage::Fuzzy;
  r.confidence = 0.5;
  r.term_coverage = 1.0;
  r.blocks.push_back({"C - x", {"F_a", "D_b"}, 30});
  r.corrections.push_back({"grapx", "graph", 0.5});
  r.dense_similarity = 0.25;
  EXPECT_EQ(json_text(r),
            R"({"query":"q","matched":true,"handoff":false,"stage":"fuzzy","confidence":0.5,"term_coverage":1.0,)"
            R"("hits":[],"blocks":[{"name":"C - x","members":["F_a","D_b"],"size":30}],"dense_similarity":0.25,)"
            R"("corrections":[["grapx","graph",0.5]]})");
  r.corrections.clear();
  r.dense_similarity.reset();
  r.stage = QueryStage::Stem;
  EXPECT_EQ(json_text(r).find("corrections"), std::string::npos);
  EXPECT_EQ(json_text(r).find("dense_similarity"), std::string::npos);
}

TEST(QueryRecords, StageNames) {
  const std::vector<std::pair<QueryStage, std::string>> rows = {
      {QueryStage::Exact, "exact"}, {QueryStage::Substring, "substring"}, {QueryStage::Stem, "stem"},
      {QueryStage::Fuzzy, "fuzzy"}, {QueryStage::Dense, "dense"},         {QueryStage::Hub, "hub"},
      {QueryStage::EmptyMemory, "empty_memory"}};
  for (const auto& [stage, n] : rows) EXPECT_EQ(name(stage), n);
}

TEST(QueryRecords, Traversal) {
  Traversal empty;
  empty.resolved_by = "empty_memory";
  EXPECT_EQ(json::to_string(empty.to_json()), R"({"start":null,"resolved_by":"empty_memory","nodes":[],"edges":[]})");
  Traversal t;
  t.start = "F_a";
  t.resolved_by = "id";
  t.nodes.push_back({"F_a", "a", graph::NodeLevel::Function, 0});
  t.nodes.push_back({"K_b", "b", graph::NodeLevel::Concept, 1});
  t.edges.emplace_back("F_a", "K_b");
  EXPECT_EQ(json::to_string(t.to_json()),
            R"({"start":"F_a","resolved_by":"id","nodes":[{"id":"F_a","label":"a","level":"function","depth":0},)"
            R"({"id":"K_b","label":"b","level":"concept","depth":1}],"edges":[["F_a","K_b"]]})");
}

// ---- Stages, coverage, confidence, handoff ----------------------------------------------------

graph::Graph stage_graph() {
  return make_graph(
      {
          {"F_parse_input", "parse input", "reads the input stream"},  // 0
          {"F_load_config", "load config", "loads a configuration"},   // 1
          {"F_graph_layout", "graph layout", "draws nodes"},           // 2
          {"D_cache", "cache", ""},                                    // 3
          {"F_fooBar_baz", "fooBar baz", ""},                          // 4
          {"F_parsing", "parsing", ""},                                // 5
          {"K_the_of", "the of and", ""},                              // 6
      },
      {{0, 3}, {1, 3}, {2, 4}, {5, 6}});
}

TEST(StagedQuery, StageTable) {
  const graph::Graph g = stage_graph();
  const TermIndex idx = TermIndex::build(g);
  struct Row {
    std::string q;
    QueryStage stage;
    double coverage;
    double confidence;
    bool handoff;
  };
  const std::vector<Row> rows = {
      {"parse input", QueryStage::Exact, 1.0, 1.0, false},
      {"cache cache zzz", QueryStage::Exact, 2.0 / 3.0, std::min(1.0, 1.0 * (0.5 + 0.5 * (2.0 / 3.0))), false},
      {"parse zzz qqq", QueryStage::Exact, 1.0 / 3.0, 0.5 + 0.5 / 3.0, true},
      // Inside an id, not a vocabulary term.
      {"obar", QueryStage::Substring, 1.0, 0.8, false},
      // "parses" and "parsing" share a stem; one term of four found.
      {"parses qqqq wwww eeee", QueryStage::Stem, 0.25, 0.46875, true},
      {"graphx", QueryStage::Fuzzy, 1.0, 0.5, false},
      {"graphx zzzz", QueryStage::Fuzzy, 0.5, 0.5 * (0.5 + 0.5 * 0.5), false},
      {"zzzz", QueryStage::Hub, 0.0, 0.025, true},
      // No terms at all: hub, even though the text is in a label.
      {"the of and", QueryStage::Hub, 0.0, 0.025, true},
      {"", QueryStage::Hub, 0.0, 0.025, true},
      {"   \t ", QueryStage::Hub, 0.0, 0.025, true},
      // A trimmed text of two characters never reaches the substring stage.
      {" ob ", QueryStage::Hub, 0.0, 0.025, true},
  };
  for (const Row& row : rows) {
    const QueryResult r = run_query(g, idx, row.q, 5);
    EXPECT_EQ(r.stage, row.stage) << row.q;
    EXPECT_DOUBLE_EQ(r.term_coverage, row.coverage) << row.q;
    EXPECT_DOUBLE_EQ(r.confidence, row.confidence) << row.q;
    EXPECT_EQ(r.handoff, row.handoff) << row.q;
    EXPECT_EQ(r.matched, row.stage != QueryStage::Hub) << row.q;
    EXPECT_EQ(r.corrections.empty(), row.stage != QueryStage::Fuzzy) << row.q;
    EXPECT_FALSE(r.dense_similarity.has_value()) << row.q;
  }
}

TEST(StagedQuery, ExactReplies) {
  const graph::Graph g = stage_graph();
  const TermIndex idx = TermIndex::build(g);
  const QueryResult fuzzy = run_query(g, idx, "graphx", 5);
  EXPECT_EQ(fuzzy.corrections, (std::vector<Correction>{{"graphx", "graph", 4.0 / 7.0}}));
  const std::string text = json_text(fuzzy);
  EXPECT_NE(text.find(R"("blocks":[{"name":"C - all","members":[)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(],"size":7}],"corrections":[["graphx","graph",0.5714285714285714]]})"), std::string::npos)
      << text;

  const QueryResult hub = run_query(g, idx, "zzzz", 3);
  // Function nodes by degree, then id; every score 0.0.
  // Every function node has degree 1 here, so the ids decide.
  EXPECT_EQ(hit_ids(hub), (std::vector<std::string>{"F_fooBar_baz", "F_graph_layout", "F_load_config"}));
  EXPECT_EQ(hit_scores(hub), (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(json_text(hub).rfind(
                R"({"query":"zzzz","matched":false,"handoff":true,"stage":"hub","confidence":0.025,"term_coverage":0.0,)",
                0),
            0u);

  // k 0 acts as 1.
  EXPECT_EQ(run_query(g, idx, "parse input", 0).hits.size(), 1u);
  EXPECT_EQ(run_query(g, idx, "zzzz", 0).hits.size(), 1u);
}

TEST(StagedQuery, SubstringBonusInExactStage) {
  // "cache" is a term of A and B; C's id only contains it ("cachedata" is one token).
  const graph::Graph g = make_graph({
      {"F_a", "cache", "cache cache"},
      {"F_b", "cache", "and other words here"},
      {"F_cachedata", "cachedata", ""},
      {"F_other", "other", ""},
  });
  const TermIndex idx = TermIndex::build(g);
  const QueryResult r = run_query(g, idx, "cache", 5);
  EXPECT_EQ(r.stage, QueryStage::Exact);
  const index::ScoreMap exact = idx.score_exact(std::vector<std::string>{"cache"});
  const float top = exact.get(0);
  ASSERT_GT(top, exact.get(1));
  const float bonus = 0.25f * top;
  ASSERT_EQ(hit_ids(r), (std::vector<std::string>{"F_a", "F_b", "F_cachedata"}));
  EXPECT_EQ(r.hits[0].score, 1.0);
  EXPECT_EQ(r.hits[1].score, static_cast<double>((exact.get(1) + bonus) / (top + bonus)));
  EXPECT_EQ(r.hits[2].score, static_cast<double>(bonus / (top + bonus)));
  // "cache" is in the vocabulary: coverage counts the exact test, not the substring one.
  EXPECT_EQ(r.term_coverage, 1.0);
}

TEST(StagedQuery, SubstringStageOrderComesFromTieBreaks) {
  // "fooab" is no term ("fooAb" splits into foo + ab) but both labels contain it lower-cased. Each
  // candidate seeds 1.0; D_x gives 0.5/sqrt(2) to each of its two function neighbours.
  const graph::Graph g = make_graph(
      {{"D_x", "fooAb", ""}, {"F_z", "zFooAb", ""}, {"F_yy", "yy", ""}, {"F_ww", "ww", ""}},
      {{0, 1}, {0, 2}, {2, 3}});
  const TermIndex idx = TermIndex::build(g);
  const QueryResult r = run_query(g, idx, " FOOAB ", 5);
  EXPECT_EQ(r.stage, QueryStage::Substring);
  EXPECT_EQ(r.term_coverage, 1.0);
  EXPECT_EQ(hit_ids(r), (std::vector<std::string>{"F_z", "F_yy"}));
  const float share = 0.5f / std::sqrt(2.0f);
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[1].score, static_cast<double>(share / (share + 1.0f)));
}

// ---- Dense side inside the query --------------------------------------------------------------

// Rows of two-component unit vectors (x, sqrt(1 - x²)) so that the dot product with the query
// vector (1, 0) is exactly x.
std::vector<graph::DenseRow> rows_with(const std::vector<std::pair<NodeIndex, float>>& dots) {
  std::vector<graph::DenseRow> rows;
  for (const auto& [node, x] : dots) rows.push_back({node, {x, std::sqrt(1.0f - x * x)}});
  return rows;
}

TEST(DenseHandover, StageConfidenceAndHandoff) {
  const graph::Graph g = stage_graph();
  const TermIndex idx = TermIndex::build(g);
  struct Row {
    std::string what;
    std::string q;
    std::size_t k;
    std::vector<std::pair<NodeIndex, float>> dots;
    float min_similarity;
    bool fuzzy_requires_dense;
    QueryStage stage;
    bool handoff;
    double confidence;
    std::vector<std::string> ids;
    std::vector<double> scores;
  };
  const double d06 = static_cast<double>(0.6f);
  const std::vector<Row> rows = {
      {"no rows: like no dense side", "zzzz", 2, {}, 0.35f, false, QueryStage::Hub, true, 0.025,
       {"F_fooBar_baz", "F_graph_layout"}, {0.0, 0.0}},
      {"best 0.30 below 0.35: hub stays", "zzzz", 2, {{1, 0.3f}, {2, 0.1f}}, 0.35f, false, QueryStage::Hub, true,
       0.025, {"F_fooBar_baz", "F_graph_layout"}, {0.0, 0.0}},
      {"best 0.6: dense stage, equal dots by node index", "zzzz", 2, {{4, 0.6f}, {1, 0.3f}, {2, 0.6f}}, 0.35f,
       false, QueryStage::Dense, false, 0.5 * d06, {"F_graph_layout", "F_fooBar_baz"}, {1.0, 1.0}},
      {"dense stage, k beyond the list", "", 9, {{4, 0.6f}, {1, 0.3f}, {2, 0.6f}}, 0.35f, false, QueryStage::Dense,
       false, 0.5 * d06, {"F_graph_layout", "F_fooBar_baz", "F_load_config"},
       {1.0, 1.0, static_cast<double>(0.3f / 0.6f)}},
      {"threshold at or below zero: negative confidence", "zzzz", 1, {{2, -0.2f}}, -0.5f, false, QueryStage::Dense,
       false, 0.5 * static_cast<double>(-0.2f), {"F_graph_layout"}, {static_cast<double>(-0.2f / 1e-9f)}},
      // F_parse_input is first in both lists (2/61); F_load_config is only second in the dense one.
      {"exact stage fused", "parse input", 2, {{0, 0.9f}, {1, 0.5f}}, 0.35f, false, QueryStage::Exact, false, 1.0,
       {"F_parse_input", "F_load_config"}, {1.0, static_cast<double>((1.0f / 62.0f) / (1.0f / 61.0f + 1.0f / 61.0f))}},
      {"stem, coverage 0.25, dense support", "parses qqqq wwww eeee", 1, {{1, 0.5f}}, 0.35f, false,
       QueryStage::Stem, false, 0.5625, {}, {}},
      {"stem, coverage 0.25, no support", "parses qqqq wwww eeee", 1, {{1, 0.2f}}, 0.35f, false, QueryStage::Stem,
       true, 0.46875, {}, {}},
      {"fuzzy needing dense, top hit's row below", "graphx", 1, {{2, 0.2f}}, 0.35f, true, QueryStage::Fuzzy, true,
       0.5, {"F_graph_layout"}, {1.0}},
      {"fuzzy needing dense, top hit has no row", "graphx", 1, {{1, 0.2f}}, 0.35f, true, QueryStage::Fuzzy, false,
       0.5, {"F_graph_layout"}, {1.0}},
      {"fuzzy not needing dense", "graphx", 1, {{2, 0.2f}}, 0.35f, false, QueryStage::Fuzzy, false, 0.5,
       {"F_graph_layout"}, {1.0}},
      {"fuzzy needing dense, top hit's row reaches", "graphx", 1, {{2, 0.35f}}, 0.35f, true, QueryStage::Fuzzy,
       false, 0.5 * (0.5 + 0.5 * 1.0), {"F_graph_layout"}, {1.0}},
  };
  for (const Row& row : rows) {
    const std::vector<graph::DenseRow> dense_rows = rows_with(row.dots);
    const DenseQuery dense{{1.0f, 0.0f}, dense_rows, row.min_similarity, row.fuzzy_requires_dense};
    const QueryResult r = run_query(g, idx, row.q, row.k, &dense);
    EXPECT_EQ(r.stage, row.stage) << row.what;
    EXPECT_EQ(r.matched, row.stage != QueryStage::Hub) << row.what;
    EXPECT_EQ(r.handoff, row.handoff) << row.what;
    EXPECT_DOUBLE_EQ(r.confidence, row.confidence) << row.what;
    if (row.stage == QueryStage::Dense || row.stage == QueryStage::Hub) {
      EXPECT_EQ(r.term_coverage, 0.0) << row.what;
    }
    if (row.dots.empty()) {
      EXPECT_FALSE(r.dense_similarity.has_value()) << row.what;
    } else {
      float best = row.dots.front().second;
      for (const auto& d : row.dots) best = std::max(best, d.second);
      EXPECT_EQ(r.dense_similarity, std::optional<double>(static_cast<double>(best))) << row.what;
    }
    if (!row.ids.empty()) {
      EXPECT_EQ(hit_ids(r), row.ids) << row.what;
      EXPECT_EQ(hit_scores(r), row.scores) << row.what;
    }
  }
}

TEST(DenseHandover, FusionReadsTheFirstFiftyLexicalItemsWhateverK) {
  // Eighty functions all labelled "alpha", each with a longer text than the one before, so the
  // lexical ranking is F_n00, F_n01, ... (BM25 falls with the document length).
  std::vector<NodeSpec> nodes;
  for (int i = 0; i < 80; ++i) {
    std::string body;
    for (int j = 0; j < i; ++j) body += "filler ";
    nodes.push_back({"F_n" + std::string(i < 10 ? "0" : "") + std::to_string(i), "alpha", body});
  }
  const graph::Graph g = make_graph(nodes);
  const TermIndex idx = TermIndex::build(g);
  const QueryResult lexical = run_query(g, idx, "alpha", 80);
  ASSERT_EQ(lexical.hits.size(), 80u);
  ASSERT_EQ(lexical.hits[49].id, "F_n49");
  ASSERT_EQ(lexical.hits[55].id, "F_n55");

  // Lexical rank 49 is also first in the dense list: 1/110 + 1/61 beats the lexical leader's 1/61.
  // Lexical rank 55 is beyond the fused prefix and keeps only its dense share 1/62, which ties
  // F_n01's lexical 1/62 and loses on the id.
  const std::vector<graph::DenseRow> dense_rows = rows_with({{55, 0.8f}, {49, 0.9f}});
  const DenseQuery dense{{1.0f, 0.0f}, dense_rows, 0.35f, false};
  struct Row {
    std::size_t k;
    std::vector<std::string> ids;
  };
  for (const Row& row : std::vector<Row>{{1, {"F_n49"}},
                                         {3, {"F_n49", "F_n00", "F_n01"}},
                                         {4, {"F_n49", "F_n00", "F_n01", "F_n55"}}}) {
    const QueryResult r = run_query(g, idx, "alpha", row.k, &dense);
    EXPECT_EQ(r.stage, QueryStage::Exact) << "k " << row.k;
    EXPECT_EQ(hit_ids(r), row.ids) << "k " << row.k;
  }
  // 50 lexical items plus the one dense-only node: k above that returns every fused item.
  EXPECT_EQ(run_query(g, idx, "alpha", 500, &dense).hits.size(), 51u);
}

// ---- Lifting and ranking ----------------------------------------------------------------------

TEST(Lift, SharesOntoFunctionNeighbours) {
  // D_hub has four function neighbours; D_lone has none; F_a also has its own seed.
  const graph::Graph g = make_graph(
      {{"D_hub", "", ""}, {"F_a", "", ""}, {"F_b", "", ""}, {"F_c", "", ""}, {"F_d", "", ""}, {"D_lone", "", ""},
       {"K_k", "", ""}},
      {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {5, 6}});
  ScoreMap seeds(g.nodes.size()), scratch;
  seeds.add(0, 2.0f);
  seeds.add(5, 9.0f);
  seeds.add(1, 1.0f);
  lift_to_functions(g, seeds, scratch);
  EXPECT_EQ(seeds.entries_ascending(), (std::vector<std::pair<std::uint32_t, float>>{
                                           {1, 1.0f + 0.5f}, {2, 0.5f}, {3, 0.5f}, {4, 0.5f}}));

  // Nothing reaches a function node: every seed stays with its own score.
  ScoreMap only_lone(g.nodes.size());
  only_lone.add(5, 9.0f);
  only_lone.add(6, 1.0f);
  lift_to_functions(g, only_lone, scratch);
  EXPECT_EQ(only_lone.entries_ascending(), (std::vector<std::pair<std::uint32_t, float>>{{5, 9.0f}, {6, 1.0f}}));

  EXPECT_EQ(function_neighbours(g, 0), (std::vector<NodeIndex>{1, 2, 3, 4}));
  EXPECT_TRUE(function_neighbours(g, 5).empty());
}

TEST(Ranking, TieBreaks) {
  // Degrees: F_b 2, F_a 1, D_d 1, A_e 1, K_c 1, E_f 0.
  const graph::Graph g = make_graph(
      {{"F_b", "", ""}, {"F_a", "", ""}, {"K_c", "", ""}, {"D_d", "", ""}, {"A_e", "", ""}, {"E_f", "", ""}},
      {{0, 2}, {0, 3}, {1, 4}});
  const float nan = std::nanf("");
  struct Row {
    ScoredNode a, b;
    bool a_first;
  };
  const std::vector<Row> rows = {
      {{1, 2.0f}, {0, 1.0f}, true},   // higher score first
      {{5, 1.0f}, {0, 1.0f}, false},  // equal scores: function before event
      {{2, 1.0f}, {5, 1.0f}, true},   // concept before event
      {{3, 1.0f}, {2, 1.0f}, true},   // data before concept
      {{5, 1.0f}, {4, 1.0f}, true},   // event before access
      {{0, 1.0f}, {1, 1.0f}, true},   // same level: larger degree first
      {{1, 0.0f}, {0, 0.0f}, false},
      {{1, nan}, {0, 1.0f}, false},   // a score that is not a number ranks after numbers
      {{0, 1.0f}, {1, nan}, true},
      {{1, nan}, {0, nan}, false},    // both not numbers: next keys decide (degree)
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rank_less(g, rows[i].a, rows[i].b), rows[i].a_first) << "row " << i;
    EXPECT_FALSE(rank_less(g, rows[i].a, rows[i].a)) << "row " << i;
  }
  // Same level and degree: id byte order, a proper prefix first.
  const graph::Graph ids = make_graph({{"F_ab", "", ""}, {"F_a", "", ""}, {"F_B", "", ""}});
  EXPECT_TRUE(rank_less(ids, {1, 1.0f}, {0, 1.0f}));
  EXPECT_TRUE(rank_less(ids, {2, 1.0f}, {1, 1.0f}));
}

TEST(StagedQuery, HubWithoutFunctionNodesRanksByLevel) {
  // Highest degree first picks K_a, D_b, E_c (degrees 3, 2, 2); the ranking then orders by level.
  const graph::Graph g = make_graph({{"K_a", "", ""},
                                     {"D_b", "", ""},
                                     {"E_c", "", ""},
                                     {"A_1", "", ""},
                                     {"A_2", "", ""},
                                     {"A_3", "", ""},
                                     {"A_4", "", ""},
                                     {"A_5", "", ""},
                                     {"A_6", "", ""},
                                     {"A_7", "", ""}},
                                    {{0, 3}, {0, 4}, {0, 5}, {1, 6}, {1, 7}, {2, 8}, {2, 9}});
  const TermIndex idx = TermIndex::build(g);
  const QueryResult r = run_query(g, idx, "nothing", 3);
  EXPECT_EQ(r.stage, QueryStage::Hub);
  EXPECT_EQ(hit_ids(r), (std::vector<std::string>{"D_b", "K_a", "E_c"}));
}

// ---- Hits and blocks --------------------------------------------------------------------------

TEST(Hits, ScalingAndBlockOrder) {
  const graph::Graph g = make_graph({{"F_a", "a", "text a"}, {"F_b", "b", ""}, {"F_c", "c", ""}}, {},
                                    {{"C - A", {1}}, {"C - B", {0, 2}}});
  const std::vector<ScoredNode> ranking = {{0, 4.0f}, {1, 2.0f}, {2, 1.0f}};
  auto [hits, blocks] = build_hits(g, ranking, false);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].score, 1.0);
  EXPECT_EQ(hits[1].score, 0.5);
  EXPECT_EQ(hits[2].score, 0.25);
  EXPECT_EQ(hits[0].block, "C - B");
  EXPECT_EQ(hits[0].text, "text a");
  EXPECT_EQ(blocks, (std::vector<BlockIndex>{1, 0}));
  const std::vector<BlockContext> ctx = build_blocks(g, blocks);
  ASSERT_EQ(ctx.size(), 2u);
  EXPECT_EQ(ctx[0].name, "C - B");
  EXPECT_EQ(ctx[1].name, "C - A");

  auto [zero, unused] = build_hits(g, ranking, true);
  for (const Hit& h : zero) EXPECT_EQ(h.score, 0.0);

  // A first score at or below 1e-9 divides by 1e-9.
  auto [tiny, unused2] = build_hits(g, std::vector<ScoredNode>{{0, 1e-10f}, {1, -2e-10f}}, false);
  EXPECT_EQ(tiny[0].score, static_cast<double>(1e-10f / 1e-9f));
  EXPECT_EQ(tiny[1].score, static_cast<double>(-2e-10f / 1e-9f));

  auto [none, none_blocks] = build_hits(g, std::vector<ScoredNode>{}, false);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none_blocks.empty());
  EXPECT_TRUE(build_blocks(g, none_blocks).empty());
}

TEST(Hits, BlockMembersRankedAndCut) {
  // 30 members: levels cycle through access, event, concept, data, function; degrees vary.
  std::vector<NodeSpec> nodes;
  const char* prefixes[] = {"A_", "E_", "K_", "D_", "F_"};
  for (int i = 0; i < 30; ++i) nodes.push_back({std::string(prefixes[i % 5]) + std::to_string(100 + i), "", ""});
  nodes.push_back({"K_outside", "", ""});
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  // Give the later data nodes more neighbours (outside the block) so degree reorders them.
  for (std::size_t i = 3; i < 30; i += 5) {
    for (std::size_t j = 0; j < i / 5; ++j) edges.emplace_back(i, 30);
  }
  edges.emplace_back(28, 30);  // D_128 gains one edge (the loop above adds at most one per pair)
  edges.emplace_back(23, 30);
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < 30; ++i) members.push_back(i);
  const graph::Graph g = make_graph(nodes, edges, {{"C - big", members}, {"C - out", {30}}});
  const std::vector<BlockContext> ctx = build_blocks(g, std::vector<BlockIndex>{0});
  ASSERT_EQ(ctx.size(), 1u);
  EXPECT_EQ(ctx[0].size, 30u);
  ASSERT_EQ(ctx[0].members.size(), 24u);
  // Reference: a full stable sort by member_less.
  std::vector<NodeIndex> sorted = members;
  std::stable_sort(sorted.begin(), sorted.end(), [&](NodeIndex a, NodeIndex b) { return member_less(g, a, b); });
  EXPECT_EQ(ctx[0].members, member_names(g, sorted, 24));
  // Functions first in block order (all degree 0), then data with an edge before those without.
  EXPECT_EQ(ctx[0].members[0], "F_104");
  EXPECT_EQ(ctx[0].members[5], "F_129");
  EXPECT_EQ(ctx[0].members[6].substr(0, 2), "D_");
  EXPECT_EQ(ctx[0].members[12], "K_102");
}

// ---- Differential check against the brute-force scorer ---------------------------------------

graph::Graph random_graph(std::mt19937& rng, std::size_t n) {
  const std::vector<std::string> words = {"parse",  "parser", "parsing", "input", "cache",  "caches", "graph",
                                          "graphs", "layout", "search",  "index", "config", "load",   "loading",
                                          "store",  "stored", "query",   "über",  "日本語",  "x1",     "the"};
  const char* prefixes[] = {"F_", "F_", "F_", "D_", "A_", "E_", "K_"};
  std::uniform_int_distribution<std::size_t> word(0, words.size() - 1), pre(0, 6), len(0, 4);
  std::vector<NodeSpec> nodes;
  for (std::size_t i = 0; i < n; ++i) {
    std::string label = words[word(rng)];
    for (std::size_t j = len(rng) % 3; j > 0; --j) label += " " + words[word(rng)];
    std::string body;
    for (std::size_t j = len(rng); j > 0; --j) body += words[word(rng)] + " ";
    nodes.push_back({prefixes[pre(rng)] + words[word(rng)] + std::to_string(i), label, body});
  }
  std::uniform_int_distribution<std::size_t> node(0, n - 1);
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  for (std::size_t e = 0; e < n * 2; ++e) edges.emplace_back(node(rng), node(rng));
  std::vector<testing::BlockSpec> blocks(4);
  for (std::size_t b = 0; b < 4; ++b) blocks[b].name = "C - b" + std::to_string(b);
  for (std::size_t i = 0; i < n; ++i) blocks[(i * 7) % 4].members.push_back(i);
  return make_graph(nodes, edges, blocks);
}

TEST(StagedQuery, MatchesBruteForceReference) {
  std::mt19937 rng(20261212);
  const std::vector<std::string> queries = {
      "parse",        "parse input",  "Parse the INPUT", "caches",        "cache cache zzz", "graphx",
      "grapj layot",  "serch",        "loadings",        "stores",        "parsers",         "zzzz",
      "",             "the",          "ars",             "F_parse",       "日本",             "über",
      "x1",           "UBER",         "e_gr",            "confg",         "quer",            "  graph  ",
      "index search", "stored query", "parsing parsed",  "layouts graph", "ab",              "d_c"};
  std::map<std::string, int> stages_seen;
  for (std::size_t n : {5u, 30u, 120u}) {
    for (int trial = 0; trial < 3; ++trial) {
      const graph::Graph g = random_graph(rng, n);
      const TermIndex idx = TermIndex::build(g);
      const testing::ReferenceScorer ref(g);
      for (const std::string& q : queries) {
        for (std::size_t k : {0u, 1u, 3u, 10u, 1000u}) {
          const QueryResult got = run_query(g, idx, q, k);
          const testing::RefResult want = ref.run(q, k);
          const std::string where = "n=" + std::to_string(n) + " q='" + q + "' k=" + std::to_string(k);
          ASSERT_EQ(name(got.stage), want.stage) << where;
          ++stages_seen[want.stage];
          EXPECT_EQ(got.term_coverage, want.coverage) << where;
          ASSERT_EQ(got.hits.size(), want.hits.size()) << where;
          for (std::size_t i = 0; i < got.hits.size(); ++i) {
            EXPECT_EQ(got.hits[i].id, want.hits[i].id) << where << " hit " << i;
            EXPECT_EQ(got.hits[i].score, want.hits[i].score) << where << " hit " << i;
          }
          ASSERT_EQ(got.corrections.size(), want.corrections.size()) << where;
          for (std::size_t i = 0; i < got.corrections.size(); ++i) {
            EXPECT_EQ(got.corrections[i].query_term, std::get<0>(want.corrections[i])) << where;
            EXPECT_EQ(got.corrections[i].vocab_term, std::get<1>(want.corrections[i])) << where;
            EXPECT_EQ(got.corrections[i].similarity, std::get<2>(want.corrections[i])) << where;
          }
        }
      }
    }
  }
  // The query list must keep exercising every stage, or this comparison proves little.
  for (const char* stage : {"exact", "substring", "stem", "fuzzy", "hub"}) {
    EXPECT_GT(stages_seen[stage], 0) << stage;
  }
}

TEST(NameSearch, TrigramLookupMatchesScan) {
  std::mt19937 rng(99);
  // 5000 nodes: the plain scan runs on the pool.
  const graph::Graph g = random_graph(rng, 5000);
  const TermIndex idx = TermIndex::build(g);
  std::vector<std::string> needles = {"par", "parse", "f_par", "f_parse1", "ber", "über", "日本", "本語",
                                      "x1 ", "ng p", "aaa", "zzzzzz", "_", "e1", "s1", "ache c"};
  // Byte slices of real names, also cutting through multi-byte characters.
  std::uniform_int_distribution<std::size_t> node(0, g.nodes.size() - 1), len(1, 9);
  for (int i = 0; i < 300; ++i) {
    const auto& [lid, llabel] = g.lowercase_names[node(rng)];
    const std::string& src = (i % 2 == 0) ? lid : llabel;
    if (src.empty()) continue;
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, src.size() - 1)(rng);
    needles.push_back(src.substr(start, len(rng)));
  }
  for (const std::string& needle : needles) {
    EXPECT_EQ(idx.match_names(g, needle), match_lowercase_names(g, needle)) << "'" << needle << "'";
  }
  // An index without the name table falls back to scanning.
  TermIndex bare = TermIndex::build(g);
  bare.name_gram_keys.clear();
  bare.name_gram_offsets.clear();
  bare.name_gram_nodes.clear();
  EXPECT_EQ(bare.match_names(g, "parse"), match_lowercase_names(g, "parse"));
}

TEST(NameSearch, WindowEdgesLongNamesAndManyCandidates) {
  // Labels of every length around the sixteen-position windows of the candidate check, each
  // holding a marker at its start, middle or end; 9000 of them share a word, so the check of the
  // candidates runs on the pool.
  std::vector<NodeSpec> specs;
  const std::string marker = "qmarkerz";
  for (std::size_t i = 0; i < 9000; ++i) {
    const std::size_t len = 8 + i % 64;
    std::string label(len, 'a' + static_cast<char>(i % 5));
    const std::size_t at = (i % 3 == 0) ? 0 : (i % 3 == 1) ? len / 2 : len - std::min(len, marker.size());
    label.replace(at, std::min(marker.size(), len - at), marker.substr(0, std::min(marker.size(), len - at)));
    specs.push_back({"F_n" + std::to_string(i), label + " shared", ""});
  }
  const graph::Graph g = make_graph(specs, {});
  const TermIndex idx = TermIndex::build(g);
  std::vector<std::string> needles = {"shared", " shared", "qmarkerz", "markerz", "qm", "z", "rz s", "hared"};
  for (std::size_t len : {2u, 3u, 9u, 15u, 16u, 17u, 31u, 33u, 40u, 60u}) {
    for (std::size_t i : {0u, 7u, 40u, 63u}) {
      const std::string& label = g.lowercase_names[i].second;
      if (len <= label.size()) {
        needles.push_back(label.substr(0, len));
        needles.push_back(label.substr(label.size() - len));
      }
    }
  }
  for (const std::string& needle : needles) {
    EXPECT_EQ(idx.match_names(g, needle), match_lowercase_names(g, needle)) << "'" << needle << "'";
  }
}

TEST(StagedQuery, LongQueryText) {
  // Thousands of distinct terms, each twice, half of them known.
  const graph::Graph g = make_graph({{"F_a", "known", "alpha beta"}});
  const TermIndex idx = TermIndex::build(g);
  std::string q;
  for (int i = 0; i < 4000; ++i) q += (i % 2 == 0 ? "known w" : "unknown w") + std::to_string(i / 2) + " ";
  q += q;
  const QueryResult r = run_query(g, idx, q, 5);
  EXPECT_EQ(r.stage, QueryStage::Exact);
  // Terms: known, wN, unknown, wN, ... ; "known" is the only vocabulary term.
  EXPECT_DOUBLE_EQ(r.term_coverage, 0.25);
}

TEST(StagedQuery, ConcurrentQueriesAgreeWithSerial) {
  std::optional<tbb::global_control> pool_cap;
  test_support::cap_pool_as_asked(pool_cap);
  std::mt19937 rng(7);
  // Large enough that the substring scan runs on the pool.
  const graph::Graph g = random_graph(rng, 5000);
  const TermIndex idx = TermIndex::build(g);
  const std::vector<std::string> queries = {"parse", "cache cache zzz", "graphx", "ars", "zzzz", "F_parse"};
  std::vector<std::string> serial;
  for (const auto& q : queries) serial.push_back(json_text(run_query(g, idx, q, 5)));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 20; ++rep) {
        for (std::size_t i = 0; i < queries.size(); ++i) {
          if (json_text(run_query(g, idx, queries[i], 5)) != serial[i]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace selvarin::query
