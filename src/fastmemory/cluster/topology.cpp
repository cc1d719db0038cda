// Fast-memory topology clustering.
//
// One level of modularity-gain local moving, kept separate from the Louvain clustering on purpose:
// the two engines are alternatives and must not influence each other. Each distinct id of the edge
// list is a node numbered by first appearance; every edge end adds weight 1 to its node's
// adjacency, so a repeated pair weighs as often as it occurs. A pass visits the nodes in ascending
// number and moves each to the neighbouring community with the best positive gain
//   (w_d / m - tot_d * k_i / 2m^2) - (w_own / m - (tot_own - k_i) * k_i / 2m^2),
// computed in 64-bit floats in exactly that order; passes repeat until one moves nothing, at most
// 20 times. Candidate communities are weighed in ascending community id, so among equal gains the
// smallest id wins, and the finished communities are rendered in ascending community id: the same
// input always gives the same text.
//
// Every community becomes one block: function members with an ATF record carry the record's action
// and their data, access and event ids; other members carry their level. A block is named after
// its single function member, or numbered by its position ("C - Data_k", "C - Community_k").
#include "fastmemory/cluster/topology.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "core/string_hash.h"
#include "json/reader.h"
#include "json/writer.h"
#include "text/text.h"

namespace selvarin::fastmemory {
namespace {

constexpr int kMaxPasses = 20;

// The state of one run of local moving over nodes 0..n-1.
struct LocalMoving {
  std::vector<std::vector<std::uint32_t>> adjacency;  // one entry per edge end, weight 1 each
  std::vector<double> k;                               // weighted degree
  std::vector<std::size_t> community;                  // community id (a node number) per node
  std::vector<double> tot;                             // per community id, sum of k of its members
  double m = 0.0;

  void run() {
    const std::size_t n = adjacency.size();
    const double two_m2 = (m + m) * m;
    // W as a dense scratch array plus the list of communities it touches, reset after each node.
    std::vector<double> weight(n, 0.0);
    std::vector<char> touched_flag(n, 0);
    std::vector<std::size_t> touched;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      bool improved = false;
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = community[i];
        const double ki = k[i];
        touched.clear();
        for (const std::uint32_t j : adjacency[i]) {
          const std::size_t cj = community[j];
          if (!touched_flag[cj]) {
            touched_flag[cj] = 1;
            touched.push_back(cj);
          }
          weight[cj] += 1.0;
        }
        if (touched.empty()) continue;
        std::sort(touched.begin(), touched.end());

        const double w_own = touched_flag[c] ? weight[c] : 0.0;
        const double t_own = tot[c];
        const double remove = w_own / m - ((t_own - ki) * ki) / two_m2;
        std::size_t best = c;
        double best_gain = 0.0;
        for (const std::size_t d : touched) {
          if (d == c) continue;
          const double gain = (weight[d] / m - (tot[d] * ki) / two_m2) - remove;
          if (gain > best_gain) {
            best = d;
            best_gain = gain;
          }
        }
        for (const std::size_t d : touched) {
          weight[d] = 0.0;
          touched_flag[d] = 0;
        }
        if (best != c) {
          tot[c] -= ki;
          tot[best] += ki;
          community[i] = best;
          improved = true;
        }
      }
      if (!improved) break;
    }
  }
};

// The items of a ','-separated list, each behind `prefix`.
json::Array prefixed_items(std::string_view list, std::string_view prefix) {
  json::Array out;
  for (std::string_view item : text::comma_items(list)) out.emplace_back(std::string(prefix).append(item));
  return out;
}

json::Value function_node(const ingest::Atf& atf) {
  json::Object o;
  o.reserve(6);
  o.push_unique("id", json::Value("F_" + atf.id));
  o.push_unique("topology_level", json::Value("Function"));
  o.push_unique("action", json::Value(atf.action));
  json::Array data;
  data.reserve(atf.data_connections.size());
  for (const std::string& d : atf.data_connections) data.emplace_back("D_" + d);
  o.push_unique("data_connections", json::Value(std::move(data)));
  o.push_unique("access", json::Value(prefixed_items(atf.access, "A_")));
  o.push_unique("events", json::Value(prefixed_items(atf.events, "E_")));
  return json::Value(std::move(o));
}

using selvarin::StringHash;

bool starts_with_function_prefix(std::string_view id) { return id.size() >= 2 && id.substr(0, 2) == "F_"; }

}  // namespace

json::Value topology_entity_node(std::string_view id) {
  std::string_view level = "Unknown";
  std::string_view action = id;
  if (id.size() >= 2) {
    const std::string_view prefix = id.substr(0, 2);
    if (prefix == "D_") level = "Data";
    else if (prefix == "A_") level = "Access";
    else if (prefix == "E_") level = "Event";
    if (level != "Unknown") action = id.substr(2);
  }
  json::Object o;
  o.reserve(3);
  o.push_unique("id", json::Value(id));
  o.push_unique("action", json::Value(action));
  o.push_unique("topology_level", json::Value(level));
  return json::Value(std::move(o));
}

std::vector<std::string> topology_member_ids(const json::Value& block) {
  std::vector<std::string> ids;
  const json::Value* nodes = block.get("nodes");
  const json::Array* list = nodes != nullptr ? nodes->if_array() : nullptr;
  if (list == nullptr) return ids;
  for (const json::Value& node : *list) {
    const json::Value* id = node.get("id");
    if (id != nullptr && id->is_string()) ids.push_back(id->as_string());
  }
  return ids;
}

std::vector<std::vector<std::string>> topology_groups(std::string_view topology_text) {
  std::vector<std::vector<std::string>> groups;
  const json::Result<json::Value> parsed = json::parse(topology_text);
  if (!parsed) return groups;
  const json::Array* blocks = parsed->if_array();
  if (blocks == nullptr) return groups;
  groups.reserve(blocks->size());
  for (const json::Value& block : *blocks) groups.push_back(topology_member_ids(block));
  return groups;
}

std::string build_topology_memory(std::span<const TopologyEdge> edges, std::span<const ingest::Atf> atfs) {
  if (edges.empty()) return "[]";

  // Number the ids by first appearance; the views point into `edges`, which outlives the map.
  std::unordered_map<std::string_view, std::uint32_t, StringHash> number;
  std::vector<std::string_view> ids;
  LocalMoving lm;
  auto node_of = [&](std::string_view id) {
    const auto [it, inserted] = number.try_emplace(id, static_cast<std::uint32_t>(ids.size()));
    if (inserted) {
      ids.push_back(id);
      lm.adjacency.emplace_back();
    }
    return it->second;
  };
  for (const auto& [a, b] : edges) {
    const std::uint32_t i = node_of(a);
    const std::uint32_t j = node_of(b);
    lm.adjacency[i].push_back(j);
    lm.adjacency[j].push_back(i);
  }
  const std::size_t n = ids.size();
  lm.m = static_cast<double>(edges.size());
  lm.k.resize(n);
  lm.community.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    lm.k[i] = static_cast<double>(lm.adjacency[i].size());
    lm.community[i] = i;
  }
  lm.tot = lm.k;
  lm.run();

  // Groups in ascending community id, members in ascending node number.
  std::vector<std::vector<std::uint32_t>> by_community(n);
  for (std::uint32_t i = 0; i < n; ++i) by_community[lm.community[i]].push_back(i);

  // A later record with the same id replaces an earlier one.
  std::unordered_map<std::string, const ingest::Atf*, StringHash, std::equal_to<>> functions;
  functions.reserve(atfs.size());
  for (const ingest::Atf& atf : atfs) functions["F_" + atf.id] = &atf;

  json::Array blocks;
  std::size_t k = 0;
  for (const std::vector<std::uint32_t>& members : by_community) {
    if (members.empty()) continue;
    json::Array nodes;
    nodes.reserve(members.size());
    std::size_t function_members = 0;
    std::string_view single;
    for (const std::uint32_t member : members) {
      const std::string_view id = ids[member];
      if (const auto it = functions.find(id); it != functions.end()) {
        nodes.push_back(function_node(*it->second));
      } else {
        nodes.push_back(topology_entity_node(id));
      }
      if (starts_with_function_prefix(id) && function_members++ == 0) single = id.substr(2);
    }
    std::string name;
    if (function_members == 0) name = "C - Data_" + std::to_string(k);
    else if (function_members == 1) name = std::string("C - ").append(single);
    else name = "C - Community_" + std::to_string(k);

    json::Object block;
    block.reserve(6);
    block.push_unique("name", json::Value(std::move(name)));
    block.push_unique("depth", json::Value(0));
    block.push_unique("topology_level", json::Value("Component"));
    block.push_unique("block_type", json::Value("topology_memory"));
    block.push_unique("nodes", json::Value(std::move(nodes)));
    block.push_unique("sub_blocks", json::Value(json::Array{}));
    blocks.emplace_back(std::move(block));
    ++k;
  }
  return json::to_string(json::Value(std::move(blocks)));
}

}  // namespace selvarin::fastmemory
