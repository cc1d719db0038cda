#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fastmemory/cluster/topology.h"
#include "json/reader.h"
#include "json/writer.h"

namespace selvarin::fastmemory {
namespace {

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

std::string search(const std::string& text, const std::string& q) { return json::to_string(search_topology(text, q)); }

// Two blocks as the topology renders them: a function block and a data block.
const std::string kTopology =
    R"([{"name":"C - parse","depth":0,"topology_level":"Component","block_type":"topology_memory","nodes":[)"
    R"({"id":"F_parse","topology_level":"Function","action":"Reads input","data_connections":["D_zeta"],)"
    R"("access":["A_gamma"],"events":["E_omega"]},{"id":"D_zeta","action":"zeta","topology_level":"Data"}],"sub_blocks":[]},)"
    R"({"name":"C - Data_1","depth":0,"topology_level":"Component","block_type":"topology_memory","nodes":[)"
    R"({"id":"D_ΟΔΟΣ","action":"ΟΔΟΣ","topology_level":"Data"},{"id":"K_İx","action":"K_İx","topology_level":"Unknown"}],)"
    R"("sub_blocks":[]}])";

std::vector<std::string> names(const json::Value& reply) {
  std::vector<std::string> out;
  for (const json::Value& b : reply.as_array()) out.push_back(b.get("name")->as_string());
  return out;
}

TEST(TopologySearch, WhichBlocksMatch) {
  struct Row {
    std::string query;
    std::vector<std::string> expect;
  };
  const std::vector<Row> rows = {
      {"", {"C - parse", "C - Data_1"}},     // the empty query is in every name
      {"c", {"C - parse", "C - Data_1"}},    // every name begins with "C - "
      {"C - ", {"C - parse", "C - Data_1"}},
      {"READS", {"C - parse"}},             // a node's action, any case
      {"f_", {"C - parse"}},                // a node's id prefix
      {"data_1", {"C - Data_1"}},           // the block name
      {"zeta", {"C - parse"}},              // action of the data node
      {"οδος", {"C - Data_1"}},             // final sigma from full lower-casing
      {"ΟΔΟΣ", {"C - Data_1"}},
      {"οδοσ", {}},                         // a medial sigma is another letter
      {"i̇x", {"C - Data_1"}},               // İ lower-cases to i + combining dot above
      {"gamma", {}},                        // only in "access"
      {"omega", {}},                        // only in "events"
      {"component", {}},                    // only in "topology_level"
      {"topology_memory", {}},              // only in "block_type"
      {"function", {}},                     // only in a node's "topology_level"
      {"nothing here", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(names(search_topology(kTopology, row.query)), row.expect) << row.query;
}

TEST(TopologySearch, MatchingBlocksComeBackUnchanged) {
  const json::Value all = parsed(kTopology);
  const json::Value reply = search_topology(kTopology, "reads");
  ASSERT_EQ(reply.as_array().size(), 1u);
  EXPECT_EQ(reply.as_array()[0], all.as_array()[0]);
}

TEST(TopologySearch, TextThatIsNoArrayGivesNothing) {
  for (const std::string text : {"", "[]", "{\"name\":\"C - a\"}", "[{\"name\":\"C - a\"", "nonsense", "null",
                                 "[1, \"C - a\", null, [{\"name\":\"C - a\"}]]"}) {
    EXPECT_EQ(search(text, "c"), "[]") << text;
  }
}

TEST(TopologySearch, NodeMatchRules) {
  struct Row {
    const char* value;
    bool expect;
  };
  const std::vector<Row> rows = {
      {R"("abc")", false},
      {R"(["abc"])", false},
      {R"({"name":"xAbcx"})", true},
      {R"({"action":"ABC"})", true},
      {R"({"id":"abc"})", true},
      {R"({"label":"abc","text":"abc"})", false},
      {R"({"name":5,"action":null,"id":"abc"})", true},        // other types are passed over
      {R"({"name":["abc"],"id":{"x":"abc"}})", false},
      {R"({"nodes":[1,{"id":"zz"},{"action":"abc"}]})", true},
      {R"({"nodes":[{"nodes":[{"nodes":[{"id":"abc"}]}]}]})", true},
      {R"({"nodes":{"id":"abc"}})", false},
      {R"({"sub_blocks":[{"name":"abc"}]})", true},
      {R"({"sub_blocks":[{"nodes":[{"id":"abc"}]}]})", true},
      {R"({"nodes":[],"sub_blocks":[]})", false},
      {R"({"name":""})", false},
  };
  for (const Row& row : rows) EXPECT_EQ(topology_node_matches(parsed(row.value), "abc"), row.expect) << row.value;
  // The empty text contains only the empty query.
  EXPECT_TRUE(topology_node_matches(parsed(R"({"name":""})"), ""));
}

TEST(TopologySearch, NestedBlocks) {
  struct Row {
    const char* block;
    const char* query;
    const char* expect;  // "" for no result
  };
  const std::vector<Row> rows = {
      // A parent whose sub-block matches keeps only the matching sub-blocks.
      {R"({"name":"p","sub_blocks":[{"name":"one"},{"name":"two","sub_blocks":[]},{"name":"bone"}],"x":1})", "one",
       R"({"name":"p","sub_blocks":[{"name":"one","sub_blocks":[]},{"name":"bone","sub_blocks":[]}],"x":1})"},
      // Narrowing applies at every level.
      {R"({"name":"p","sub_blocks":[{"name":"q","sub_blocks":[{"name":"no"},{"name":"hit"}]}]})", "hit",
       R"({"name":"p","sub_blocks":[{"name":"q","sub_blocks":[{"name":"hit","sub_blocks":[]}]}]})"},
      // Matched only through its own action: not returned.
      {R"({"name":"p","action":"hit","sub_blocks":[{"name":"q"}]})", "hit", ""},
      {R"({"action":"hit"})", "hit", ""},
      // A sub-block matched only through its action is dropped, and with it the parent.
      {R"({"name":"p","sub_blocks":[{"action":"hit"}]})", "hit", ""},
      // A sub-block matched through its action is dropped, but the parent's own name keeps it.
      {R"({"name":"hit","sub_blocks":[{"action":"hit"}]})", "hit", R"({"name":"hit","sub_blocks":[]})"},
      // Matched by a node: "sub_blocks" added last when absent, replaced in place when not an array.
      {R"({"nodes":[{"action":"hit"}],"name":"p"})", "hit",
       R"({"nodes":[{"action":"hit"}],"name":"p","sub_blocks":[]})"},
      {R"({"sub_blocks":7,"id":"hit"})", "hit", R"({"sub_blocks":[],"id":"hit"})"},
      // Non-object sub-blocks never match.
      {R"({"name":"hit","sub_blocks":["hit",1,null]})", "hit", R"({"name":"hit","sub_blocks":[]})"},
      {R"("hit")", "hit", ""},
  };
  for (const Row& row : rows) {
    const std::optional<json::Value> got = search_topology_block(parsed(row.block), row.query);
    EXPECT_EQ(got ? json::to_string(*got) : std::string(), row.expect) << row.block;
  }
}

TEST(TopologySearch, DeepNestingDoesNotRecurse) {
  // As deep as the reader accepts: a chain of sub-blocks whose innermost one matches.
  std::string text = "[";
  const int depth = 60;  // two JSON levels per block: an object and its "sub_blocks" array
  for (int i = 0; i < depth; ++i) text += R"({"name":"b","sub_blocks":[)";
  text += R"({"name":"hit"})";
  for (int i = 0; i < depth; ++i) text += "]}";
  text += "]";
  const json::Value reply = search_topology(text, "HIT");
  ASSERT_EQ(reply.as_array().size(), 1u);
  const json::Value* v = &reply.as_array()[0];
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(v->get("sub_blocks")->as_array().size(), 1u);
    v = &v->get("sub_blocks")->as_array()[0];
  }
  EXPECT_EQ(json::to_string(*v), R"({"name":"hit","sub_blocks":[]})");
}

}  // namespace
}  // namespace selvarin::fastmemory
