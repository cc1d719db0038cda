// Fast-memory topology search.
//
// Matching is a case-insensitive substring test (full Unicode lower-casing of both sides) on the
// string members "name", "action" and "id"; a node or block also matches through any element of a
// non-empty "nodes" or "sub_blocks" array, at any depth. A matching block is copied with its
// "sub_blocks" narrowed to the sub-blocks that are returned themselves; a block whose only match
// is its own "action", with no matching sub-block, is not returned. Both walks use explicit stacks
// so that the depth of a value never reaches the call stack.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "fastmemory/cluster/topology.h"
#include "json/reader.h"
#include "text/text.h"

namespace selvarin::fastmemory {
namespace {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether the lower-cased `s` contains `lowered_query` (not empty). Most names are ASCII, whose
// full lower-casing maps each byte alone: those are compared in place, without building the
// lower-cased copy.
bool lowered_contains(std::string_view s, std::string_view lowered_query) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return text::to_lower_full(s).find(lowered_query) != std::string::npos;
  if (lowered_query.size() > s.size()) return false;
  for (std::size_t i = 0; i + lowered_query.size() <= s.size(); ++i) {
    std::size_t j = 0;
    while (j < lowered_query.size() && ascii_lower(s[i + j]) == lowered_query[j]) ++j;
    if (j == lowered_query.size()) return true;
  }
  return false;
}

// Whether the string member `key` of `o` contains the lower-cased query.
bool member_contains(const json::Object& o, std::string_view key, std::string_view lowered_query) {
  const json::Value* v = o.find(key);
  if (v == nullptr) return false;
  const std::string* s = v->if_string();
  if (s == nullptr) return false;
  if (lowered_query.empty()) return true;
  return lowered_contains(*s, lowered_query);
}

// The non-empty array member `key` of `o`, or null.
const json::Array* non_empty_array(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr) return nullptr;
  const json::Array* a = v->if_array();
  return a != nullptr && !a->empty() ? a : nullptr;
}

bool node_matches(const json::Value& root, std::string_view lowered_query) {
  // The answer is true when any object of the tree reached through "nodes" and "sub_blocks"
  // matches by its own members, so the order of the walk does not change it.
  std::vector<const json::Value*> stack{&root};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    const json::Object* o = v->if_object();
    if (o == nullptr) continue;
    // One pass over the members instead of a lookup per key: keys are unique, and whether any
    // object matches does not depend on the order in which members or children are visited.
    for (const auto& [key, member] : *o) {
      if (key == "name" || key == "action" || key == "id") {
        const std::string* s = member.if_string();
        if (s != nullptr && (lowered_query.empty() || lowered_contains(*s, lowered_query))) return true;
      } else if (key == "sub_blocks" || key == "nodes") {
        if (const json::Array* a = member.if_array()) {
          for (auto it = a->rbegin(); it != a->rend(); ++it) stack.push_back(&*it);
        }
      }
    }
  }
  return false;
}

// Whether the block is kept without a kept sub-block: its name or id, or one of its nodes.
bool block_matches_itself(const json::Object& o, std::string_view lowered_query) {
  if (member_contains(o, "name", lowered_query)) return true;
  if (const json::Array* nodes = non_empty_array(o, "nodes")) {
    for (const json::Value& n : *nodes) {
      if (node_matches(n, lowered_query)) return true;
    }
  }
  return member_contains(o, "id", lowered_query);
}

// A copy of the block object with "sub_blocks" set to `sub_blocks`, replacing the member in its
// place or appending it.
json::Value copy_with_sub_blocks(const json::Object& o, json::Array sub_blocks) {
  json::Object copy;
  copy.reserve(o.size() + 1);
  bool replaced = false;
  for (const auto& [key, value] : o) {
    if (key == "sub_blocks") {
      copy.push_unique(key, json::Value(std::move(sub_blocks)));
      replaced = true;
    } else {
      copy.push_unique(key, value);
    }
  }
  if (!replaced) copy.push_unique("sub_blocks", json::Value(std::move(sub_blocks)));
  return json::Value(std::move(copy));
}

std::optional<json::Value> search_block(const json::Value& root, std::string_view lowered_query) {
  // A post-order walk over the blocks that match: a frame collects the results of its sub-blocks
  // and decides its own result once the last one is done.
  struct Frame {
    const json::Object* block;
    const json::Array* subs;  // the "sub_blocks" array, possibly empty; null when there is none
    std::size_t next = 0;
    json::Array kept;
  };
  auto open = [&](const json::Value& v) -> std::optional<Frame> {
    const json::Object* o = v.if_object();
    if (o == nullptr || !node_matches(v, lowered_query)) return std::nullopt;
    const json::Value* s = o->find("sub_blocks");
    return Frame{o, s != nullptr ? s->if_array() : nullptr, 0, {}};
  };

  std::optional<Frame> first = open(root);
  if (!first) return std::nullopt;
  std::vector<Frame> stack;
  stack.push_back(std::move(*first));
  std::optional<json::Value> finished;
  while (true) {
    Frame& top = stack.back();
    if (top.subs != nullptr && top.next < top.subs->size()) {
      const json::Value& sub = (*top.subs)[top.next++];
      if (std::optional<Frame> child = open(sub)) stack.push_back(std::move(*child));
      continue;
    }
    std::optional<json::Value> result;
    if (!top.kept.empty()) {
      result = copy_with_sub_blocks(*top.block, std::move(top.kept));
    } else if (block_matches_itself(*top.block, lowered_query)) {
      result = copy_with_sub_blocks(*top.block, json::Array{});
    }
    stack.pop_back();
    if (stack.empty()) {
      finished = std::move(result);
      break;
    }
    if (result) stack.back().kept.push_back(std::move(*result));
  }
  return finished;
}

}  // namespace

bool topology_node_matches(const json::Value& value, std::string_view query) {
  return node_matches(value, text::to_lower_full(query));
}

std::optional<json::Value> search_topology_block(const json::Value& block, std::string_view query) {
  return search_block(block, text::to_lower_full(query));
}

json::Value search_topology(std::string_view topology_text, std::string_view query) {
  const json::Result<json::Value> parsed = json::parse(topology_text);
  if (!parsed) return json::Value(json::Array{});
  return search_topology_value(*parsed, query);
}

json::Value search_topology_value(const json::Value& topology, std::string_view query) {
  json::Array out;
  const json::Array* blocks = topology.if_array();
  if (blocks == nullptr) return json::Value(std::move(out));
  const std::string lowered_query = text::to_lower_full(query);
  for (const json::Value& block : *blocks) {
    if (std::optional<json::Value> hit = search_block(block, lowered_query)) out.push_back(std::move(*hit));
  }
  return json::Value(std::move(out));
}

}  // namespace selvarin::fastmemory
