#include "system1/decide/options.h"

#include "json/to_core.h"
#include "json/writer.h"

namespace selvarin::decide {

const json::Record<DecideOptions>& DecideOptions::record() {
  using O = DecideOptions;
  static const json::Record<O> rec("DecideOptions", {
      json::field("permute", &O::permute),
      json::field("permute_below_confidence", &O::permute_below_confidence),
      json::field("permute_groups", &O::permute_groups),
      json::field("permute_shortlisted_final", &O::permute_shortlisted_final),
      json::field("experience_k", &O::experience_k),
      json::field("experience_weight", &O::experience_weight),
      json::field("experience_temperature", &O::experience_temperature),
      json::field("experience_candidates", &O::experience_candidates),
      json::field("experience_auto_trust", &O::experience_auto_trust),
      json::field("experience_below_margin", &O::experience_below_margin),
      json::field("experience_override_agree", &O::experience_override_agree),
      json::field("experience_override_min_trust", &O::experience_override_min_trust),
      json::field("experience_memory_first_margin", &O::experience_memory_first_margin),
      json::field("embed_shortlist", &O::embed_shortlist),
      json::field("embed_shortlist_union", &O::embed_shortlist_union),
      json::field("max_options_per_pass", &O::max_options_per_pass),
      json::field("finalists_per_group", &O::finalists_per_group),
      json::field("min_confidence", &O::min_confidence),
      json::field("oos_min_similarity", &O::oos_min_similarity),
      json::field("oos_below_probability", &O::oos_below_probability),
      json::field("script_gate", &O::script_gate),
      json::field("cache", &O::cache),
      json::field("round_probabilities", &O::round_probabilities),
  });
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
  auto opt = [](const std::optional<double>& d) { return d ? json::Value(*d) : json::Value(); };
  json::Object o;
  o.reserve(23);
  o.push_unique("permute", permute);
  o.push_unique("permute_below_confidence", permute_below_confidence);
  o.push_unique("permute_groups", permute_groups);
  o.push_unique("permute_shortlisted_final", permute_shortlisted_final);
  o.push_unique("experience_k", experience_k);
  o.push_unique("experience_weight", experience_weight);
  o.push_unique("experience_temperature", experience_temperature);
  o.push_unique("experience_candidates", experience_candidates);
  o.push_unique("experience_auto_trust", experience_auto_trust);
  o.push_unique("experience_below_margin", experience_below_margin);
  o.push_unique("experience_override_agree", experience_override_agree);
  o.push_unique("experience_override_min_trust", experience_override_min_trust);
  o.push_unique("experience_memory_first_margin", experience_memory_first_margin);
  o.push_unique("embed_shortlist", embed_shortlist);
  o.push_unique("embed_shortlist_union", embed_shortlist_union);
  o.push_unique("max_options_per_pass", max_options_per_pass);
  o.push_unique("finalists_per_group", finalists_per_group);
  o.push_unique("min_confidence", min_confidence);
  o.push_unique("oos_min_similarity", opt(oos_min_similarity));
  o.push_unique("oos_below_probability", opt(oos_below_probability));
  o.push_unique("script_gate", script_gate);
  o.push_unique("cache", cache);
  o.push_unique("round_probabilities", round_probabilities);
  return json::Value(std::move(o));
}

std::string DecideOptions::to_json_text() const {
  std::string out;
  out.reserve(640);
  bool first = true;
  auto key = [&](const char* name) {
    out.append(first ? "{\"" : ",\"");
    first = false;
    out.append(name);
    out.append("\":");
  };
  auto flag = [&](const char* name, bool b) {
    key(name);
    out.append(b ? "true" : "false");
  };
  auto count = [&](const char* name, std::uint64_t u) {
    key(name);
    json::write_u64(u, out);
  };
  auto real = [&](const char* name, double d) {
    key(name);
    json::write_f64(d, out);
  };
  auto optional_real = [&](const char* name, const std::optional<double>& d) {
    key(name);
    if (d) {
      json::write_f64(*d, out);
    } else {
      out.append("null");
    }
  };
  flag("permute", permute);
  real("permute_below_confidence", permute_below_confidence);
  flag("permute_groups", permute_groups);
  flag("permute_shortlisted_final", permute_shortlisted_final);
  count("experience_k", experience_k);
  real("experience_weight", experience_weight);
  real("experience_temperature", experience_temperature);
  count("experience_candidates", experience_candidates);
  flag("experience_auto_trust", experience_auto_trust);
  real("experience_below_margin", experience_below_margin);
  count("experience_override_agree", experience_override_agree);
  real("experience_override_min_trust", experience_override_min_trust);
  real("experience_memory_first_margin", experience_memory_first_margin);
  count("embed_shortlist", embed_shortlist);
  flag("embed_shortlist_union", embed_shortlist_union);
  count("max_options_per_pass", max_options_per_pass);
  count("finalists_per_group", finalists_per_group);
  real("min_confidence", min_confidence);
  optional_real("oos_min_similarity", oos_min_similarity);
  optional_real("oos_below_probability", oos_below_probability);
  flag("script_gate", script_gate);
  flag("cache", cache);
  flag("round_probabilities", round_probabilities);
  out.push_back('}');
  return out;
}

}  // namespace selvarin::decide
