/*
 * Tests for `build_graph`, which turns ATF records, function links, concept pairs and stored texts
 * into a `Graph`. The graph has prefixed nodes, deduplicated undirected adjacency and named
 * blocks. Blocks come from Louvain communities or, with fast_memory set, from the topology
 * clustering. `Records` holds the inputs that a `GraphInput` refers to, and `expect_well_formed`
 * checks the structural invariants after each build. `reference_build` recomputes node order,
 * adjacency, edge count and blocks directly from `collect_graph_edges` and `louvain_communities`.
 * The randomised test compares the builder against that direct reading.
 */
#include "graph/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "graph/internal.h"
#include "ingest/atf.h"
#include "louvain/louvain.h"

namespace selvarin::graph {
namespace {

using ingest::Atf;

// Only id, data, access and events are set; action, input and logic keep their defaults, so labels
// reduce to the bare id.
Atf atf(std::string id, std::vector<std::string> data = {}, std::string access = "", std::string events = "") {
  Atf a;
  a.id = std::move(id);
  a.data_connections = std::move(data);
  a.access = std::move(access);
  a.events = std::move(events);
  return a;
}

// Owns the records a GraphInput borrows.
struct Records {
  std::vector<Atf> atfs;
  std::vector<TextPair> links;
  std::vector<TextPair> concepts;
  TextMap texts;
  // When true, the build clusters with the topology clustering instead of Louvain; both engines
  // are tested on the same records.
  bool fast_memory = false;

  // The input refers to these members (texts by pointer), so a `Records` must outlive any
  // `GraphInput` made from it. `build()` rebuilds from scratch on each call, which lets a test
  // build twice and compare.
  GraphInput input() const { return GraphInput{atfs, links, concepts, &texts, fast_memory}; }
  Graph build() const { return build_graph(input()); }
};

std::vector<std::string> ids(const Graph& g) {
  std::vector<std::string> out;
  for (const GraphNode& n : g.nodes) out.push_back(n.id);
  return out;
}

// A comparable view of a `Block`, holding only name and member indices. `operator<<` lets gtest
// print a mismatching block readably.
struct BlockView {
  std::string name;
  std::vector<NodeIndex> members;
  friend bool operator==(const BlockView&, const BlockView&) = default;
  friend std::ostream& operator<<(std::ostream& os, const BlockView& b) {
    os << b.name << " [";
    for (NodeIndex m : b.members) os << m << ' ';
    return os << ']';
  }
};

// Copies the blocks in graph order, so comparisons also check block ordering.
std::vector<BlockView> blocks(const Graph& g) {
  std::vector<BlockView> out;
  for (const Block& b : g.blocks) out.push_back({b.name, b.members});
  return out;
}

// Structural promises every built graph keeps, whatever its input.
void expect_well_formed(const Graph& g) {
  // adjacency, lowercase_names and node_index are parallel to nodes: one entry per node.
  ASSERT_EQ(g.adjacency.size(), g.nodes.size());
  ASSERT_EQ(g.lowercase_names.size(), g.nodes.size());
  ASSERT_EQ(g.node_index.size(), g.nodes.size());
  std::size_t ends = 0;
  for (NodeIndex i = 0; i < g.nodes.size(); ++i) {
    // Each id must look up to its own index.
    EXPECT_EQ(g.find(g.nodes[i].id), i);
    // Each node's block index must be in range, and that block must list the node among its
    // members.
    ASSERT_LT(g.nodes[i].block, g.blocks.size()) << g.nodes[i].id;
    const auto& members = g.blocks[g.nodes[i].block].members;
    EXPECT_NE(std::find(members.begin(), members.end(), i), members.end()) << g.nodes[i].id;
    // Sorting a copy makes repeated neighbours adjacent, so `adjacent_find` detects duplicates and
    // the find below detects self loops.
    std::vector<NodeIndex> seen = g.adjacency[i];
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "repeated neighbour of " << g.nodes[i].id;
    EXPECT_EQ(std::find(seen.begin(), seen.end(), i), seen.end()) << g.nodes[i].id << " is its own neighbour";
    ends += g.adjacency[i].size();
  }
  // Each undirected edge sits in both endpoints' lists. For example, lists {2},{2},{0,1} hold 4
  // entries, which is twice the 2 edges.
  EXPECT_EQ(g.edge_count * 2, ends);
  // Members of every block are kept in ascending index order.
  for (const Block& b : g.blocks) EXPECT_TRUE(std::is_sorted(b.members.begin(), b.members.end())) << b.name;
}

// Both engines must turn an empty store into an empty graph with no blocks.
TEST(BuildGraph, EmptyStoreUnderBothEngines) {
  for (bool fast : {false, true}) {
    Records r;
    r.fast_memory = fast;
    const Graph g = r.build();
    EXPECT_TRUE(g.nodes.empty()) << fast;
    EXPECT_TRUE(g.blocks.empty()) << fast;
    EXPECT_EQ(g.edge_count, 0u) << fast;
    expect_well_formed(g);
  }
}

// A record with no edges still gets a function node and a singleton block named "C - " plus its
// id.
TEST(BuildGraph, SingleAtfGetsItsOwnBlock) {
  Records r;
  r.atfs = {atf("p")};
  const Graph g = r.build();
  expect_well_formed(g);
  EXPECT_EQ(ids(g), (std::vector<std::string>{"F_p"}));
  EXPECT_EQ(g.nodes[0].level, NodeLevel::Function);
  EXPECT_EQ(blocks(g), (std::vector<BlockView>{{"C - p", {0}}}));
}

// Record nodes come first, then other nodes in first-seen order along the edges. Two function
// members make the block a "Community_" block.
TEST(BuildGraph, SharedDataNodeMakesOneCommunity) {
  Records r;
  r.atfs = {atf("p", {"x"}), atf("q", {"x"})};
  const Graph g = r.build();
  expect_well_formed(g);
  EXPECT_EQ(ids(g), (std::vector<std::string>{"F_p", "F_q", "D_x"}));
  EXPECT_EQ(g.adjacency, (std::vector<std::vector<NodeIndex>>{{2}, {2}, {0, 1}}));
  EXPECT_EQ(g.edge_count, 2u);
  EXPECT_EQ(blocks(g), (std::vector<BlockView>{{"C - Community_0", {0, 1, 2}}}));
  EXPECT_EQ(g.nodes[2].level, NodeLevel::Data);
}

// The duplicated data entry collapses to one adjacency edge, but the edge list keeps both copies,
// so clustering weighs the pair twice. A block with one function member is named after that
// function.
TEST(BuildGraph, RepeatedPairIsOneEdgeButClusteredTwice) {
  Records r;
  r.atfs = {atf("p", {"x", "x"})};
  const Graph g = r.build();
  expect_well_formed(g);
  EXPECT_EQ(g.edge_count, 1u);
  EXPECT_EQ(g.adjacency, (std::vector<std::vector<NodeIndex>>{{1}, {0}}));
  EXPECT_EQ(collect_graph_edges(r.input()), (EdgeList{{"F_p", "D_x"}, {"F_p", "D_x"}}));
  EXPECT_EQ(blocks(g), (std::vector<BlockView>{{"C - p", {0, 1}}}));
}

// Access and events are split on commas, trimmed of ASCII and Unicode white space, and empty
// pieces dropped. Data items go through untouched, including empty ones. Edges list data, then
// access, then events.
TEST(AtfEdges, ListsAreSplitTrimmedAndDataKeptAsWritten) {
  struct Case {
    const char* what;
    Atf record;
    EdgeList want;
  };
  const std::vector<Case> cases = {
      {"access pieces trimmed, empty ones skipped", atf("p", {}, " read , ,write,"),
       {{"F_p", "A_read"}, {"F_p", "A_write"}}},
      {"events likewise", atf("p", {}, "", ",on save,\ton\u00a0load "), {{"F_p", "E_on save"}, {"F_p", "E_on\u00a0load"}}},
      // Unicode white space (here U+3000 and U+2003) is trimmed from list items too.
      {"unicode white space", atf("p", {}, "\u3000a\u2003"), {{"F_p", "A_a"}}},
      {"data untouched", atf("p", {" x", ""}), {{"F_p", "D_ x"}, {"F_p", "D_"}}},
      {"only separators", atf("p", {}, ",,  ,", " "), {}},
      {"data, then access, then events", atf("p", {"d"}, "a", "e"), {{"F_p", "D_d"}, {"F_p", "A_a"}, {"F_p", "E_e"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Atf> one = {c.record};
    EXPECT_EQ(atf_edges(one), c.want);
  }
}

// A node's label is its id minus the two-character prefix, kept as written, so " x" keeps its
// space and "D_" has an empty label.
TEST(BuildGraph, UntrimmedDataNodeKeepsItsSpaceInTheLabel) {
  Records r;
  r.atfs = {atf("p", {" x", ""})};
  const Graph g = r.build();
  expect_well_formed(g);
  EXPECT_EQ(ids(g), (std::vector<std::string>{"F_p", "D_ x", "D_"}));
  EXPECT_EQ(g.nodes[1].label, " x");
  EXPECT_EQ(g.nodes[2].label, "");
  EXPECT_EQ(g.nodes[2].level, NodeLevel::Data);
}

// A link needs a known target that differs from its source. Each kept link is an edge in the list,
// but both directions of a pair share one adjacency edge.
TEST(CollectGraphEdges, LinksJoinOnlyKnownDistinctRecords) {
  struct Case {
    const char* what;
    std::vector<TextPair> links;
    EdgeList want_links;  // the edges after the ATF edges
    std::uint64_t edge_count;
  };
  const std::vector<Case> cases = {
      {"self link dropped", {{"p", "p"}}, {}, 0},
      {"unknown target dropped", {{"p", "nobody"}}, {}, 0},
      {"both directions, one edge", {{"p", "q"}, {"q", "p"}}, {{"F_p", "F_q"}, {"F_q", "F_p"}}, 1},
      // The source need not be a record; its node is a function node all the same.
      {"unknown source kept", {{"ghost", "q"}}, {{"F_ghost", "F_q"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Records r;
    r.atfs = {atf("p"), atf("q")};
    r.links = c.links;
    EXPECT_EQ(collect_graph_edges(r.input()), c.want_links);
    const Graph g = r.build();
    expect_well_formed(g);
    EXPECT_EQ(g.edge_count, c.edge_count);
  }
}

// The edge list runs ATF edges, then links, then concepts, keeping repeats. The adjacency keeps 4
// distinct pairs: F_p–D_x, F_q–F_p, F_p–K_cache and F_zz–K_term.
TEST(CollectGraphEdges, ConceptsFollowLinksAndKeepRepeats) {
  Records r;
  r.atfs = {atf("p", {"x"})};
  r.links = {{"q", "p"}};
  r.concepts = {{"p", "cache"}, {"p", "cache"}, {"zz", "term"}};
  EXPECT_EQ(collect_graph_edges(r.input()), (EdgeList{{"F_p", "D_x"},
                                                      {"F_q", "F_p"},
                                                      {"F_p", "K_cache"},
                                                      {"F_p", "K_cache"},
                                                      {"F_zz", "K_term"}}));
  const Graph g = r.build();
  expect_well_formed(g);
  // Record nodes first, then new ids in the order their edges appear.
  EXPECT_EQ(ids(g), (std::vector<std::string>{"F_p", "D_x", "F_q", "K_cache", "F_zz", "K_term"}));
  EXPECT_EQ(g.nodes[3].level, NodeLevel::Concept);
  EXPECT_EQ(g.nodes[3].label, "cache");
  EXPECT_EQ(g.edge_count, 4u);
}

// The label is the id, plus " " and the action when the action is non-empty and differs from the
// id. The text is input + " " + logic trimmed as a whole: "in " + " " + " out\n" trims to "in
// out". Any stored text, even empty, replaces this and is kept untrimmed.
TEST(BuildGraph, FunctionLabelsAndTexts) {
  struct Case {
    const char* what;
    std::string action, input, logic;
    std::optional<std::string> stored_text;
    std::string label, text;
  };
  const std::vector<Case> cases = {
      {"empty action", "", "", "", std::nullopt, "p", ""},
      {"action equal to the id", "p", "", "", std::nullopt, "p", ""},
      {"action joins the id", "Parse", "", "", std::nullopt, "p Parse", ""},
      {"input and logic trimmed as a whole", "", "  a", "", std::nullopt, "p", "a"},
      {"input and logic joined by a space", "", "in ", " out\n", std::nullopt, "p", "in   out"},
      {"unicode white space trimmed", "", "\u2003a", "b\u3000", std::nullopt, "p", "a b"},
      {"stored text wins", "", "in", "logic", std::string("body"), "p", "body"},
      {"empty stored text still wins", "", "in", "logic", std::string(""), "p", ""},
      {"stored text kept whole", "", "", "", std::string("  body \n"), "p", "  body \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Records r;
    Atf a = atf("p");
    a.action = c.action;
    a.input = c.input;
    a.logic = c.logic;
    r.atfs = {a};
    if (c.stored_text) r.texts["p"] = *c.stored_text;
    const Graph g = r.build();
    ASSERT_EQ(g.nodes.size(), 1u);
    EXPECT_EQ(g.nodes[0].label, c.label);
    EXPECT_EQ(g.nodes[0].text, c.text);
  }
}

// A function node with no record is labelled with its bare name and takes its stored text if one
// exists, otherwise an empty text.
TEST(BuildGraph, FunctionNodeWithoutRecordTakesItsNameAndStoredText) {
  Records r;
  r.atfs = {atf("p")};
  r.links = {{"ghost", "p"}, {"other", "p"}};
  r.texts["ghost"] = "ghost body";
  const Graph g = r.build();
  expect_well_formed(g);
  ASSERT_EQ(ids(g), (std::vector<std::string>{"F_p", "F_ghost", "F_other"}));
  EXPECT_EQ(g.nodes[1].label, "ghost");
  EXPECT_EQ(g.nodes[1].text, "ghost body");
  EXPECT_EQ(g.nodes[2].text, "");
  EXPECT_EQ(g.nodes[1].level, NodeLevel::Function);
}

// With two records of one id, only one node is made and the later record's action sets the label.
TEST(BuildGraph, LaterRecordOfAnIdDefinesTheNode) {
  Records r;
  Atf first = atf("p");
  first.action = "Old";
  Atf second = atf("p");
  second.action = "New";
  r.atfs = {first, second};
  const Graph g = r.build();
  expect_well_formed(g);
  ASSERT_EQ(g.nodes.size(), 1u);
  EXPECT_EQ(g.nodes[0].label, "p New");
}

// Each block's key is its smallest member id. Blocks are sorted by key and every node's block
// index is rewritten to the new positions. In the first case the keys are "D_y" and "F_a", so z's
// block comes first.
TEST(BuildGraph, BlockOrderAndNamesFollowMembers) {
  struct Case {
    const char* what;
    std::vector<Atf> atfs;
    std::vector<std::string> ids;
    std::vector<BlockView> blocks;
    std::vector<BlockIndex> node_blocks;
  };
  const std::vector<Case> cases = {
      // "D_y" sorts before "F_a": the level prefix is part of the key.
      {"level prefix in the key",
       {atf("a"), atf("z", {"y"})},
       {"F_a", "F_z", "D_y"},
       {{"C - z", {1, 2}}, {"C - a", {0}}},
       {1, 0, 0}},
      // The second community has the smaller key, so the blocks swap and the nodes follow.
      {"blocks reordered, node blocks rewritten",
       {atf("b", {"z"}), atf("a", {"y"})},
       {"F_b", "F_a", "D_z", "D_y"},
       {{"C - a", {1, 3}}, {"C - b", {0, 2}}},
       {1, 0, 1, 0}},
      // Group numbers count communities in order of first appearance along the edges.
      {"two communities numbered by group",
       {atf("p", {"x"}), atf("q", {"x"}), atf("r", {"y"}), atf("s", {"y"})},
       {"F_p", "F_q", "F_r", "F_s", "D_x", "D_y"},
       {{"C - Community_0", {0, 1, 4}}, {"C - Community_1", {2, 3, 5}}},
       {0, 0, 1, 1, 0, 1}},
      // A shorter id comes before a longer one that it begins.
      {"prefix before longer id",
       {atf("ab"), atf("a")},
       {"F_ab", "F_a"},
       {{"C - a", {1}}, {"C - ab", {0}}},
       {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Records r;
    r.atfs = c.atfs;
    const Graph g = r.build();
    expect_well_formed(g);
    EXPECT_EQ(ids(g), c.ids);
    EXPECT_EQ(blocks(g), c.blocks);
    std::vector<BlockIndex> node_blocks;
    for (const GraphNode& n : g.nodes) node_blocks.push_back(n.block);
    EXPECT_EQ(node_blocks, c.node_blocks);
  }
}

// Ids compare as unsigned bytes.
TEST(BuildGraph, IdsCompareAsUnsignedBytes) {
  // "F_\u00e9" (0xC3 0xA9) must sort after "F_z" (0x7A), as bytes compare unsigned.
  Records r;
  r.atfs = {atf("\u00e9"), atf("z")};
  const Graph g = r.build();
  EXPECT_EQ(blocks(g), (std::vector<BlockView>{{"C - z", {1}}, {"C - \u00e9", {0}}}));
}

// `lowercase_names` pairs the lowered id with the lowered label, using full Unicode case mapping
// including context-sensitive final sigma and one-to-many mappings.
TEST(BuildGraph, LowercaseNamesUseFullUnicodeMapping) {
  Records r;
  Atf a = atf("ΣΟΦΟΣ");
  a.action = "İstanbul Parse";
  r.atfs = {a};
  r.concepts = {{"ΣΟΦΟΣ", "MIXED Case"}};
  const Graph g = r.build();
  expect_well_formed(g);
  ASSERT_EQ(g.lowercase_names.size(), 2u);
  // The closing capital sigma becomes final sigma (U+03C2), dotted capital I becomes i + U+0307.
  EXPECT_EQ(g.lowercase_names[0].first, "f_\u03c3\u03bf\u03c6\u03bf\u03c2");
  EXPECT_EQ(g.lowercase_names[0].second, "\u03c3\u03bf\u03c6\u03bf\u03c2 i\u0307stanbul parse");
  EXPECT_EQ(g.lowercase_names[1], (std::pair<std::string, std::string>{"k_mixed case", "mixed case"}));
}

// Blocks from given groups, as the topology clustering hands them over: group numbers are
// positions, so an empty group still uses up its number.
TEST(AssignBlocks, GroupsBecomeNamedOrderedBlocks) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> groups;
    std::vector<BlockView> blocks;
    std::vector<BlockIndex> node_blocks;  // for F_p, F_q, D_x
  };
  // A group with no function member is named "Data_" plus its group number, one function names the
  // block after it, and more are "Community_" plus the number. Nodes in no group get singleton
  // blocks afterwards, and all blocks are then ordered by key.
  const std::vector<Case> cases = {
      {"empty group uses its number",
       {{}, {"D_x"}},
       {{"C - Data_1", {2}}, {"C - p", {0}}, {"C - q", {1}}},
       {1, 2, 0}},
      {"id listed twice counts twice",
       {{"F_p", "D_x", "F_p"}},
       {{"C - Community_0", {0, 0, 2}}, {"C - q", {1}}},
       {0, 1, 0}},
      // Both blocks have the key "D_x" and keep their order; D_x names the later one.
      {"node in two groups",
       {{"F_p", "D_x"}, {"D_x", "F_q"}},
       {{"C - p", {0, 2}}, {"C - q", {1, 2}}},
       {0, 1, 1}},
      {"ids without a node are skipped",
       {{"F_nobody", "F_q"}, {"K_none"}},
       {{"C - x", {2}}, {"C - p", {0}}, {"C - q", {1}}},
       {1, 2, 0}},
      {"two function members", {{"F_q", "F_p"}}, {{"C - x", {2}}, {"C - Community_0", {0, 1}}}, {1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g;
    const std::vector<Atf> atfs = {atf("p"), atf("q")};
    AtfMap map{{"p", &atfs[0]}, {"q", &atfs[1]}};
    // No stored texts are given, so nullptr is passed; each node starts unassigned.
    for (const char* id : {"F_p", "F_q", "D_x"}) intern_node(map, nullptr, g, id);
    // `groups_of_ids` turns id groups into index groups, dropping ids that have no node.
    // `assign_blocks` then names, completes and orders the blocks.
    internal::assign_blocks(g, internal::groups_of_ids(g, c.groups));
    EXPECT_EQ(blocks(g), c.blocks);
    std::vector<BlockIndex> node_blocks;
    for (const GraphNode& n : g.nodes) node_blocks.push_back(n.block);
    EXPECT_EQ(node_blocks, c.node_blocks);
  }
}

// The level comes only from an exact uppercase letter followed by '_'. Lowercase, missing
// underscore, a lone letter or an unknown letter all fall back to Concept.
TEST(NodeLevel, PrefixDecidesTheLevel) {
  const std::vector<std::tuple<std::string, NodeLevel, std::string_view>> cases = {
      {"F_x", NodeLevel::Function, "function"}, {"D_x", NodeLevel::Data, "data"},
      {"A_x", NodeLevel::Access, "access"},     {"E_x", NodeLevel::Event, "event"},
      {"K_x", NodeLevel::Concept, "concept"},   {"X_x", NodeLevel::Concept, "concept"},
      {"F", NodeLevel::Concept, "concept"},     {"", NodeLevel::Concept, "concept"},
      {"f_x", NodeLevel::Concept, "concept"},   {"Fx", NodeLevel::Concept, "concept"},
  };
  for (const auto& [id, level, level_name] : cases) {
    EXPECT_EQ(level_of_id(id), level) << id;
    EXPECT_EQ(name(level_of_id(id)), level_name) << id;
  }
}

// A start of 1 with an end past the node count still returns just index 1. Degrees are adjacency
// sizes in the order asked: D_x 2, F_p 2, K_k 1, F_q 2. Member names keep only function members,
// in order and with repeats, dropping the prefix.
TEST(GraphHelpers, FunctionIndicesDegreesAndMemberNames) {
  Records r;
  r.atfs = {atf("p", {"x"}), atf("q", {"x", "y"})};
  r.concepts = {{"p", "k"}};
  const Graph g = r.build();
  expect_well_formed(g);
  // Nodes: F_p 0, F_q 1, D_x 2, D_y 3, K_k 4.
  EXPECT_EQ(function_node_indices(g), (std::vector<NodeIndex>{0, 1}));
  EXPECT_EQ(function_node_indices(g, 1, 99), (std::vector<NodeIndex>{1}));
  const std::vector<NodeIndex> some = {2, 0, 4, 1};
  EXPECT_EQ(node_degrees(g, some), (std::vector<std::size_t>{2, 2, 1, 2}));
  const std::vector<NodeIndex> members = {2, 1, 0, 1};
  EXPECT_EQ(function_member_names(g, members), (std::vector<std::string>{"q", "p", "q"}));
}

// Interning an existing id returns its index without growing the graph. A new node gets an empty
// adjacency list and the unassigned block.
TEST(InternNode, ReturnsExistingIndexOrAppends) {
  Graph g;
  const std::vector<Atf> atfs = {atf("p")};
  AtfMap map{{"p", &atfs[0]}};
  EXPECT_EQ(intern_node(map, nullptr, g, "F_p"), 0u);
  EXPECT_EQ(intern_node(map, nullptr, g, "D_d"), 1u);
  EXPECT_EQ(intern_node(map, nullptr, g, "F_p"), 0u);
  EXPECT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.adjacency.size(), 2u);
  EXPECT_EQ(g.nodes[1].block, kUnassignedBlock);
}

TEST(BuildGraph, IsAFunctionOfItsInput) {
  // A mid-sized multigraph built twice must agree in every field, block names and order included.
  auto name = [](const char* prefix, int v) {
    std::string s = prefix;
    s += std::to_string(v);
    return s;
  };
  Records r;
  // 200 records, each with two data nodes, one of 5 access and 3 event names, and one link. Some
  // links are self links, for example i = 0.
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> data = {name("d", i % 17), name("d", (i * 7) % 23)};
    r.atfs.push_back(atf(name("f", i), data, name("a", i % 5), name("e", i % 3)));
    r.links.emplace_back(name("f", i), name("f", (i * 13) % 200));
  }
  const Graph a = r.build();
  const Graph b = r.build();
  expect_well_formed(a);
  EXPECT_EQ(ids(a), ids(b));
  EXPECT_EQ(blocks(a), blocks(b));
  EXPECT_EQ(a.adjacency, b.adjacency);
  EXPECT_EQ(a.lowercase_names, b.lowercase_names);
}

// A literal reading of the builder over the materialised edge list and the string-keyed Louvain:
// node order, adjacency, edge count, block names, members and order.
struct ReferenceGraph {
  std::vector<std::string> ids;
  std::vector<std::vector<NodeIndex>> adjacency;
  std::uint64_t edge_count = 0;
  std::vector<BlockView> blocks;
  std::vector<BlockIndex> node_blocks;
};

// Interns ids into a std::map, then replays the edge list, keeping an edge only when its endpoints
// differ and the unordered pair is new.
ReferenceGraph reference_build(const Records& r) {
  ReferenceGraph ref;
  std::map<std::string, NodeIndex> index;
  auto intern = [&](const std::string& id) {
    auto [it, inserted] = index.emplace(id, ref.ids.size());
    if (inserted) {
      ref.ids.push_back(id);
      ref.adjacency.emplace_back();
    }
    return it->second;
  };
  // Record nodes are interned before any edge, matching the builder's node order.
  for (const Atf& a : r.atfs) intern("F_" + a.id);
  const EdgeList edges = collect_graph_edges(r.input());
  std::set<std::pair<NodeIndex, NodeIndex>> accepted;
  for (const auto& [a, b] : edges) {
    const NodeIndex i = intern(a), j = intern(b);
    if (i != j && accepted.insert({std::min(i, j), std::max(i, j)}).second) {
      ref.adjacency[i].push_back(j);
      ref.adjacency[j].push_back(i);
      ++ref.edge_count;
    }
  }
  // Louvain sees the full edge list, repeats included, so repeated pairs weigh more than once.
  const louvain::Communities c = louvain::louvain_communities(edges);
  std::uint32_t groups = 0;
  // Labels are dense from 0, so max + 1 is the number of groups.
  for (auto l : c.labels) groups = std::max(groups, l + 1);
  std::vector<BlockView> blocks;
  ref.node_blocks.assign(ref.ids.size(), kUnassignedBlock);
  for (std::uint32_t k = 0; k < groups; ++k) {
    BlockView b;
    std::vector<std::string> functions;
    for (std::size_t p = 0; p < c.names.size(); ++p) {
      if (c.labels[p] != k) continue;
      b.members.push_back(index.at(c.names[p]));
      if (c.names[p].rfind("F_", 0) == 0) functions.push_back(c.names[p].substr(2));
    }
    // Same naming rule as the builder: no function gives "Data_k", one gives its name, and several
    // give "Community_k".
    b.name = functions.empty()       ? "C - Data_" + std::to_string(k)
             : functions.size() == 1 ? "C - " + functions[0]
                                     : "C - Community_" + std::to_string(k);
    for (NodeIndex m : b.members) ref.node_blocks[m] = blocks.size();
    blocks.push_back(b);
  }
  // Nodes that no community covers get a singleton block named after their id without the prefix.
  for (NodeIndex i = 0; i < ref.ids.size(); ++i) {
    if (ref.node_blocks[i] != kUnassignedBlock) continue;
    ref.node_blocks[i] = blocks.size();
    blocks.push_back({"C - " + ref.ids[i].substr(2), {i}});
  }
  std::vector<std::pair<std::string, BlockIndex>> keyed;
  for (BlockIndex b = 0; b < blocks.size(); ++b) {
    // The key starts at the first member and keeps the byte-wise minimum over all members.
    std::string key = ref.ids[blocks[b].members[0]];
    for (NodeIndex m : blocks[b].members) key = std::min(key, ref.ids[m]);
    keyed.emplace_back(key, b);
  }
  // A stable sort keeps blocks with equal keys in creation order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // position maps each old block index to its sorted place, so node_blocks can be rewritten after
  // sorting.
  std::vector<BlockIndex> position(blocks.size());
  for (BlockIndex p = 0; p < keyed.size(); ++p) {
    position[keyed[p].second] = p;
    BlockView b = blocks[keyed[p].second];
    std::sort(b.members.begin(), b.members.end());
    ref.blocks.push_back(b);
  }
  for (BlockIndex& b : ref.node_blocks) b = position[b];
  return ref;
}

TEST(BuildGraph, MatchesLiteralReadingOnRandomMemories) {
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(777);
  auto name = [](const char* prefix, unsigned v) {
    std::string s = prefix;
    s += std::to_string(v);
    return s;
  };
  for (int round = 0; round < 60; ++round) {
    Records r;
    const unsigned records = 1 + rng() % 30;
    for (unsigned i = 0; i < records; ++i) {
      std::vector<std::string> data;
      for (unsigned d = rng() % 4; d > 0; --d) data.push_back(name("x", rng() % 8));
      // Ids repeat now and then: the later record of an id defines its node.
      r.atfs.push_back(atf(name("f", rng() % (records + 2)), data, rng() % 3 ? name("r", rng() % 4) : "",
                           rng() % 2 ? name(" e", rng() % 3) + "," : ""));
    }
    // Links and concepts draw ids from f0 to f34, so some sources or targets have no record.
    for (unsigned l = rng() % 20; l > 0; --l) r.links.emplace_back(name("f", rng() % 35), name("f", rng() % 35));
    for (unsigned c = rng() % 6; c > 0; --c) r.concepts.emplace_back(name("f", rng() % 35), name("t", rng() % 3));
    SCOPED_TRACE(round);
    const Graph g = r.build();
    expect_well_formed(g);
    {
      // The topology clustering partitions the same nodes differently but keeps every promise.
      Records fast = r;
      fast.fast_memory = true;
      const Graph f = fast.build();
      expect_well_formed(f);
      EXPECT_EQ(ids(f), ids(g));
      EXPECT_EQ(f.adjacency, g.adjacency);
    }
    const ReferenceGraph ref = reference_build(r);
    EXPECT_EQ(ids(g), ref.ids);
    EXPECT_EQ(g.adjacency, ref.adjacency);
    EXPECT_EQ(g.edge_count, ref.edge_count);
    EXPECT_EQ(blocks(g), ref.blocks);
    std::vector<BlockIndex> node_blocks;
    for (const GraphNode& n : g.nodes) node_blocks.push_back(n.block);
    EXPECT_EQ(node_blocks, ref.node_blocks);
  }
}

}  // namespace
}  // namespace selvarin::graph
