// DecideOptions: one table of its 23 fields, from which the record reader and both writers are
// generated, so the three can never disagree on a name, a position or a type.
#include "system1/decide/options.h"

#include <cstddef>
#include <string_view>

#include "json/to_core.h"
#include "json/writer.h"

namespace selvarin::decide {
namespace {

// The fields in declaration order: `visit(name, member)` once per field. The order is the member
// order of the JSON form and the position order of the array form.
template <class Visit>
constexpr void for_each_field(Visit&& visit) {
  using O = DecideOptions;
  visit("permute", &O::permute);
  visit("permute_below_confidence", &O::permute_below_confidence);
  visit("permute_groups", &O::permute_groups);
  visit("permute_shortlisted_final", &O::permute_shortlisted_final);
  visit("experience_k", &O::experience_k);
  visit("experience_weight", &O::experience_weight);
  visit("experience_temperature", &O::experience_temperature);
  visit("experience_candidates", &O::experience_candidates);
  visit("experience_auto_trust", &O::experience_auto_trust);
  visit("experience_below_margin", &O::experience_below_margin);
  visit("experience_override_agree", &O::experience_override_agree);
  visit("experience_override_min_trust", &O::experience_override_min_trust);
  visit("experience_memory_first_margin", &O::experience_memory_first_margin);
  visit("embed_shortlist", &O::embed_shortlist);
  visit("embed_shortlist_union", &O::embed_shortlist_union);
  visit("max_options_per_pass", &O::max_options_per_pass);
  visit("finalists_per_group", &O::finalists_per_group);
  visit("min_confidence", &O::min_confidence);
  visit("oos_min_similarity", &O::oos_min_similarity);
  visit("oos_below_probability", &O::oos_below_probability);
  visit("script_gate", &O::script_gate);
  visit("cache", &O::cache);
  visit("round_probabilities", &O::round_probabilities);
}

constexpr std::size_t field_count() {
  std::size_t n = 0;
  for_each_field([&n](std::string_view, auto) { ++n; });
  return n;
}

// Flags as booleans, counts as integers, reals always as JSON floats, an absent optional as null.
json::Value value_of(bool b) { return json::Value(b); }
json::Value value_of(std::uint64_t u) { return json::Value(u); }
json::Value value_of(double d) { return json::Value(d); }
json::Value value_of(const std::optional<double>& d) { return d ? json::Value(*d) : json::Value(); }

// The same, written directly as compact text.
void write_value(bool b, std::string& out) { out.append(b ? "true" : "false"); }
void write_value(std::uint64_t u, std::string& out) { json::write_u64(u, out); }
void write_value(double d, std::string& out) { json::write_f64(d, out); }
void write_value(const std::optional<double>& d, std::string& out) {
  if (d) {
    json::write_f64(*d, out);
  } else {
    out.append("null");
  }
}

}  // namespace

const json::Record<DecideOptions>& DecideOptions::record() {
  // Never destroyed: calls may still run on other threads while static objects are torn down at exit.
  static const json::Record<DecideOptions>& rec = *new json::Record<DecideOptions>("DecideOptions", [] {
    std::vector<json::Field<DecideOptions>> fields;
    fields.reserve(field_count());
    for_each_field([&fields](std::string_view name, auto member) { fields.push_back(json::field(name, member)); });
    return fields;
  }());
  return rec;
}

Result<DecideOptions> DecideOptions::from_value(const json::Value& v) {
  return json::to_core(json::read_value(v, record(), json::NullWord::UnitValue));
}

Result<DecideOptions> DecideOptions::from_args(const json::Value& args) {
  const json::Value* v = args.get("options");
  if (v == nullptr || v->is_null()) return DecideOptions{};
  return from_value(*v);
}

json::Value DecideOptions::to_json() const {
  json::Object o;
  o.reserve(field_count());
  for_each_field(
      [&](std::string_view name, auto member) { o.push_unique(std::string(name), value_of(this->*member)); });
  return json::Value(std::move(o));
}

std::string DecideOptions::to_json_text() const {
  std::string out;
  out.reserve(640);
  char separator = '{';
  for_each_field([&](std::string_view name, auto member) {
    // Field names are plain identifiers: nothing to escape.
    out.push_back(separator);
    separator = ',';
    out.push_back('"');
    out.append(name);
    out.append("\":");
    write_value(this->*member, out);
  });
  out.push_back('}');
  return out;
}

}  // namespace selvarin::decide
