#include "query/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_fixture.h"

namespace selvarin::query {
namespace {

using testing::BlockSpec;
using testing::make_graph;
using testing::NodeSpec;

// Three functions that all mention "parse", one without a text, and a data node; three blocks.
struct ContextFixture {
  graph::Graph graph;
  TermIndex index;
  explicit ContextFixture(std::string first_label = "Parse input")
      : graph(make_graph(
            {
                {"F_parse", first_label, "reads the input file"},                  // 0
                {"F_parse_args", "Parse args", ""},                                 // 1
                {"F_parse_env", "Parse env", "reads variables from the environment"},  // 2
                {"D_file", "file", ""},                                             // 3
            },
            {{0, 3}, {1, 3}, {2, 3}},
            {BlockSpec{"C - parse", {0}}, BlockSpec{"C - Community_1", {1, 3}}, BlockSpec{"C - e", {2}}})),
        index(TermIndex::build(graph)) {}
};

std::vector<std::string> hit_ids(const QueryResult& r) {
  std::vector<std::string> ids;
  for (const Hit& h : r.hits) ids.push_back(h.id);
  return ids;
}

TEST(Context, RendersHitAndBlockLines) {
  const ContextFixture f;
  const ContextResult c = build_context(f.graph, f.index, "parse", 5, 2000);
  ASSERT_FALSE(c.result.handoff);
  // The expected lines below follow this ranking (the shortest label scores highest).
  ASSERT_EQ(hit_ids(c.result), (std::vector<std::string>{"F_parse_args", "F_parse", "F_parse_env"}));
  EXPECT_EQ(c.text,
            "- Parse args\n"
            "- Parse input: reads the input file\n"
            "- Parse env: reads variables from the environment\n"
            "[C - Community_1] related: Parse args, file\n"
            "[C - parse] related: Parse input\n"
            "[C - e] related: Parse env\n");
  // The result is the query's own.
  EXPECT_EQ(c.result.to_json(), run_query(f.graph, f.index, "parse", 5).to_json());
}

TEST(Context, ByteBudget) {
  const ContextFixture f;
  const std::string hit1 = "- Parse args\n";
  const std::string hit2 = "- Parse input: reads the input file\n";
  const std::string hit3 = "- Parse env: reads variables from the environment\n";
  const std::string block1 = "[C - Community_1] related: Parse args, file\n";
  const std::string block2 = "[C - parse] related: Parse input\n";
  const std::string block3 = "[C - e] related: Parse env\n";
  const std::string hits = hit1 + hit2 + hit3;
  const std::string all = hits + block1 + block2 + block3;
  struct Case {
    const char* what;
    std::uint64_t max_chars;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"zero budget", 0, ""},
      {"below every line", hit1.size() - 1, ""},
      {"exactly the first hit", hit1.size(), hit1},
      // The budget ends inside the third hit line: the first two hit lines, then the block lines
      // while they fit; the first block line that does not fit ends them, though a later one would.
      {"inside third hit", hit1.size() + hit2.size() + block1.size(), hit1 + hit2 + block1},
      {"inside third hit, first block too long", hit1.size() + hit2.size() + block3.size(), hit1 + hit2},
      {"third hit exactly", hits.size(), hits},
      {"one byte short of all", all.size() - 1, hits + block1 + block2},
      {"everything", all.size(), all},
      {"largest budget", UINT64_MAX, all},
  };
  for (const Case& c : cases) {
    const ContextResult r = build_context(f.graph, f.index, "parse", 5, c.max_chars);
    EXPECT_EQ(r.text, c.expect) << c.what;
    EXPECT_LE(r.text.size(), c.max_chars) << c.what;
    EXPECT_EQ(r.result.hits.size(), 3u) << c.what;  // the budget never changes the result
  }
}

TEST(Context, FirstHitTooLongStillWritesBlocks) {
  // One hit whose line is longer than the budget; its block line fits and is written.
  const ContextFixture f;
  const ContextResult r = build_context(f.graph, f.index, "environment", 1, 40);
  ASSERT_EQ(hit_ids(r.result), (std::vector<std::string>{"F_parse_env"}));
  EXPECT_EQ(r.text, "[C - e] related: Parse env\n");
}

TEST(Context, HitLinesStopAtTheFirstThatDoesNotFit) {
  // The top hit has a long line and the second a short one: once the first hit line is refused,
  // the shorter second line is not tried, and the block line (too long as well) is not written.
  const graph::Graph g = make_graph({
      {"F_long", "alpha", "alpha alpha alpha alpha alpha alpha and a long explanation"},
      {"F_short", "alpha beta", ""},
  });
  const TermIndex idx = TermIndex::build(g);
  const std::string short_line = "- alpha beta\n";
  const ContextResult full = build_context(g, idx, "alpha", 5, 2000);
  ASSERT_EQ(hit_ids(full.result), (std::vector<std::string>{"F_long", "F_short"}));
  ASSERT_NE(full.text.find(short_line), std::string::npos);
  for (const std::uint64_t budget : {short_line.size(), short_line.size() + 5}) {
    EXPECT_EQ(build_context(g, idx, "alpha", 5, budget).text, "") << budget;
  }
}

TEST(Context, BudgetCountsBytes) {
  // A label of ten characters of two bytes each takes 20 bytes of the budget.
  const std::string label = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  ASSERT_EQ(label.size(), 20u);
  const ContextFixture f(label);
  const std::string line = "- " + label + ": reads the input file\n";  // 45 bytes, 35 characters
  const std::string block = "[C - parse] related: " + label + "\n";     // 42 bytes
  const ContextResult full = build_context(f.graph, f.index, "input", 1, 2000);
  ASSERT_EQ(hit_ids(full.result), (std::vector<std::string>{"F_parse"}));
  EXPECT_EQ(full.text, line + block);
  EXPECT_EQ(build_context(f.graph, f.index, "input", 1, 45).text, line);
  EXPECT_EQ(build_context(f.graph, f.index, "input", 1, 44).text, block);
  EXPECT_EQ(build_context(f.graph, f.index, "input", 1, 41).text, "");
}

TEST(Context, HandoffGivesNoText) {
  const ContextFixture f;
  // Nothing matches: the hub stage hands off, and keeps its hits and blocks.
  const ContextResult r = build_context(f.graph, f.index, "xyzzy", 5, 2000);
  EXPECT_TRUE(r.result.handoff);
  EXPECT_FALSE(r.result.hits.empty());
  EXPECT_FALSE(r.result.blocks.empty());
  EXPECT_EQ(r.text, "");
  // An empty memory hands off as well.
  const graph::Graph empty;
  const TermIndex empty_index = TermIndex::build(empty);
  EXPECT_EQ(build_context(empty, empty_index, "parse", 5, 2000).text, "");
}

TEST(Context, MemberLabels) {
  std::vector<NodeSpec> nodes;
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    nodes.push_back({"D_n" + std::to_string(i), "label" + std::to_string(i), ""});
    ids.push_back("D_n" + std::to_string(i));
  }
  const graph::Graph g = make_graph(nodes);
  EXPECT_EQ(member_labels(g, ids, 8),
            (std::vector<std::string>{"label0", "label1", "label2", "label3", "label4", "label5", "label6", "label7"}));
  // Unknown ids are passed over and do not count toward n.
  const std::vector<std::string> mixed = {"D_x", "D_n3", "", "D_n1", "D_n2"};
  EXPECT_EQ(member_labels(g, mixed, 2), (std::vector<std::string>{"label3", "label1"}));
  EXPECT_TRUE(member_labels(g, mixed, 0).empty());
  EXPECT_TRUE(member_labels(g, {}, 8).empty());
}

TEST(Context, BlockLineListsEightLabels) {
  // One function joined to ten data nodes, all in one block: the block line names the labels of
  // the first eight listed members (the function first, then the data nodes in block order).
  const std::vector<NodeSpec> nodes = {
      {"F_hub", "Parse hub", ""}, {"D_a", "a", ""}, {"D_b", "b", ""}, {"D_c", "c", ""}, {"D_d", "d", ""},
      {"D_e", "e", ""},           {"D_f", "f", ""}, {"D_g", "g", ""}, {"D_h", "h", ""}, {"D_i", "i", ""},
      {"D_j", "j", ""}};
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  for (std::size_t i = 1; i < nodes.size(); ++i) edges.emplace_back(0, i);
  const graph::Graph g = make_graph(nodes, edges);
  const TermIndex idx = TermIndex::build(g);
  const ContextResult r = build_context(g, idx, "parse", 5, 2000);
  EXPECT_EQ(r.text, "- Parse hub\n[C - all] related: Parse hub, a, b, c, d, e, f, g\n");
}

}  // namespace
}  // namespace selvarin::query
