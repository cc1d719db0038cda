// Model rows of the decision side: built from questions encoded once, run through one helper.
#include "system1/decide/rows.h"

#include <utility>

namespace selvarin::decide {
namespace {

// A hint for the memo: a header and the option texts of every question.
std::size_t text_count(std::span<const KeyedQuestion> questions) {
  std::size_t texts = 0;
  for (const KeyedQuestion& kq : questions) texts += 1 + kq.question.option_count();
  return texts;
}

}  // namespace

EncodedQuestions::EncodedQuestions(const sequence::TextEncoder& encoder, std::span<const KeyedQuestion> questions)
    : memo_(encoder, text_count(questions)) {
  encoded_.reserve(questions.size());
  for (const KeyedQuestion& kq : questions) encoded_.push_back(sequence::encode_question(memo_, kq.question));
}

sequence::EncodedQuestion EncodedQuestions::subset(const sequence::Question& question,
                                                   std::span<const std::size_t> options) {
  return sequence::encode_question(memo_, question.with_options(options));
}

std::vector<sequence::KethInput> whole_question_rows(const sequence::KethShape& shape,
                                                     const EncodedQuestions& questions,
                                                     std::span<const json::Value> states,
                                                     std::span<const RowPair> pairs) {
  std::vector<sequence::KethInput> rows;
  rows.reserve(pairs.size());
  std::optional<std::size_t> item_state;
  std::vector<std::uint32_t> item_ids;
  for (const RowPair& p : pairs) {
    if (p.state != item_state) {
      item_ids = sequence::encode_item(shape.encoder, states[p.state]);
      item_state = p.state;
    }
    rows.push_back(sequence::build_model_input(shape, item_ids, questions[p.question], std::nullopt,
                                               states[p.state].is_array()));
  }
  return rows;
}

Result<std::vector<runtime::KethOutput>> forward_rows(const runtime::KethModel& model,
                                                      std::span<const sequence::KethInput> rows) {
  std::vector<const sequence::KethInput*> refs;
  refs.reserve(rows.size());
  for (const sequence::KethInput& row : rows) refs.push_back(&row);
  return model.forward(refs);
}

RoundRows::RoundRows(const runtime::KethModel& model, std::span<const json::Value> states,
                     std::span<const KeyedQuestion> questions)
    : model_(model), states_(states), questions_(questions), encoded_(model.encoder(), questions),
      item_ids_(states.size()) {}

std::span<const std::uint32_t> RoundRows::item_ids(std::size_t state) {
  if (!item_ids_[state]) item_ids_[state] = sequence::encode_item(model_.encoder(), states_[state]);
  return *item_ids_[state];
}

std::vector<sequence::KethInput> RoundRows::build(const internal::RoundPlan& plan,
                                                  std::span<const internal::DecideItem> items) {
  const sequence::KethShape shape = model_.shape();
  std::vector<sequence::KethInput> rows(plan.rows.size());
  for (const internal::PlannedItem& entry : plan.entries) {
    const internal::DecideItem& item = items[entry.item];
    const std::size_t q = item.question_index;
    const sequence::Question& question = questions_[q].question;
    const bool keep_tail = states_[item.state_index].is_array();
    const std::span<const std::uint32_t> ids = item_ids(item.state_index);
    if (entry.prepass) {
      rows[*entry.prepass] = sequence::build_model_input(shape, ids, encoded_[q], std::nullopt, keep_tail);
    }
    for (const internal::PlannedGroup& group : entry.groups) {
      const std::size_t k = group.options.size();
      std::optional<sequence::EncodedQuestion> subset;
      if (question.kind == sequence::QuestionKind::Choice && k != question.option_count()) {
        subset = encoded_.subset(question, group.options);
      }
      const sequence::EncodedQuestion& presented = subset ? *subset : encoded_[q];
      for (std::size_t r : group.rows) {
        std::optional<std::vector<std::size_t>> order;
        if (plan.rows[r].reversed) order = internal::presented_order(k, true);
        rows[r] = sequence::build_model_input(shape, ids, presented,
                                              order ? std::optional<std::span<const std::size_t>>(*order)
                                                    : std::nullopt,
                                              keep_tail);
      }
    }
  }
  return rows;
}

std::vector<internal::RowResult> RoundRows::results(const internal::RoundPlan& plan,
                                                    std::span<const internal::DecideItem> items,
                                                    std::span<const sequence::KethInput> rows,
                                                    std::vector<runtime::KethOutput> outputs) const {
  std::vector<internal::RowResult> results(plan.rows.size());
  for (std::size_t r = 0; r < plan.rows.size(); ++r) {
    const internal::PlannedRow& planned = plan.rows[r];
    runtime::KethOutput& out = outputs[r];
    internal::RowResult& result = results[r];
    if (!planned.prepass) {
      const internal::PlannedItem& entry = plan.entries[planned.entry];
      const std::size_t k = entry.groups[planned.group].options.size();
      const sequence::QuestionKind kind = questions_[items[entry.item].question_index].question.kind;
      result.probabilities = runtime::softmax_with_temperature(out.logits, model_.temperature_for(kind, k));
    }
    result.act_probability = out.act_probability;
    result.pooled = std::move(out.pooled);
    result.tokens = rows[r].ids.size();
  }
  return results;
}

}  // namespace selvarin::decide
