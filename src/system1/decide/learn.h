// Reading labels and collecting model vectors for the experience memory.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "json/value.h"
#include "system1/runtime/keth_model.h"
#include "system1/sequence/question.h"

namespace selvarin::decide {

// One question of a call with the text that identifies it in the Decider's keys.
struct KeyedQuestion {
  sequence::Question question;
  std::string definition_text;  // the definition as `render_json_value` writes it
};

// The members of a questions object in member order; InvalidInput "questions must be an object of
// id -> definition" for any other value, else the first definition error as it comes.
Result<std::vector<KeyedQuestion>> read_questions(const json::Value& questions);

// The option index a label value stands for: a choice label's text (a string as it is, any other
// value in the text form its labels are built with), a score level as a non-negative integer below
// the level count, a noul answer as true/false, 0/1 or "true"/"false" in any ASCII case. Anything
// else: InvalidInput "question {id}: bad label {label as compact JSON}".
Result<std::uint64_t> read_labels(const sequence::Question& question, const json::Value& label);

// Copies of the states at the subset's indices, in subset order.
std::vector<json::Value> select_states(std::span<const json::Value> states, std::span<const std::size_t> subset);

// The pooled vector of every output, in order; Model error when any output has none.
Result<std::vector<std::vector<float>>> collect_pooled(std::vector<runtime::KethOutput> outputs);

}  // namespace selvarin::decide
