// The model rows of the decision side and the one way they reach the model.
//
// Every row presents a question's options after its header and a state's text after them
// (`sequence::build_model_input`, with the model's `KethShape`); a state that is a JSON array keeps
// the end of its text when the row is too long, any other state its start. The questions of a call
// are encoded once (`EncodedQuestions`) and each state's text once, whatever the number of rows. A
// tournament group presents its options by index into its question's encodings, and the part of a
// row before the state is laid out once per question and order (`sequence::RowHead`), so a row
// costs its own ids, at most `max_len`, however many options its question has.
//
// Thread safety: the objects here belong to one call and one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"
#include "json/value.h"
#include "system1/decide/questions.h"
#include "system1/decide/rounds.h"
#include "system1/runtime/keth_model.h"
#include "system1/sequence/model_input.h"

namespace selvarin::decide {

// The questions of one call, each encoded once (header and option texts) through one memo, which
// also encodes the option subsets of a tournament's groups.
class EncodedQuestions {
 public:
  EncodedQuestions(const sequence::TextEncoder& encoder, std::span<const KeyedQuestion> questions);
  EncodedQuestions(const EncodedQuestions&) = delete;
  EncodedQuestions& operator=(const EncodedQuestions&) = delete;

  const sequence::EncodedQuestion& operator[](std::size_t q) const { return encoded_[q]; }
  std::size_t size() const { return encoded_.size(); }
  // Question `q` with only the choice options at `options`, in that order: views of its own
  // encodings, so a group costs its options, not the question.
  sequence::EncodedQuestion subset(std::size_t q, std::span<const std::size_t> options) const;

 private:
  sequence::EncodeMemo memo_;
  std::vector<sequence::EncodedQuestion> encoded_;
};

// A (state, question) pair whose row presents all the question's options in definition order.
struct RowPair {
  std::size_t state = 0;
  std::size_t question = 0;
};

// One row per pair, in pair order; the pairs come grouped by state, whose text is encoded once per
// group, and each question's head is laid out once.
std::vector<sequence::KethInput> whole_question_rows(const sequence::KethShape& shape,
                                                     const EncodedQuestions& questions,
                                                     std::span<const json::Value> states,
                                                     std::span<const RowPair> pairs);

// The model's outputs for `rows`, in row order (`KethModel::forward`).
Result<std::vector<runtime::KethOutput>> forward_rows(const runtime::KethModel& model,
                                                      std::span<const sequence::KethInput> rows);

// The rows of a decision call's rounds: each state's text encoded at its first row and kept.
class RoundRows {
 public:
  RoundRows(const runtime::KethModel& model, std::span<const json::Value> states,
            std::span<const KeyedQuestion> questions);

  // The planned rows, by row number: a group that presents fewer than all options of a choice
  // question presents that subset; every other row the whole question.
  std::vector<sequence::KethInput> build(const internal::RoundPlan& plan, std::span<const internal::DecideItem> items);

  // The rows' outputs as the absorber takes them: per row its probabilities (softmax of its logits
  // at the question's temperature for the group's option count), its act probability, its pooled
  // vector (moved out of `outputs`) and its token count.
  std::vector<internal::RowResult> results(const internal::RoundPlan& plan, std::span<const internal::DecideItem> items,
                                           std::span<const sequence::KethInput> rows,
                                           std::vector<runtime::KethOutput> outputs) const;

 private:
  std::span<const std::uint32_t> item_ids(std::size_t state);
  // The presentation order of a group of `k` options, forward or reversed, shared by its rows.
  const sequence::OptionOrder& order(std::size_t k, bool reversed);
  // The head of question `q` presenting all its options, forward or reversed.
  const sequence::RowHead& whole_head(std::size_t q, bool reversed);

  const runtime::KethModel& model_;
  const sequence::KethShape shape_;
  std::span<const json::Value> states_;
  std::span<const KeyedQuestion> questions_;
  EncodedQuestions encoded_;
  std::vector<std::optional<std::vector<std::uint32_t>>> item_ids_;
  std::map<std::pair<std::size_t, bool>, sequence::OptionOrder> orders_;
  std::vector<std::array<std::optional<sequence::RowHead>, 2>> whole_heads_;  // by question, then reversed
};

}  // namespace selvarin::decide
