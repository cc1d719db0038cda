// DensityPolicy: how densely the memory must be linked and how findable each function must be.
//
// Read once with the engine configuration (its `density` member) and never changed afterwards; the
// density measurement and enforcement take it as their only setting. JSON: an object with the
// member names below (unknown members skipped, a repeated member fails) or an array of up to seven
// values in member order; integers accept only non-negative JSON integers, the two ratios any JSON
// number; anything else, null included, fails expecting "struct DensityPolicy".
//
// Thread safety: a plain value; copies may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/record.h"

namespace selvarin::density {

struct DensityPolicy {
  std::uint64_t min_links_per_function = 2;  // fewest links every function node should have
  std::uint64_t max_isolated_functions = 0;  // most function nodes allowed without any link
  double min_probe_recall = 0.95;            // least share of evaluated probes that find their function
  std::uint64_t probe_k = 5;                 // hits per probe; also the largest document frequency of a probe term
  std::uint64_t max_probes = 400;            // sampling size of the probes
  std::uint64_t max_rounds = 3;              // most enforcement rounds
  double max_concept_df_ratio = 0.5;         // largest share of ATFs a concept term may occur in

  // The expectation named in type errors.
  static constexpr std::string_view expecting = "struct DensityPolicy";

  // The member declaration the JSON reader works from.
  static const json::Record<DensityPolicy>& record();
  // Position 0..6 of a member name; nullopt ("ignore") for any other name.
  static std::optional<std::size_t> field_index(std::string_view name);
  // Reads the next value of `src` as a policy (defaults for missing members).
  static json::Result<DensityPolicy> read(json::Source& src);

  friend bool operator==(const DensityPolicy&, const DensityPolicy&) = default;
};

}  // namespace selvarin::density
