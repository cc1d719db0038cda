// Pieces of the decision pipeline shared by its stages and tested on their own: the work item, the
// orders used to rank probabilities and similarities, the confidence measure and the final stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "system1/decide/options.h"

namespace selvarin::decide::internal {

// One (state, question) pair that needs the model.
struct DecideItem {
  std::optional<double> max_similarity;
  std::vector<std::size_t> candidates;       // ascending option indices still in the running
  std::vector<std::size_t> union_shortlist;  // added to every group round's finalists
  std::optional<std::vector<double>> probabilities;          // final, one per option
  std::optional<std::vector<double>> pending_probabilities;  // waiting for the reversed re-run
  std::optional<std::vector<double>> soft_votes;
  std::uint64_t neighbors = 0;
  std::optional<std::vector<std::uint64_t>> count_votes;
  std::optional<std::vector<double>> memory_first_votes;
  std::size_t state_index = 0;
  std::size_t question_index = 0;
  std::uint64_t rounds = 0;
  double act_probability = 0.0;
  bool tournament = false;
  bool permuted = false;
  bool override_applied = false;
  bool memory_first = false;
  // Set when a group round kept every candidate it started with: the next round scores them all in
  // one final group, so a tournament that cannot shrink still ends.
  bool single_final_group = false;
};

// Positions 0..m-1 by value, largest first; equal values keep ascending positions; NaN last.
std::vector<std::size_t> probability_order(std::span<const double> values);
// Option indices by similarity, largest first; equal similarities by ascending index; NaN last.
std::vector<std::size_t> similarity_order(std::span<const float> similarities);

// 1 - entropy / ln n, clamped to [0, 1]; 1 when n < 2; NaN when a value is NaN.
double decision_confidence(std::span<const double> values);

// Inputs of the final stage beyond the item itself.
struct FinalInputs {
  std::size_t option_count = 0;
  double weight = 0.0;          // the question's effective experience weight
  double override_trust = 0.0;  // 0 when none is stored
};

// Spreads the last pass's probabilities `p` (one per candidate) over all options, lets the memory
// votes blend, replace (memory-first) or override them, and stores the result in the item.
void final_stage(DecideItem& item, std::span<const double> p, const FinalInputs& in, const DecideOptions& options);

}  // namespace selvarin::decide::internal
