#include "query/traversal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "graph_fixture.h"
#include "json/writer.h"
#include "query/query.h"

namespace selvarin::query {
namespace {

using testing::make_graph;
using testing::NodeSpec;
using Edges = std::vector<std::pair<std::string, std::string>>;

// A centre function whose neighbours cover every level, with a second ring behind F_fn2 and F_fn1.
//   degrees: E_evt 1, A_acc 1, K_con 1, D_dat 2, F_fn1 3, F_center 6, F_fn2 5, D_far 1, K_far 2
struct WalkFixture {
  graph::Graph graph;
  TermIndex index;
  WalkFixture()
      : graph(make_graph(
            {
                {"E_evt", "evt", ""},        // 0
                {"A_acc", "acc", ""},        // 1
                {"K_con", "con", ""},        // 2
                {"D_dat", "dat", ""},        // 3
                {"F_fn1", "fn1", ""},        // 4
                {"F_center", "center", ""},  // 5
                {"F_fn2", "fn2", ""},        // 6
                {"D_far", "far", ""},        // 7
                {"K_far", "kfar", ""},       // 8
            },
            {{5, 0}, {5, 1}, {5, 2}, {5, 3}, {5, 4}, {5, 6}, {4, 6}, {6, 3}, {6, 7}, {6, 8}, {4, 8}})),
        index(TermIndex::build(graph)) {}
};

// "id@depth" per visited node.
std::vector<std::string> visits(const Traversal& t) {
  std::vector<std::string> out;
  for (const TraversalNode& n : t.nodes) out.push_back(n.id + "@" + std::to_string(n.depth));
  return out;
}

TEST(Traversal, EmptyMemory) {
  const graph::Graph g;
  const TermIndex idx = TermIndex::build(g);
  EXPECT_EQ(json::to_string(traverse_graph(g, idx, "parse", 2, 50).to_json()),
            R"({"start":null,"resolved_by":"empty_memory","nodes":[],"edges":[]})");
}

TEST(Traversal, StartResolution) {
  struct Row {
    std::vector<std::string> ids;
    std::string start_text;
    std::string expect_start;
    std::string expect_by;
  };
  const std::vector<Row> rows = {
      {{"D_parse", "F_parse"}, "parse", "F_parse", "id"},
      {{"A_parse", "K_parse"}, "parse", "K_parse", "id"},
      {{"E_parse", "A_parse"}, "parse", "A_parse", "id"},
      {{"E_parse"}, "parse", "E_parse", "id"},
      {{"D_parse", "F_parse"}, "D_parse", "D_parse", "id"},
      // The text itself is an id: it wins over the prefixed form "F_F_x".
      {{"F_F_x", "F_x"}, "F_x", "F_x", "id"},
      // A bare concept term without prefix is not an id; "K_" makes it one.
      {{"K_term", "F_other"}, "term", "K_term", "id"},
      // Id lookups are exact: another case or surrounding blanks fall through to the query.
      {{"F_parse", "D_zzz"}, "Parse", "F_parse", "exact"},
      {{"F_parse", "D_zzz"}, " parse", "F_parse", "exact"},
      {{"F_parse_args", "D_zzz"}, "rse_ar", "F_parse_args", "substring"},
      {{"F_parsing", "D_zzz"}, "parses", "F_parsing", "stem"},
      {{"F_parse", "D_zzz"}, "xyzzy", "F_parse", "hub"},
  };
  for (const Row& row : rows) {
    std::vector<NodeSpec> nodes;
    for (const std::string& id : row.ids) nodes.push_back({id, id.substr(2), ""});
    std::vector<std::pair<std::size_t, std::size_t>> edges;
    if (nodes.size() > 1) edges.emplace_back(0, 1);
    const graph::Graph g = make_graph(nodes, edges);
    const TermIndex idx = TermIndex::build(g);
    const Traversal t = traverse_graph(g, idx, row.start_text, 0, 50);
    EXPECT_EQ(t.start.value_or("<none>"), row.expect_start) << row.start_text;
    EXPECT_EQ(t.resolved_by, row.expect_by) << row.start_text;
    ASSERT_EQ(t.nodes.size(), 1u) << row.start_text;
    EXPECT_EQ(t.nodes[0].id, row.expect_start) << row.start_text;
  }
}

TEST(Traversal, WalkShapes) {
  const WalkFixture f;
  struct Row {
    const char* what;
    std::uint64_t hops, limit;
    std::vector<std::string> nodes;
    Edges edges;
  };
  const Edges ring1 = {{"F_center", "F_fn2"}, {"F_fn1", "F_center"}, {"D_dat", "F_center"},
                       {"K_con", "F_center"}, {"E_evt", "F_center"}, {"A_acc", "F_center"}};
  const std::vector<std::string> ring1_nodes = {"F_center@0", "F_fn2@1", "F_fn1@1", "D_dat@1",
                                                "K_con@1",    "E_evt@1", "A_acc@1"};
  Edges ring2 = ring1;
  ring2.insert(ring2.end(), {{"F_fn1", "F_fn2"}, {"D_dat", "F_fn2"}, {"F_fn2", "D_far"}, {"F_fn2", "K_far"},
                             {"F_fn1", "K_far"}});
  std::vector<std::string> ring2_nodes = ring1_nodes;
  ring2_nodes.insert(ring2_nodes.end(), {"D_far@2", "K_far@2"});
  Edges ring2_cut(ring2.begin(), ring2.begin() + 9);

  const std::vector<Row> rows = {
      {"hops 0", 0, 50, {"F_center@0"}, {}},
      {"limit 0", 2, 0, {"F_center@0"}, {}},
      {"limit 1", 2, 1, {"F_center@0"}, {}},
      // Neighbours by level (function, data, concept, event, access), then degree; edges from the
      // start only, never between two neighbours.
      {"hops 1", 1, 50, ring1_nodes, ring1},
      // The limit stops the walk; edges to nodes that were queued but not emitted are dropped.
      {"limit 3", 1, 3, {"F_center@0", "F_fn2@1", "F_fn1@1"}, {{"F_center", "F_fn2"}, {"F_fn1", "F_center"}}},
      // D_dat, reached again from F_fn2, keeps depth 1; K_far is found from F_fn2 first. Edges
      // between depth-1 nodes appear once one end is expanded.
      {"hops 2", 2, 50, ring2_nodes, ring2},
      {"hops 9", 9, 50, ring2_nodes, ring2},
      {"limit 8", 2, 8, {ring2_nodes.begin(), ring2_nodes.begin() + 8}, ring2_cut},
  };
  for (const Row& row : rows) {
    const Traversal t = traverse_graph(f.graph, f.index, "center", row.hops, row.limit);
    EXPECT_EQ(t.start.value_or(""), "F_center") << row.what;
    EXPECT_EQ(t.resolved_by, "id") << row.what;
    EXPECT_EQ(visits(t), row.nodes) << row.what;
    EXPECT_EQ(t.edges, row.edges) << row.what;
  }
}

TEST(Traversal, NodeRecordsAndJson) {
  const WalkFixture f;
  const Traversal t = traverse_graph(f.graph, f.index, "F_fn1", 1, 3);
  EXPECT_EQ(json::to_string(t.to_json()),
            R"({"start":"F_fn1","resolved_by":"id","nodes":[{"id":"F_fn1","label":"fn1","level":"function","depth":0},)"
            R"({"id":"F_center","label":"center","level":"function","depth":1},)"
            R"({"id":"F_fn2","label":"fn2","level":"function","depth":1}],)"
            R"("edges":[["F_fn1","F_center"],["F_fn1","F_fn2"]]})");
}

TEST(Traversal, StartResolvedByQueryIsTheTopHit) {
  const WalkFixture f;
  // "kfar" is K_far's label but not an id: the one-hit query lifts the concept onto its
  // best-ranked function neighbour.
  const Traversal t = traverse_graph(f.graph, f.index, "kfar", 0, 50);
  const QueryResult q = run_query(f.graph, f.index, "kfar", 1);
  ASSERT_EQ(q.hits.size(), 1u);
  EXPECT_EQ(t.resolved_by, std::string(name(q.stage)));
  EXPECT_EQ(t.start.value_or(""), q.hits[0].id);
}

TEST(Traversal, NeighbourOrder) {
  const WalkFixture f;
  // Level priority first (function, data, concept, event, access), then larger degree, then index.
  std::vector<graph::NodeIndex> all = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  std::sort(all.begin(), all.end(), [&](auto a, auto b) { return neighbour_less(f.graph, a, b); });
  EXPECT_EQ(all, (std::vector<graph::NodeIndex>{5, 6, 4, 3, 7, 8, 2, 0, 1}));
  for (graph::NodeIndex i = 0; i < 9; ++i) EXPECT_FALSE(neighbour_less(f.graph, i, i)) << i;
}

TEST(Traversal, RetainVisitedEdges) {
  Edges edges = {{"a", "b"}, {"b", "x"}, {"c", "a"}, {"x", "y"}, {"b", "c"}};
  retain_visited_edges(edges, {"a", "b", "c"});
  EXPECT_EQ(edges, (Edges{{"a", "b"}, {"c", "a"}, {"b", "c"}}));
  retain_visited_edges(edges, {});
  EXPECT_TRUE(edges.empty());
}

}  // namespace
}  // namespace selvarin::query
