#include "fastmemory/cluster/topology.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace selvarin::fastmemory {
namespace {

using Edges = std::vector<TopologyEdge>;
using Groups = std::vector<std::vector<std::string>>;

ingest::Atf atf(std::string id, std::string action = "", std::vector<std::string> data = {}, std::string access = "",
                std::string events = "") {
  return ingest::Atf{std::move(id), std::move(action), "", "", std::move(data), std::move(access), std::move(events)};
}

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The member ids of every block, and the block names, in output order.
Groups groups_of(const std::string& text) {
  Groups out;
  const json::Value v = parsed(text);
  for (const json::Value& block : v.as_array()) {
    std::vector<std::string> ids;
    for (const json::Value& node : block.get("nodes")->as_array()) ids.push_back(node.get("id")->as_string());
    out.push_back(std::move(ids));
  }
  return out;
}

std::vector<std::string> names_of(const std::string& text) {
  std::vector<std::string> out;
  const json::Value v = parsed(text);
  for (const json::Value& block : v.as_array()) out.push_back(block.get("name")->as_string());
  return out;
}

TEST(TopologyMemory, EmptyEdgeListGivesEmptyArray) {
  const std::vector<ingest::Atf> atfs = {atf("lonely", "Does nothing")};
  EXPECT_EQ(build_topology_memory({}, {}), "[]");
  // Records without any edge are in no block.
  EXPECT_EQ(build_topology_memory({}, atfs), "[]");
}

TEST(TopologyMemory, SingleEdgeExample) {
  const std::vector<ingest::Atf> atfs = {atf("a", "", {"x"})};
  const Edges edges = {{"F_a", "D_x"}};
  EXPECT_EQ(build_topology_memory(edges, atfs),
            R"([{"name":"C - a","depth":0,"topology_level":"Component","block_type":"topology_memory","nodes":[)"
            R"({"id":"F_a","topology_level":"Function","action":"","data_connections":["D_x"],"access":[],"events":[]},)"
            R"({"id":"D_x","action":"x","topology_level":"Data"}],"sub_blocks":[]}])");
}

TEST(TopologyMemory, FunctionObjectLists) {
  // Data connections are prefixed as written (a leading space stays); access and events items are
  // trimmed and empty ones dropped; a later record of the same id replaces an earlier one.
  const std::vector<ingest::Atf> atfs = {
      atf("p", "Old", {"gone"}),
      atf("p", "Parse", {" x", "y"}, ", read ,  ,", " opened,\tclosed ,"),
  };
  const Edges edges = {{"F_p", "D_ x"}};
  const json::Value v = parsed(build_topology_memory(edges, atfs));
  const json::Value& f = v.as_array()[0].get("nodes")->as_array()[0];
  EXPECT_EQ(json::to_string(f),
            R"({"id":"F_p","topology_level":"Function","action":"Parse","data_connections":["D_ x","D_y"],)"
            R"("access":["A_read"],"events":["E_opened","E_closed"]})");
}

TEST(TopologyMemory, EntityNodes) {
  struct Row {
    std::string id, expect;
  };
  const std::vector<Row> rows = {
      {"D_x", R"({"id":"D_x","action":"x","topology_level":"Data"})"},
      {"A_read", R"({"id":"A_read","action":"read","topology_level":"Access"})"},
      {"E_done", R"({"id":"E_done","action":"done","topology_level":"Event"})"},
      {"D_", R"({"id":"D_","action":"","topology_level":"Data"})"},
      {"K_term", R"({"id":"K_term","action":"K_term","topology_level":"Unknown"})"},
      {"F_nofn", R"({"id":"F_nofn","action":"F_nofn","topology_level":"Unknown"})"},
      {"X_y", R"({"id":"X_y","action":"X_y","topology_level":"Unknown"})"},
      {"d_x", R"({"id":"d_x","action":"d_x","topology_level":"Unknown"})"},
      {"D", R"({"id":"D","action":"D","topology_level":"Unknown"})"},
      {"", R"({"id":"","action":"","topology_level":"Unknown"})"},
      {"é", R"({"id":"é","action":"é","topology_level":"Unknown"})"},
  };
  for (const Row& row : rows) EXPECT_EQ(json::to_string(topology_entity_node(row.id)), row.expect) << row.id;
}

TEST(TopologyMemory, FunctionWithoutRecordCountsForTheName) {
  // "F_zz" has no record: its node is "Unknown", but it still names the block.
  const Edges edges = {{"F_zz", "K_t"}};
  EXPECT_EQ(build_topology_memory(edges, {}),
            R"([{"name":"C - zz","depth":0,"topology_level":"Component","block_type":"topology_memory","nodes":[)"
            R"({"id":"F_zz","action":"F_zz","topology_level":"Unknown"},{"id":"K_t","action":"K_t","topology_level":"Unknown"}],)"
            R"("sub_blocks":[]}])");
}

TEST(TopologyMemory, BlockNamesFollowBlockPositions) {
  // Two components: {F_a, D_x, F_b} gathers in community 1 (D_x's), {D_p, K_q} in community 4.
  const std::vector<ingest::Atf> atfs = {atf("a", "", {"x"}), atf("b", "", {"x"})};
  const Edges edges = {{"F_a", "D_x"}, {"F_b", "D_x"}, {"D_p", "K_q"}};
  const std::string text = build_topology_memory(edges, atfs);
  EXPECT_EQ(groups_of(text), (Groups{{"F_a", "D_x", "F_b"}, {"D_p", "K_q"}}));
  EXPECT_EQ(names_of(text), (std::vector<std::string>{"C - Community_0", "C - Data_1"}));
  // Every block has depth 0, the fixed level and type, and no sub-blocks.
  const json::Value blocks = parsed(text);
  for (const json::Value& block : blocks.as_array()) {
    EXPECT_EQ(json::to_string(*block.get("depth")), "0");
    EXPECT_EQ(block.get("topology_level")->as_string(), "Component");
    EXPECT_EQ(block.get("block_type")->as_string(), "topology_memory");
    EXPECT_TRUE(block.get("sub_blocks")->as_array().empty());
  }
}

TEST(TopologyMemory, RepeatedEdgeWeighsTwice) {
  struct Row {
    const char* what;
    Edges edges;
    Groups expect;
  };
  const std::vector<Row> rows = {
      {"once", {{"D_x", "F_b"}, {"D_x", "F_a"}, {"D_y", "F_b"}}, {{"D_x", "F_a"}, {"F_b", "D_y"}}},
      {"twice",
       {{"D_x", "F_b"}, {"D_x", "F_b"}, {"D_x", "F_a"}, {"D_y", "F_b"}},
       {{"D_x", "F_b", "F_a", "D_y"}}},
  };
  for (const Row& row : rows) EXPECT_EQ(groups_of(build_topology_memory(row.edges, {})), row.expect) << row.what;
}

TEST(TopologyMemory, EqualGainsGoToTheSmallestCommunity) {
  // In the second pass F_c gains exactly as much by joining community 1 (F_b, F_a) as community 4
  // (D_z, D_x); the smaller id wins. Picking 4 instead would end in {F_c, D_z, D_x} and {F_b, F_a}.
  const Edges edges = {{"F_b", "F_a"}, {"F_c", "D_z"}, {"F_c", "F_b"}, {"D_x", "D_z"}};
  const std::string text = build_topology_memory(edges, {});
  EXPECT_EQ(groups_of(text), (Groups{{"F_b", "F_a", "F_c"}, {"D_z", "D_x"}}));
  EXPECT_EQ(names_of(text), (std::vector<std::string>{"C - Community_0", "C - Data_1"}));
  // The same input always renders the same text.
  EXPECT_EQ(build_topology_memory(edges, {}), text);
}

TEST(TopologyMemory, StopsAfterTwentyPasses) {
  // This graph keeps improving for 24 passes; the groups after pass 19, 20 and 21 all differ, so
  // only the 20-pass result matches.
  const std::vector<std::pair<int, int>> pairs = {
      {20, 3},  {46, 12}, {24, 29}, {10, 33}, {40, 22}, {10, 46}, {11, 33}, {1, 47},  {11, 7},  {33, 24}, {12, 29},
      {11, 17}, {41, 0},  {31, 43}, {42, 35}, {18, 12}, {43, 18}, {31, 5},  {47, 21}, {3, 1},   {27, 10}, {30, 17},
      {15, 41}, {35, 40}, {18, 26}, {4, 41},  {25, 10}, {30, 27}, {8, 28},  {17, 23}, {24, 1},  {8, 37},  {44, 2},
      {24, 33}, {44, 26}, {28, 12}, {12, 31}, {15, 11}, {23, 7},  {26, 25}, {22, 5},  {47, 7},  {36, 45}, {8, 40},
      {25, 12}, {10, 11}, {25, 23}, {33, 17}, {27, 36}, {28, 29}, {32, 21}, {9, 12},  {19, 30}, {38, 22}, {13, 24},
      {33, 34}, {6, 5},   {42, 27}, {35, 9},  {3, 41},  {44, 24}, {26, 8},  {9, 21},  {19, 46}, {12, 44}, {47, 12},
      {30, 28}, {46, 24}, {39, 15}, {36, 1},  {20, 33}, {34, 14}, {5, 1},   {29, 32}, {38, 28}, {33, 0},  {9, 25},
      {20, 31}, {9, 24},  {47, 26}, {9, 37},  {47, 38}, {2, 0},   {16, 38}, {42, 44}, {46, 32}, {9, 5},   {23, 27},
      {18, 4},  {45, 37}, {21, 41}, {13, 9},  {47, 30}, {28, 8}};
  Edges edges;
  for (const auto& [a, b] : pairs) edges.emplace_back("D_" + std::to_string(a), "D_" + std::to_string(b));
  const Groups expect = {
      {"D_24", "D_9", "D_13"},
      {"D_40", "D_22", "D_35"},
      {"D_42", "D_27", "D_44"},
      {"D_10", "D_33", "D_11", "D_17"},
      {"D_12", "D_29", "D_47", "D_21", "D_32"},
      {"D_18", "D_26", "D_4"},
      {"D_8", "D_28"},
      {"D_7", "D_25", "D_23"},
      {"D_20", "D_3", "D_1"},
      {"D_37", "D_36", "D_45"},
      {"D_46", "D_30", "D_19"},
      {"D_31", "D_43", "D_5", "D_6"},
      {"D_41", "D_0", "D_15", "D_2", "D_39"},
      {"D_34", "D_14"},
      {"D_38", "D_16"},
  };
  EXPECT_EQ(groups_of(build_topology_memory(edges, {})), expect);
}

TEST(TopologyMemory, IsolatedPairsAndSelfEdges) {
  // A self edge puts two entries in its node's list and still clusters without fault.
  const Edges edges = {{"K_a", "K_a"}, {"K_b", "K_c"}};
  const Groups groups = groups_of(build_topology_memory(edges, {}));
  EXPECT_EQ(groups, (Groups{{"K_a"}, {"K_b", "K_c"}}));
}

}  // namespace
}  // namespace selvarin::fastmemory
