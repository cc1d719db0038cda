/*
 * Tests the last decision stage: how probabilities and similarities are ordered, and how
 * final_stage fills an item's probabilities. The item's probabilities can come from a blend with
 * soft votes, a spread of tournament finalists over all options, a count-vote override,
 * memory-first votes, or unchanged input. Each test builds a DecideItem with item_with, calls
 * final_stage, then checks the item's probabilities, candidates and flags.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "system1/decide/answer.h"
#include "system1/decide/pipeline_internal.h"

namespace selvarin::decide::internal {
namespace {

// Rounds each value with round4 so that the blended doubles can be compared exactly with the
// four-place literals.
std::vector<double> rounded(const std::vector<double>& v) {
  std::vector<double> r;
  for (double x : v) r.push_back(round4(x));
  return r;
}

TEST(Orders, TiesKeepAscendingPositionsAndNaNGoesLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The order is highest first: 0.5 at position 2, then the tied 0.2s at positions 0 and 3, with
  // NaN at position 1 last.
  EXPECT_EQ(probability_order(std::vector<double>{0.2, nan, 0.5, 0.2}), (std::vector<std::size_t>{2, 0, 3, 1}));
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  // The tied 0.3s keep positions 2 then 3, and the NaN float still goes last.
  EXPECT_EQ(similarity_order(std::vector<float>{0.1f, fnan, 0.3f, 0.3f}), (std::vector<std::size_t>{2, 3, 0, 1}));
}

DecideItem item_with(std::vector<std::size_t> candidates) {
  DecideItem item;
  item.candidates = std::move(candidates);
  return item;
}

// The top two input probabilities, 0.5 and 0.3, are 0.2 apart.
TEST(FinalStage, BlendWithinTheMargin) {
  DecideOptions o;
  DecideItem item = item_with({0, 1, 2});
  item.soft_votes = std::vector<double>{0.1, 0.8, 0.1};
  // The braced value holds the option count, a weight and a third number; the NaN test below
  // passes its weight as the second member.
  final_stage(item, std::vector<double>{0.5, 0.3, 0.2}, {3, 2.0, 0.0}, o);
  EXPECT_EQ(rounded(*item.probabilities), (std::vector<double>{0.0256, 0.9642, 0.0102}));

  o.experience_below_margin = 0.2;  // 0.2 is not greater than the margin 0.2
  DecideItem same = item_with({0, 1, 2});
  same.soft_votes = std::vector<double>{0.1, 0.8, 0.1};
  final_stage(same, std::vector<double>{0.5, 0.3, 0.2}, {3, 2.0, 0.0}, o);
  // With no blend the input probabilities come back unchanged.
  EXPECT_EQ(*same.probabilities, (std::vector<double>{0.5, 0.3, 0.2}));
}

TEST(FinalStage, TournamentFinalistsSpreadOverAllOptions) {
  DecideItem item = item_with({2, 7});
  // The finalists' probabilities land at their option indexes 2 and 7 of 20, and every other
  // option gets 0.
  final_stage(item, std::vector<double>{0.9, 0.1}, {20, 2.0, 0.0}, DecideOptions{});
  std::vector<double> want(20, 0.0);
  want[2] = 0.9;
  want[7] = 0.1;
  EXPECT_EQ(*item.probabilities, want);
}

TEST(FinalStage, OverrideAndMemoryFirst) {
  DecideOptions o;
  {
    DecideItem item = item_with({2});
    item.count_votes = std::vector<std::uint64_t>{6, 2, 0};
    // The count votes are 6 of 8, or 0.75, against a third number of 0.7, and they replace the
    // single candidate with all three options.
    final_stage(item, std::vector<double>{1.0}, {3, 2.0, 0.7}, o);
    EXPECT_TRUE(item.override_applied);
    EXPECT_EQ(*item.probabilities, (std::vector<double>{0.75, 0.25, 0.0}));
    EXPECT_EQ(item.candidates, (std::vector<std::size_t>{0, 1, 2}));
  }
  {
    DecideItem item = item_with({2});
    item.count_votes = std::vector<std::uint64_t>{5, 3, 0};
    // The count votes are 5 of 8, or 0.625, here, so the candidate's own probability of 1.0 stays.
    final_stage(item, std::vector<double>{1.0}, {3, 2.0, 0.7}, o);
    EXPECT_FALSE(item.override_applied);
    EXPECT_EQ(*item.probabilities, (std::vector<double>{0.0, 0.0, 1.0}));
  }
  {
    DecideItem item = item_with({0});
    item.count_votes = std::vector<std::uint64_t>{6, 2, 0};
    item.memory_first_votes = std::vector<double>{0.0, 0.7, 0.3};
    // These count votes overrode in the first case, but memory-first votes take their place and
    // override_applied stays false.
    final_stage(item, std::vector<double>{1.0}, {3, 2.0, 0.7}, o);
    EXPECT_TRUE(item.memory_first);
    EXPECT_FALSE(item.override_applied);
    EXPECT_EQ(*item.probabilities, (std::vector<double>{0.0, 0.7, 0.3}));
    EXPECT_EQ(item.candidates, (std::vector<std::size_t>{0, 1, 2}));
  }
}

// NaN probabilities (a model emitting non-finite logits) cannot be ranked: the margin between the
// top two compares false, so the blend is skipped and the values stay as they came; a NaN weight
// inside the blend makes the blended values NaN, never an abort.
TEST(FinalStage, NaNProbabilitiesAreKeptAndSkipTheBlend) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  DecideOptions o;
  o.experience_below_margin = 2.0;  // any finite margin would blend
  struct Row {
    const char* name;
    std::vector<double> p, votes;
    double weight;
    std::vector<bool> nan_at;  // which final probabilities are NaN
    std::vector<double> finite;  // the others, in order
  };
  const Row rows[] = {
      {"all NaN", {nan, nan}, {0.5, 0.5}, 2.0, {true, true}, {}},
      {"one NaN", {nan, 0.4}, {0.5, 0.5}, 2.0, {true, false}, {0.4}},
      {"NaN weight", {0.6, 0.4}, {0.5, 0.5}, nan, {true, true}, {}},
  };
  for (const Row& r : rows) {
    DecideItem item = item_with({0, 1});
    item.soft_votes = r.votes;
    // The item has no override or memory-first inputs, so only the blend path can change the
    // probabilities.
    final_stage(item, r.p, {2, r.weight, 0.0}, o);
    ASSERT_TRUE(item.probabilities) << r.name;
    ASSERT_EQ(item.probabilities->size(), 2u) << r.name;
    std::vector<double> finite;
    for (std::size_t i = 0; i < 2; ++i) {
      // The probabilities are checked for NaN one by one, because NaN never compares equal.
      EXPECT_EQ(std::isnan((*item.probabilities)[i]), r.nan_at[i]) << r.name << " at " << i;
      if (!r.nan_at[i]) finite.push_back((*item.probabilities)[i]);
    }
    EXPECT_EQ(finite, r.finite) << r.name;
    // Neither the NaN input nor the NaN weight changes the candidates or sets a flag.
    EXPECT_EQ(item.candidates, (std::vector<std::size_t>{0, 1})) << r.name;
    EXPECT_FALSE(item.override_applied || item.memory_first) << r.name;
  }
}

}  // namespace
}  // namespace selvarin::decide::internal
