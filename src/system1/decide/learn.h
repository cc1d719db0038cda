// Labels and model vectors of the experience memory, shared by `learn` and `calibrate`.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "json/value.h"
#include "system1/runtime/keth_model.h"
#include "system1/sequence/question.h"

namespace selvarin::decide {

// The neighbors of the count votes whose leave-one-out accuracy `learn` stores as override trust.
inline constexpr std::size_t kOverrideTrustNeighbors = 8;

// The option index a label value stands for: a choice label's text (a string as it is, any other
// value in the text form its labels are built with), a score level as a non-negative integer below
// the level count, a noul answer as true/false, 0/1 or "true"/"false" in any ASCII case. Anything
// else: InvalidInput "question {id}: bad label {label as compact JSON}".
Result<std::uint64_t> read_labels(const sequence::Question& question, const json::Value& label);

// The option a decision answer names for calibration: a choice's "choice" label (its first
// position), a score's most probable level (the lowest of equal ones), a noul's "noul" read as true
// from 0.5 up. Nothing when the member is missing or of another type.
std::optional<std::uint64_t> predicted_option(const sequence::Question& question, const json::Value& answer);

// Copies of the states at the subset's indices, in subset order.
std::vector<json::Value> select_states(std::span<const json::Value> states, std::span<const std::size_t> subset);

// The pooled vector of every output, in order; Model error when any output has none.
Result<std::vector<std::vector<float>>> collect_pooled(std::vector<runtime::KethOutput> outputs);

}  // namespace selvarin::decide
