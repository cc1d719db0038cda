// The dense side of a staged query: dense list, replacement of the hub stage, reciprocal-rank
// fusion with the lexical stages, and their effect on confidence and handoff. The query vector is
// (1, 0), so each row's dot product is its first component.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "graph_fixture.h"
#include "numeric/dot.h"
#include "query/dense.h"
#include "query/query.h"

namespace selvarin::query {
namespace {

using testing::make_graph;

// 0 F_parse_input, 1 F_write_cache, 2 F_graph_builder, 3 D_ledger (linked to 0 and 1).
graph::Graph dense_graph() {
  return make_graph({{"F_parse_input", "parse input", "parsing the input text"},
                     {"F_write_cache", "write cache", "stores values"},
                     {"F_graph_builder", "graph builder", "builds the graph"},
                     {"D_ledger", "ledger", ""}},
                    {{0, 3}, {1, 3}});
}

// Rows of unit vectors whose dot product with (1, 0) is the given value.
std::vector<graph::DenseRow> rows_with(const std::vector<std::pair<std::size_t, float>>& dots) {
  std::vector<graph::DenseRow> rows;
  for (auto [node, d] : dots) rows.push_back({node, {d, std::sqrt(1.0f - d * d)}});
  return rows;
}

std::vector<std::string> hit_ids(const QueryResult& r) {
  std::vector<std::string> ids;
  for (const Hit& h : r.hits) ids.push_back(h.id);
  return ids;
}

TEST(DenseScores, DotOverTheShorterVector) {
  struct Row {
    std::vector<float> query, row;
    float want;
  };
  const std::vector<Row> table = {
      {{1, 2, 3}, {1, 1}, 3.0f},
      {{1, 1}, {1, 2, 3}, 3.0f},
      {{0.5f, -0.5f}, {1, 1}, 0.0f},
      {{}, {1, 1}, -0.0f},
      {{1, 1}, {}, -0.0f},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::vector<graph::DenseRow> rows = {{7, table[i].row}};
    const std::vector<ScoredNode> got = dense_scores(rows, table[i].query);
    ASSERT_EQ(got.size(), 1u) << "row " << i;
    EXPECT_EQ(got[0].node, 7u) << "row " << i;
    EXPECT_EQ(got[0].score, table[i].want) << "row " << i;
    EXPECT_EQ(std::signbit(got[0].score), std::signbit(table[i].want)) << "row " << i;
  }
}

// Equal bits, or both not a number (which NaN comes out is not part of the definition).
bool same_score(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// The dense list against its definition: every row scored one pair at a time, all of them stable-
// sorted (higher score first; equal scores, and scores that are not numbers, by node; those after
// every number), the first 50 kept. Scores come from a few values so that ties are common, node
// indices repeat and run in no order, and the sizes cover a heap that is not yet full, one that
// is, whole and partial runs of scores after it, and a pass large enough for the pool.
TEST(DenseList, EqualsTheStableSortOfEveryRow) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::size_t values;  // distinct finite scores drawn (0: any)
    double nan_share;    // share of rows whose score is not a number
  };
  const std::vector<Case> table = {
      {"no rows", 0, 4, 0.0},
      {"fewer rows than the list", 49, 4, 0.0},
      {"as many rows as the list", 50, 4, 0.0},
      {"one row past the list", 51, 4, 0.0},
      {"a whole run past the list", 66, 4, 0.0},
      {"a run and one more", 67, 4, 0.0},
      {"many ties", 1000, 3, 0.0},
      {"no ties", 1000, 0, 0.0},
      {"not numbers among the first", 400, 6, 0.4},
      {"only scores that are not numbers", 200, 1, 1.0},
      {"rows enough for the pool, ties", 8192 + 21, 40, 0.01},
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937_64 rng(31);
  for (const Case& c : table) {
    std::uniform_int_distribution<std::size_t> value(0, c.values == 0 ? 0 : c.values - 1);
    std::uniform_int_distribution<std::uint64_t> node(0, c.rows / 3 + 1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<float> spread(0.0f, 1.0f);
    // The first component carries the score (the query is (1, 0, ...)); the others are negative
    // zeros, whose products (-0.0) keep a planted -0.0 score negative: a +0.0 product would turn
    // every such sum into +0.0, and the ties of -0.0 with +0.0 would never reach the ranking.
    std::vector<graph::DenseRow> rows;
    for (std::size_t i = 0; i < c.rows; ++i) {
      float v = c.values == 0 ? spread(rng) : static_cast<float>(value(rng)) / 8.0f - 0.25f;
      if (v == 0.0f && u(rng) < 0.5) v = -0.0f;
      if (u(rng) < c.nan_share) v = nan;
      std::vector<float> vec(384, -0.0f);
      vec[0] = v;
      rows.push_back({node(rng), std::move(vec)});
    }
    std::vector<float> query(384, 0.0f);
    query[0] = 1.0f;

    std::vector<ScoredNode> want;
    for (const graph::DenseRow& r : rows) want.push_back({r.node, numeric::dot(query, r.vector, -0.0f)});
    std::stable_sort(want.begin(), want.end(), [](const ScoredNode& a, const ScoredNode& b) {
      if (std::isnan(a.score) != std::isnan(b.score)) return std::isnan(b.score);
      if (!std::isnan(a.score) && a.score != b.score) return a.score > b.score;
      return a.node < b.node;
    });
    want.resize(std::min<std::size_t>(want.size(), kDenseListSize));

    const numeric::PackedRows packed(rows.size(), [&](std::size_t i) { return rows[i].vector.span(); });
    for (const numeric::PackedRows* with : {static_cast<const numeric::PackedRows*>(nullptr), &packed}) {
      const std::vector<ScoredNode> got = dense_list(rows, query, with);
      const std::string where = std::string(c.name) + (with ? ", packed" : ", pair by pair");
      ASSERT_EQ(got.size(), want.size()) << where;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].node, want[i].node) << where << ", item " << i;
        EXPECT_TRUE(same_score(got[i].score, want[i].score)) << where << ", item " << i << ": " << got[i].score << " vs " << want[i].score;
      }
    }
  }
}

// A query may run inside another parallel loop, and a thread that waits there for the tasks of its
// own pass may take up another query meanwhile. Every list must still be the one computed alone
// (which scratch memory kept per thread, say, would break).
TEST(DenseList, QueriesInsideAParallelLoopAgreeWithAlone) {
  std::mt19937_64 rng(37);
  std::normal_distribution<float> value(0.0f, 1.0f);
  std::vector<graph::DenseRow> rows;
  for (std::size_t i = 0; i < 8192 + 40; ++i) {
    std::vector<float> vec(384);
    for (float& x : vec) x = value(rng);
    rows.push_back({i, std::move(vec)});
  }
  const numeric::PackedRows packed(rows.size(), [&](std::size_t i) { return rows[i].vector.span(); });
  std::vector<std::vector<float>> queries(48, std::vector<float>(384));
  for (auto& q : queries) {
    for (float& x : q) x = value(rng);
  }
  std::vector<std::vector<ScoredNode>> alone;
  for (const auto& q : queries) alone.push_back(dense_list(rows, q, &packed));
  // Loops of few queries, so that workers are left over to take tasks of the queries' own passes
  // while the loop's other queries wait to be taken up.
  for (std::size_t per_loop : {3u, 4u, 6u}) {
    for (std::size_t first = 0; first < queries.size(); first += per_loop) {
      const std::size_t count = std::min(per_loop, queries.size() - first);
      std::vector<std::vector<ScoredNode>> inside(count);
      parallel::parallel_for(count, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) inside[i] = dense_list(rows, queries[first + i], &packed);
      });
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(inside[i], alone[first + i]) << "query " << first + i << ", loops of " << per_loop;
      }
    }
  }
}

TEST(DenseOrder, TiesBreakOnNodeIndexAndOnId) {
  const graph::Graph g = make_graph({{"F_b", "b", ""}, {"F_ab", "ab", ""}, {"F_a", "a", ""}});
  EXPECT_TRUE(dense_less({2, 0.5f}, {1, 0.4f}));
  EXPECT_TRUE(dense_less({0, 0.5f}, {2, 0.5f}));
  EXPECT_FALSE(dense_less({2, 0.5f}, {0, 0.5f}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(dense_less({0, nan}, {1, 0.9f}));
  // Fused ties rank by id in byte order, a proper prefix first.
  EXPECT_TRUE(fused_less(g, {2, 0.1f}, {1, 0.1f}));  // "F_a" < "F_ab"
  EXPECT_TRUE(fused_less(g, {1, 0.1f}, {0, 0.1f}));  // "F_ab" < "F_b"
  EXPECT_TRUE(fused_less(g, {0, 0.2f}, {2, 0.1f}));
}

TEST(DenseSide, HubStageTable) {
  const graph::Graph g = dense_graph();
  const TermIndex idx = TermIndex::build(g);
  struct Row {
    const char* name;
    std::vector<std::pair<std::size_t, float>> dots;
    float min_similarity;
    QueryStage stage;
    std::optional<float> similarity;
    bool handoff;
    double confidence;
    std::vector<std::string> hits;  // checked for the dense stage only
    std::vector<double> scores;
  };
  const std::vector<Row> table = {
      {"no rows", {}, 0.35f, QueryStage::Hub, std::nullopt, true, 0.025, {}, {}},
      {"below threshold", {{0, 0.30f}, {1, 0.1f}}, 0.35f, QueryStage::Hub, 0.30f, true, 0.025, {}, {}},
      {"supported",
       {{2, 0.1f}, {1, 0.5f}, {0, 0.6f}},
       0.35f,
       QueryStage::Dense,
       0.6f,
       false,
       0.5 * static_cast<double>(0.6f),
       {"F_parse_input", "F_write_cache"},
       {1.0, static_cast<double>(0.5f / 0.6f)}},
      {"equal scores by node index",
       {{1, 0.5f}, {0, 0.5f}},
       0.35f,
       QueryStage::Dense,
       0.5f,
       false,
       0.25,
       {"F_parse_input", "F_write_cache"},
       {1.0, 1.0}},
      {"negative similarity with a negative threshold",
       {{0, -0.2f}, {1, -0.4f}},
       -0.5f,
       QueryStage::Dense,
       -0.2f,
       false,
       0.5 * static_cast<double>(-0.2f),
       {"F_parse_input", "F_write_cache"},
       {static_cast<double>(-0.2f / 1e-9f), static_cast<double>(-0.4f / 1e-9f)}},
  };
  for (const Row& row : table) {
    const std::vector<graph::DenseRow> rows = rows_with(row.dots);
    const DenseQuery dense{{1.0f, 0.0f}, rows, row.min_similarity, false};
    const QueryResult r = run_query(g, idx, "zzzz", 2, &dense);
    EXPECT_EQ(r.stage, row.stage) << row.name;
    EXPECT_EQ(r.matched, row.stage == QueryStage::Dense) << row.name;
    EXPECT_EQ(r.handoff, row.handoff) << row.name;
    EXPECT_EQ(r.term_coverage, 0.0) << row.name;
    EXPECT_DOUBLE_EQ(r.confidence, row.confidence) << row.name;
    ASSERT_EQ(r.dense_similarity.has_value(), row.similarity.has_value()) << row.name;
    if (row.similarity) {
      EXPECT_EQ(*r.dense_similarity, static_cast<double>(*row.similarity)) << row.name;
    }
    if (row.stage == QueryStage::Dense) {
      EXPECT_EQ(hit_ids(r), row.hits) << row.name;
      ASSERT_EQ(r.hits.size(), row.scores.size()) << row.name;
      for (std::size_t i = 0; i < r.hits.size(); ++i) EXPECT_DOUBLE_EQ(r.hits[i].score, row.scores[i]) << row.name;
    }
  }
}

TEST(DenseSide, LexicalStagesFuseWithTheDenseList) {
  const graph::Graph g = dense_graph();
  const TermIndex idx = TermIndex::build(g);
  const float first = 1.0f / 61.0f;
  const float second = 1.0f / 62.0f;

  // First in both lists: 2/61, scaled to 1.0; second in the dense list only: 1/62 of that.
  std::vector<graph::DenseRow> rows = rows_with({{0, 0.9f}, {1, 0.5f}});
  DenseQuery dense{{1.0f, 0.0f}, rows, 0.35f, false};
  QueryResult r = run_query(g, idx, "parse", 5, &dense);
  EXPECT_EQ(r.stage, QueryStage::Exact);
  EXPECT_EQ(hit_ids(r), (std::vector<std::string>{"F_parse_input", "F_write_cache"}));
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].score, 1.0);
  EXPECT_EQ(r.hits[1].score, static_cast<double>(second / (first + first)));
  EXPECT_EQ(r.dense_similarity, static_cast<double>(0.9f));

  // First of the lexical list only and first of the dense list only tie at 1/61: ids decide.
  rows = rows_with({{1, 0.9f}});
  dense.rows = rows;
  r = run_query(g, idx, "parse", 5, &dense);
  EXPECT_EQ(hit_ids(r), (std::vector<std::string>{"F_parse_input", "F_write_cache"}));
  EXPECT_EQ(r.hits[1].score, 1.0);

  // Fusion happens without support too; the stage stays lexical.
  rows = rows_with({{1, 0.1f}});
  dense.rows = rows;
  r = run_query(g, idx, "parse", 5, &dense);
  EXPECT_EQ(r.stage, QueryStage::Exact);
  EXPECT_EQ(hit_ids(r), (std::vector<std::string>{"F_parse_input", "F_write_cache"}));
  EXPECT_FALSE(r.handoff);
}

TEST(DenseSide, SupportLiftsLowCoverage) {
  const graph::Graph g = dense_graph();
  const TermIndex idx = TermIndex::build(g);
  const std::string q = "parses qqqq wwww eeee";  // stem stage, one term of four
  struct Row {
    const char* name;
    std::vector<std::pair<std::size_t, float>> dots;
    bool with_dense;
    bool handoff;
    double confidence;
  };
  const std::vector<Row> table = {
      {"no dense side", {}, false, true, 0.46875},
      {"rows without support", {{0, 0.1f}}, true, true, 0.46875},
      {"supported", {{0, 0.9f}}, true, false, 0.5625},
  };
  for (const Row& row : table) {
    const std::vector<graph::DenseRow> rows = rows_with(row.dots);
    const DenseQuery dense{{1.0f, 0.0f}, rows, 0.35f, false};
    const QueryResult r = run_query(g, idx, q, 5, row.with_dense ? &dense : nullptr);
    EXPECT_EQ(r.stage, QueryStage::Stem) << row.name;
    EXPECT_DOUBLE_EQ(r.term_coverage, 0.25) << row.name;
    EXPECT_EQ(r.handoff, row.handoff) << row.name;
    EXPECT_DOUBLE_EQ(r.confidence, row.confidence) << row.name;
  }
}

TEST(DenseSide, FuzzyStageMayRequireTheTopHitsSimilarity) {
  const graph::Graph g = dense_graph();
  const TermIndex idx = TermIndex::build(g);
  struct Row {
    const char* name;
    std::vector<std::pair<std::size_t, float>> dots;
    bool requires_dense;
    bool handoff;
  };
  const std::vector<Row> table = {
      {"weak top hit, rule on", {{2, 0.2f}}, true, true},
      {"weak top hit, rule off", {{2, 0.2f}}, false, false},
      {"strong top hit, rule on", {{2, 0.8f}}, true, false},
      // The top hit (F_graph_builder wins the 1/61 tie by id) has no row: the rule does not apply.
      {"top hit without a row", {{0, 0.1f}}, true, false},
  };
  for (const Row& row : table) {
    const std::vector<graph::DenseRow> rows = rows_with(row.dots);
    const DenseQuery dense{{1.0f, 0.0f}, rows, 0.35f, row.requires_dense};
    const QueryResult r = run_query(g, idx, "graphx", 5, &dense);
    ASSERT_EQ(r.stage, QueryStage::Fuzzy) << row.name;
    EXPECT_DOUBLE_EQ(r.term_coverage, 1.0) << row.name;
    ASSERT_FALSE(r.hits.empty()) << row.name;
    EXPECT_EQ(r.hits[0].id, "F_graph_builder") << row.name;
    EXPECT_EQ(r.handoff, row.handoff) << row.name;
  }
}

TEST(DenseSide, FusionReadsOnlyFiftyItemsOfEachSide) {
  std::vector<testing::NodeSpec> nodes;
  for (int i = 0; i < 130; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "F_n%03d", i);
    nodes.push_back({id, id, ""});
  }
  const graph::Graph g = make_graph(nodes);
  std::vector<ScoredNode> lexical, dense_list;
  for (std::uint64_t i = 0; i < 80; ++i) lexical.push_back({i, 100.0f - static_cast<float>(i)});
  for (std::uint64_t i = 80; i < 130; ++i) dense_list.push_back({i, 0.5f});
  const std::vector<ScoredNode> fused = fuse_rankings(g, lexical, dense_list);
  ASSERT_EQ(fused.size(), 100u);
  // Equal ranks on both sides tie; ids interleave the two lists.
  for (std::size_t r = 0; r < 50; ++r) {
    EXPECT_EQ(fused[2 * r].node, r) << r;
    EXPECT_EQ(fused[2 * r + 1].node, 80 + r) << r;
    EXPECT_EQ(fused[2 * r].score, 1.0f / static_cast<float>(r + 61)) << r;
  }

  // The dense list itself is cut to 50 before it replaces the hub ranking.
  std::vector<graph::DenseRow> rows;
  for (std::size_t i = 0; i < 130; ++i) rows.push_back({i, {0.9f - 0.001f * static_cast<float>(i)}});
  const DenseQuery dense{{1.0f}, rows, 0.35f, false};
  std::vector<ScoredNode> ranking = {{0, 0.0f}};
  QueryStage stage = QueryStage::Hub;
  const DenseOutcome out = apply_dense_side(g, ranking, stage, dense);
  EXPECT_TRUE(out.support);
  EXPECT_EQ(stage, QueryStage::Dense);
  EXPECT_EQ(ranking.size(), 50u);
}

TEST(DenseSide, ScoresThatAreNotNumbersDoNotBreakTheRanking) {
  const graph::Graph g = dense_graph();
  const TermIndex idx = TermIndex::build(g);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<graph::DenseRow> rows = {{0, {nan, 0.0f}}, {1, {0.7f, 0.1f}}, {2, {0.4f, 0.2f}}};
  const DenseQuery dense{{1.0f, 0.0f}, rows, 0.35f, false};
  const QueryResult r = run_query(g, idx, "zzzz", 3, &dense);
  EXPECT_EQ(r.stage, QueryStage::Dense);
  EXPECT_EQ(r.dense_similarity, static_cast<double>(0.7f));
  EXPECT_EQ(hit_ids(r), (std::vector<std::string>{"F_write_cache", "F_graph_builder", "F_parse_input"}));
}

TEST(DenseSide, TopHitSimilarityFindsTheFirstRowOfTheNode) {
  const std::vector<graph::DenseRow> rows = {{3, {0.25f}}, {1, {0.5f}}, {1, {0.75f}}};
  const DenseQuery dense{{1.0f}, rows, 0.35f, true};
  EXPECT_EQ(top_hit_similarity(dense, 1), 0.5f);
  EXPECT_EQ(top_hit_similarity(dense, 3), 0.25f);
  EXPECT_FALSE(top_hit_similarity(dense, 2).has_value());
}

}  // namespace
}  // namespace selvarin::query
