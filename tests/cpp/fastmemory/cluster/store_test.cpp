// The topology as the store and the graph builder use it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fastmemory/cluster/topology.h"
#include "graph/graph.h"
#include "json/reader.h"
#include "json/writer.h"
#include "memory/store.h"
#include "memory/topology.h"

namespace selvarin::fastmemory {
namespace {

using graph::ClusterEngine;

ingest::Atf atf(std::string id, std::vector<std::string> data, std::string action = "") {
  return ingest::Atf{std::move(id), std::move(action), "", "", std::move(data), "", ""};
}

// Three records whose topology holds a block without functions: D_d2 stays on its own.
memory::Store three_functions(ClusterEngine engine) {
  memory::Store s;
  s.cluster_engine = engine;
  s.atfs = {atf("f0", {"d2", "d3", "d1"}), atf("f1", {"d2", "d0", "d3"}), atf("f2", {"d0", "d1"}, "Load Files")};
  s.links = {{"f0", "f1"}, {"f1", "f2"}};
  s.rebuild();
  return s;
}

struct BlockView {
  std::string name;
  std::vector<std::string> members;
  friend bool operator==(const BlockView&, const BlockView&) = default;
  friend std::ostream& operator<<(std::ostream& os, const BlockView& b) {
    os << b.name << " [";
    for (const std::string& m : b.members) os << m << " ";
    return os << "]";
  }
};

std::vector<BlockView> blocks_of(const graph::Graph& g) {
  std::vector<BlockView> out;
  for (const graph::Block& b : g.blocks) {
    BlockView v{b.name, {}};
    for (const graph::NodeIndex m : b.members) v.members.push_back(g.nodes[m].id);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> names_of(const json::Value& blocks) {
  std::vector<std::string> out;
  for (const json::Value& b : blocks.as_array()) out.push_back(b.get("name")->as_string());
  return out;
}

TEST(TopologyStore, TopologyTextOfTheStore) {
  for (const ClusterEngine engine : {ClusterEngine::Deterministic, ClusterEngine::FastMemory}) {
    const memory::Store s = three_functions(engine);
    const std::string text = memory::topology_memory_json(s);
    const auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(names_of(*parsed), (std::vector<std::string>{"C - Data_0", "C - Community_1", "C - f2"}));
    EXPECT_EQ(topology_groups(text),
              (std::vector<std::vector<std::string>>{{"D_d2"}, {"F_f0", "D_d3", "F_f1"}, {"D_d1", "D_d0", "F_f2"}}));
  }
}

TEST(TopologyStore, FastMemoryGraphTakesTheTopologyGroups) {
  const memory::Store s = three_functions(ClusterEngine::FastMemory);
  // Blocks are ordered by smallest member id, but keep the numbers of their topology groups.
  EXPECT_EQ(blocks_of(s.graph()), (std::vector<BlockView>{
                                    {"C - f2", {"F_f2", "D_d1", "D_d0"}},
                                    {"C - Data_0", {"D_d2"}},
                                    {"C - Community_1", {"F_f0", "F_f1", "D_d3"}},
                                }));
  for (graph::NodeIndex i = 0; i < s.graph().nodes.size(); ++i) {
    const graph::Block& b = s.graph().blocks[s.graph().nodes[i].block];
    EXPECT_NE(std::find(b.members.begin(), b.members.end(), i), b.members.end()) << s.graph().nodes[i].id;
  }
  // The deterministic engine clusters the same records its own way.
  EXPECT_NE(blocks_of(three_functions(ClusterEngine::Deterministic).graph()), blocks_of(s.graph()));
}

TEST(TopologyStore, SmallMemories) {
  struct Row {
    const char* what;
    std::vector<ingest::Atf> atfs;
    std::vector<BlockView> expect;
  };
  const std::vector<Row> rows = {
      {"empty", {}, {}},
      // No edges: the topology is empty and every record gets a block of its own.
      {"one record", {atf("p", {})}, {{"C - p", {"F_p"}}}},
      {"worked example", {atf("a", {"x"})}, {{"C - a", {"F_a", "D_x"}}}},
      {"isolated record beside a pair", {atf("z", {}), atf("a", {"x"})},
       {{"C - a", {"F_a", "D_x"}}, {"C - z", {"F_z"}}}},
  };
  for (const Row& row : rows) {
    memory::Store s;
    s.cluster_engine = ClusterEngine::FastMemory;
    s.atfs = row.atfs;
    s.rebuild();
    EXPECT_EQ(blocks_of(s.graph()), row.expect) << row.what;
  }
  memory::Store empty;
  EXPECT_EQ(memory::topology_memory_json(empty), "[]");
  EXPECT_EQ(json::to_string(memory::fastmemory_search(empty, "")), "[]");
}

TEST(TopologyStore, Search) {
  const memory::Store s = three_functions(ClusterEngine::Deterministic);
  struct Row {
    std::string query;
    std::vector<std::string> expect;
  };
  const std::vector<Row> rows = {
      {"", {"C - Data_0", "C - Community_1", "C - f2"}},
      {"F2", {"C - f2"}},
      {"load files", {"C - f2"}},  // the action of F_f2
      {"d2", {"C - Data_0"}},      // D_d2 is also in F_f0's data connections, which do not count
      {"f_", {"C - Community_1", "C - f2"}},
      {"function", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(names_of(memory::fastmemory_search(s, row.query)), row.expect) << row.query;
}

TEST(TopologyStore, GroupsFromText) {
  struct Row {
    const char* text;
    std::vector<std::vector<std::string>> expect;
  };
  const std::vector<Row> rows = {
      {"", {}},
      {"{}", {}},
      {"[", {}},
      {"[]", {}},
      // A block without a "nodes" array is an empty group that keeps its place.
      {R"([{"name":"x"},{"nodes":[{"id":"D_a"}]}])", {{}, {"D_a"}}},
      {R"([{"nodes":{"id":"D_a"}},1,[]])", {{}, {}, {}}},
      // Elements without a string "id" are skipped; repeats are kept; sub-blocks are not read.
      {R"([{"nodes":[{"id":"F_a"},{"id":5},{},"F_b",{"id":"F_a"}],"sub_blocks":[{"nodes":[{"id":"K_c"}]}]}])",
       {{"F_a", "F_a"}}},
  };
  for (const Row& row : rows) EXPECT_EQ(topology_groups(row.text), row.expect) << row.text;
}

}  // namespace
}  // namespace selvarin::fastmemory
