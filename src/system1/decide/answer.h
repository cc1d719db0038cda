// The answer stage: a question's option probabilities become its answer, answers become replies.
//
// `build_answer` writes the answer record (`KethAnswer`) that `predict` replies with and that every
// decision starts from. Members by kind: noul "type", "noul" (P, the probability of true, 0.5 below
// two options), "confidence" (max(P, 1 − P)), "action"; score "type", "score" (Σ i·p_i in index
// order), "legend" (the level descriptions, never rounded), "probabilities", "confidence",
// "action"; choice "type", "choice" (the most probable label, ties to the highest index),
// "probabilities" (by label, a repeated label keeping its first place and its last value),
// "confidence", "action" ({"act_probability"}). With rounding every number written is `round4` of
// it. `decision_answer` appends the decision metadata "vond"; `script_gated_answer` is the answer
// of a state the script gate refused; `write_decide_reply` writes one state's reply {"model":
// "vond", "answers", "usage"}.
//
// Confidence, and numbers that are not finite. There is one confidence measure,
// `decision_confidence`: 1 − (entropy in nats) / ln n, clamped to [0, 1], 1 when n < 2, and NaN as
// soon as a probability is NaN (only a model or embedder emitting non-finite numbers gives one).
// Two places show it, and they show a NaN differently, as the replies always have:
//   - the answer record's own "confidence" (`build_answer`: `predict` and every non-tournament
//     decision) writes a NaN confidence as 0.0;
//   - a tournament's confidence over its final candidates (`decision_answer`) keeps the NaN, which
//     is written as null and counts as 0 for the hand-off test.
// Every other number that is not finite is written as null; a choice ignores NaN probabilities and
// is null when none is a number. The noul confidence max(P, 1 − P) of a NaN P is NaN, hence null.
//
// Thread safety: pure functions over values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"
#include "system1/decide/options.h"
#include "system1/decide/pipeline_internal.h"
#include "system1/decide/questions.h"
#include "system1/sequence/question.h"

namespace selvarin::decide {

// The decimals of the reals that replies show rounded.
inline constexpr double kRoundScale = 10000.0;

// round(x × 10000) / 10000, halves away from zero.
double round4(double x);

// 1 − entropy / ln n over `values` (p·ln clamp(p, 1e-12, 1), summed in order), clamped to [0, 1];
// 1 when n < 2; NaN when a value is NaN.
double decision_confidence(std::span<const double> values);

// The answer record; `probabilities` holds one value per option, in option order.
json::Value build_answer(double act_probability, const sequence::Question& question,
                         std::span<const double> probabilities, bool round);

// The answer of a question of a state that the script gate refused: uniform probabilities, act
// probability 0, the answer value null, confidence 0.0, and the metadata {"handoff": true,
// "out_of_distribution": true, "strategy": "script_gate", "reason": "{script} script: ..."}.
json::Value script_gated_answer(const sequence::Question& question, std::string_view script, bool round);

// The answer of a finished item: `build_answer` of its final probabilities, a tournament's
// confidence taken over its final candidates, then "vond": "strategy", "permuted", "rounds",
// "handoff", "out_of_distribution", "cached" (false), for a choice question with an out-of-scope
// option "out_of_scope" and "max_similarity", with soft votes "experience" ("neighbors",
// "memory_top" (the last of equal largest votes), "memory_top_p", "effective_weight" (both always
// rounded), "override", "memory_first"), for a tournament "shortlist". `trust_weight` is the
// question's effective experience weight.
json::Value decision_answer(const internal::DecideItem& item, const sequence::Question& question, double trust_weight,
                            const DecideOptions& options);

// The text the cache keeps for `answer` (a `decision_answer`): the answer as a later hit shows it,
// with "cached" true. `answer` itself is left as it was.
std::string cached_text(json::Value& answer);

// One state's reply as compact JSON text: its answers in question order under their ids, and
// "usage". Answers kept as text (cache hits) are spliced in as they are.
void write_decide_reply(const internal::StateReply& state, std::span<const KeyedQuestion> questions,
                        std::string& out);

}  // namespace selvarin::decide
