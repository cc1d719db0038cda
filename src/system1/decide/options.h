// DecideOptions: the 23 settings that steer one decision call.
//
// Read from the member "options" of a decide call's arguments (absent or null: the defaults), as an
// object (members by exact name, others skipped) or an array (element i sets field i; at most 23).
// Only JSON types are checked; failures are CoreError::Json without a position, and a found null is
// described as "unit value". `to_json` writes all 23 members in declaration order (absent optional
// reals as null); the decision cache key is that text. The reader and both writers are generated
// from one table of the fields (options.cpp).
//
// Thread safety: a plain value, copied freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "json/record.h"
#include "json/value.h"

namespace selvarin::decide {

struct DecideOptions {
  bool permute = false;
  double permute_below_confidence = 0.0;
  bool permute_groups = false;
  bool permute_shortlisted_final = true;
  std::uint64_t experience_k = 8;
  double experience_weight = 2.0;
  double experience_temperature = 0.2;
  std::uint64_t experience_candidates = 3;
  bool experience_auto_trust = false;
  double experience_below_margin = 0.5;
  std::uint64_t experience_override_agree = 6;
  double experience_override_min_trust = 0.6;
  double experience_memory_first_margin = 0.2;
  std::uint64_t embed_shortlist = 0;
  bool embed_shortlist_union = false;
  std::uint64_t max_options_per_pass = 16;
  std::uint64_t finalists_per_group = 3;
  double min_confidence = 0.0;
  std::optional<double> oos_min_similarity;
  std::optional<double> oos_below_probability;
  bool script_gate = true;
  bool cache = true;
  bool round_probabilities = true;

  // The defaults (`DecideOptions::default`).
  static DecideOptions defaults() { return DecideOptions{}; }
  // Reads the member "options" of `args` (a value without members counts as absent).
  static Result<DecideOptions> from_args(const json::Value& args);
  // Reads an options value that is present and not null.
  static Result<DecideOptions> from_value(const json::Value& v);
  // The record the reader follows (also for DecideOptions nested in another record).
  static const json::Record<DecideOptions>& record();

  // All 23 members in declaration order; reals always as JSON floats, absent optionals as null.
  json::Value to_json() const;
  // The compact text of `to_json()`, written directly (the decision cache key is built from it on
  // every call).
  std::string to_json_text() const;

  friend bool operator==(const DecideOptions&, const DecideOptions&) = default;
};

}  // namespace selvarin::decide
