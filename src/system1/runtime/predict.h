// Answers of the keth model: `build_answer` turns one question's option probabilities into its
// JSON answer (shared with the decision pipeline); `KethModel::predict` (declared with the model)
// answers a set of questions about one state with one forward call.
//
// Answer members by kind: noul "type", "noul", "confidence", "action"; score "type", "score",
// "legend", "probabilities", "confidence", "action"; choice "type", "choice", "probabilities",
// "confidence", "action". With rounding, every number written is round(x × 10000) / 10000 (halves
// away from zero); a number that is not finite is written as null. A choice ignores NaN
// probabilities (a model emitting NaN or infinite logits) and takes the largest of the others;
// when none is a number, "choice" is null.
//
// Thread safety: pure functions.
#pragma once

#include <span>

#include "json/value.h"
#include "system1/sequence/question.h"

namespace selvarin::runtime {

// The KethAnswer object; `probabilities` holds one value per option, in option order.
json::Value build_answer(double act_probability, const sequence::Question& question,
                         std::span<const double> probabilities, bool round);

// clamp(1 + (Σ p·ln clamp(p, 1e-12, 1)) / ln n, 0, 1); 1 when n < 2; a NaN result gives 0.
double answer_confidence(std::span<const double> probabilities);

// round(x × 10000) / 10000 with halves away from zero.
double round4(double x);

}  // namespace selvarin::runtime
