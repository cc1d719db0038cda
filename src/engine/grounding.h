// Grounding a decision in retrieved memory: how the memory text is attached to a state.
//
// Thread safety: pure functions over values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "json/value.h"
#include "query/records.h"

namespace selvarin::engine {

// How `decide_with_memory` attaches its grounding text to the state.
struct GroundStyle {
  bool passages_only = false;  // joined hit texts instead of the context text
  std::uint64_t top = 0;       // most passages when passages_only; 0: no limit
  std::string key = "memory";  // member name for object and scalar states
  bool first = false;          // put the member first instead of last

  // Style "passages": key "passage", top 3, passages only, first.
  static GroundStyle passages();
  // Style "labelled", also an absent or null style: the defaults.
  static GroundStyle labelled();

  friend bool operator==(const GroundStyle&, const GroundStyle&) = default;
};

// Reads a GroundStyle record from a parsed value (object or array form); CoreError::Json on failure.
Result<GroundStyle> read_ground_style(const json::Value& v);

// Reads the "style" member of a call's arguments: absent or null → labelled; "passages" or
// "labelled" → the preset; another string → InvalidInput "unknown grounding style …"; any other
// value → a GroundStyle record (object or array form), failures as CoreError::Json.
Result<GroundStyle> read_ground_style_arg(const json::Value& args);

// The state with the text attached: a system message before the last element of a non-empty
// array, a "memory" member of an object, else {"input": state, "memory": text}. Empty text: a copy.
json::Value attach_memory(const json::Value& state, std::string_view text);

// Like attach_memory for arrays; objects and scalars get the style's key first or last.
json::Value attach_memory_styled(const json::Value& state, std::string_view text, const GroundStyle& style);

// The grounded state of `decide_with_memory`: `attach_memory` for the plain style (whole context
// text under "memory", last; `top` plays no part), `attach_memory_styled` for every other.
json::Value ground_state(const json::Value& state, std::string_view text, const GroundStyle& style);

// The texts of the hits in order, empty ones skipped, joined by "\n\n": at most `top` of them (0: no
// limit); the first is taken whole, each later one only while the total stays within `max_chars`
// bytes, and the first that does not fit ends the text.
std::string join_passages(const std::vector<query::Hit>& hits, std::uint64_t top, std::uint64_t max_chars);

// The "memory" member of a grounded answer: {"used", "stage", "matched", "handoff", "confidence"
// (null when not finite), "hits" (node ids in result order)}.
json::Value memory_report(bool used, const query::QueryResult& result);

// `report` as the member "memory" of a decision reply (which never holds "memory" itself), in the
// compact text the reply is written in: "memory":{...}.
std::string memory_member(const json::Value& report);

}  // namespace selvarin::engine
