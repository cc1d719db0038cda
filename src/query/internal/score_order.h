// The order of scores in a query's rankings as one integer, for selections that compare many
// scores. Internal to query.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace selvarin::query::internal {

// A score's place when higher scores rank first: smaller for a better score, equal for -0.0 and
// +0.0 (they compare equal), and the largest value for every score that is not a number, so such
// scores rank after every number and tie among themselves.
inline std::uint32_t descending_score_rank(float score) {
  if (std::isnan(score)) return 0xFFFFFFFFu;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(score == 0.0f ? 0.0f : score);
  const std::uint32_t ascending = (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
  return ~ascending;
}

}  // namespace selvarin::query::internal
