// Grounding: reading the "style" argument of decide_with_memory and attaching the memory text to
// a state. Array states always get a system message before their last element; objects and
// scalars get the text under the style's key, first or last. The state itself is never changed.
#include "engine/grounding.h"

#include <cmath>
#include <cstddef>
#include <utility>

#include "json/record.h"
#include "json/to_core.h"
#include "json/writer.h"

namespace selvarin::engine {

// Field order is passages_only, top, key, first, so this preset is passages only, at most 3
// passages, key "passage", placed first.
GroundStyle GroundStyle::passages() { return {true, 3, "passage", true}; }
GroundStyle GroundStyle::labelled() { return {}; }

namespace {

// The content is the text prefixed with "memory: ", so a model reading the message array sees
// where the text came from.
json::Object system_message(std::string_view text) {
  json::Object msg;
  msg.push_unique("role", "system");
  msg.push_unique("content", "memory: " + std::string(text));
  return msg;
}

json::Value attach_to_array(const json::Array& items, std::string_view text) {
  json::Array out;
  out.reserve(items.size() + 1);
  // The system message goes just before the last element: [a, b, c] becomes [a, b, system, c], and
  // a one-element array gets the message first. The caller only passes non-empty arrays; an empty
  // one would come back empty.
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + 1 == items.size()) out.emplace_back(system_message(text));
    out.push_back(items[i]);
  }
  return out;
}

// The field names here are the names a style object uses, one per GroundStyle member.
const json::Record<GroundStyle>& ground_style_record() {
  // Never destroyed: calls may still run on other threads while static objects are torn down at exit.
  static const json::Record<GroundStyle>& record = *new json::Record<GroundStyle>("GroundStyle", {
      json::field("passages_only", &GroundStyle::passages_only),
      json::field("top", &GroundStyle::top),
      json::field("key", &GroundStyle::key),
      json::field("first", &GroundStyle::first),
  });
  return record;
}

}  // namespace

Result<GroundStyle> read_ground_style(const json::Value& v) {
  return json::to_core(json::read_value(v, ground_style_record(), json::NullWord::Null));
}

Result<GroundStyle> read_ground_style_arg(const json::Value& args) {
  const json::Value* v = args.get("style");
  // An absent or null style gives the defaults, which is what decide_with_memory treats as the
  // plain "memory"-last grounding.
  if (v == nullptr || v->is_null()) return GroundStyle::labelled();
  if (const std::string* name = v->if_string()) {
    if (*name == "passages") return GroundStyle::passages();
    if (*name == "labelled") return GroundStyle::labelled();
    std::string message = "unknown grounding style ";
    // The name is appended quoted, so odd characters in it cannot garble the error message.
    json::append_debug_quoted(*name, message);
    message += " (passages | labelled | object)";
    return unexpected(CoreError::invalid_input(std::move(message)));
  }
  return read_ground_style(*v);
}

json::Value attach_memory(const json::Value& state, std::string_view text) {
  // Empty text returns the state as it is, so a retrieval that found nothing leaves the decision
  // input unchanged.
  if (text.empty()) return state;
  // An empty array falls through to the scalar case and becomes {"input": [], "memory": text}.
  if (const json::Array* items = state.if_array(); items != nullptr && !items->empty()) {
    return attach_to_array(*items, text);
  }
  if (const json::Object* members = state.if_object()) {
    json::Object out = *members;
    out.set("memory", std::string(text));
    return out;
  }
  json::Object out;
  out.push_unique("input", state);
  out.push_unique("memory", std::string(text));
  return out;
}

json::Value attach_memory_styled(const json::Value& state, std::string_view text, const GroundStyle& style) {
  if (text.empty()) return state;
  // Arrays ignore the style's key, top and placement and always get the system message.
  if (state.is_array()) return attach_memory(state, text);
  json::Object out;
  if (const json::Object* members = state.if_object()) {
    if (style.first) out.push_unique(style.key, std::string(text));
    // A member already named like the style's key is dropped, so the key appears once, at the
    // chosen end: {"a":1,"passage":"x"} with the passages style becomes {"passage":text,"a":1}.
    for (const auto& [key, value] : *members) {
      if (key != style.key) out.push_unique(key, value);
    }
    if (!style.first) out.push_unique(style.key, std::string(text));
    return out;
  }
  if (style.first) out.set(style.key, std::string(text));
  out.set("input", state);
  if (!style.first) out.set(style.key, std::string(text));
  return out;
}

json::Value ground_state(const json::Value& state, std::string_view text, const GroundStyle& style) {
  // The same test decide_with_memory applies, so both paths pick the same attachment for a given
  // style.
  const bool plain = !style.passages_only && style.key == "memory" && !style.first;
  return plain ? attach_memory(state, text) : attach_memory_styled(state, text, style);
}

std::string join_passages(const std::vector<query::Hit>& hits, std::uint64_t top, std::uint64_t max_chars) {
  // A top of 0 means every hit may be taken.
  const std::uint64_t allowed = top == 0 ? hits.size() : top;
  std::string out;
  std::uint64_t taken = 0;
  for (const query::Hit& hit : hits) {
    if (taken >= allowed) break;
    // Empty texts are skipped without counting toward top.
    if (hit.text.empty()) continue;
    if (taken > 0) {
      // Compared without forming the sum, so no budget near 2^64 can wrap it.
      if (hit.text.size() + 2 > max_chars || out.size() > max_chars - 2 - hit.text.size()) break;
      out += "\n\n";
    }
    out += hit.text;
    ++taken;
  }
  return out;
}

json::Value memory_report(bool used, const query::QueryResult& result) {
  json::Object report;
  report.push_unique("used", used);
  report.push_unique("stage", query::name(result.stage));
  report.push_unique("matched", result.matched);
  report.push_unique("handoff", result.handoff);
  report.push_unique("confidence",
                     std::isfinite(result.confidence) ? json::Value(result.confidence) : json::Value());
  json::Array ids;
  ids.reserve(result.hits.size());
  // Ids follow result order and include hits whose text was empty.
  for (const query::Hit& hit : result.hits) ids.emplace_back(hit.id);
  report.push_unique("hits", std::move(ids));
  return report;
}

std::string memory_member(const json::Value& report) {
  // The report is written after the "memory": prefix, so the caller can splice the member straight
  // into a reply's text.
  std::string member = "\"memory\":";
  json::write(report, member);
  return member;
}

}  // namespace selvarin::engine
