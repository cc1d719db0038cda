// Model rows of the decision side: built from questions encoded once, run through one helper.
#include "system1/decide/rows.h"

#include <utility>

namespace selvarin::decide {
namespace {

// A hint for the memo: a header and the option texts of every question.
std::size_t text_count(std::span<const KeyedQuestion> questions) {
  // Sums one header plus one text per option, e.g. questions with 3 and 4 options give (1 + 3) +
  // (1 + 4) = 9, used only as the memo's size hint.
  std::size_t texts = 0;
  for (const KeyedQuestion& kq : questions) texts += 1 + kq.question.option_count();
  return texts;
}

}  // namespace

EncodedQuestions::EncodedQuestions(const sequence::TextEncoder& encoder, std::span<const KeyedQuestion> questions)
    : memo_(encoder, text_count(questions)) {
  encoded_.reserve(questions.size());
  // Every question is encoded through the one memo_, which is built in the initializer list before
  // this body runs.
  for (const KeyedQuestion& kq : questions) encoded_.push_back(sequence::encode_question(memo_, kq.question));
}

sequence::EncodedQuestion EncodedQuestions::subset(std::size_t q, std::span<const std::size_t> options) const {
  // The encoded question q cut down to `options`, in the order given.
  return sequence::pick_options(encoded_[q], options);
}

std::vector<sequence::KethInput> whole_question_rows(const sequence::KethShape& shape,
                                                     const EncodedQuestions& questions,
                                                     std::span<const json::Value> states,
                                                     std::span<const RowPair> pairs) {
  std::vector<sequence::KethInput> rows;
  rows.reserve(pairs.size());
  // The item ids are re-encoded only when the state changes from one pair to the next, so pairs
  // grouped by state encode each state once; `predict` passes state 0 in every pair, so it is
  // encoded once.
  std::optional<std::size_t> item_state;
  std::vector<std::uint32_t> item_ids;
  std::vector<std::optional<sequence::RowHead>> heads(questions.size());
  for (const RowPair& p : pairs) {
    if (p.state != item_state) {
      item_ids = sequence::encode_item(shape.encoder, states[p.state]);
      item_state = p.state;
    }
    std::optional<sequence::RowHead>& head = heads[p.question];
    if (!head) {
      const sequence::EncodedQuestion& q = questions[p.question];
      // Each question's head is laid out once, in identity order, and reused by every pair that
      // names it.
      head = sequence::lay_out_head(shape, q, sequence::identity_order(q.options.size()));
    }
    // A state that is an array keeps its tail when the row is built.
    rows.push_back(sequence::build_model_input(shape, item_ids, *head, states[p.state].is_array()));
  }
  return rows;
}

Result<std::vector<runtime::KethOutput>> forward_rows(const runtime::KethModel& model,
                                                      std::span<const sequence::KethInput> rows) {
  std::vector<const sequence::KethInput*> refs;
  refs.reserve(rows.size());
  // The model takes pointers, so `rows` must stay alive for the whole forward call.
  for (const sequence::KethInput& row : rows) refs.push_back(&row);
  return model.forward(refs);
}

RoundRows::RoundRows(const runtime::KethModel& model, std::span<const json::Value> states,
                     std::span<const KeyedQuestion> questions)
    : model_(model), shape_(model.shape()), states_(states), questions_(questions),
      encoded_(model.encoder(), questions), item_ids_(states.size()), whole_heads_(questions.size()) {}

std::span<const std::uint32_t> RoundRows::item_ids(std::size_t state) {
  // item_ids_ is never resized after construction, so the returned span into a cached vector stays
  // valid across later calls.
  if (!item_ids_[state]) item_ids_[state] = sequence::encode_item(model_.encoder(), states_[state]);
  return *item_ids_[state];
}

const sequence::OptionOrder& RoundRows::order(std::size_t k, bool reversed) {
  // Orders are shared by key (k, reversed): {3, true} gives 2, 1, 0 and is built once per call.
  sequence::OptionOrder& slot = orders_[{k, reversed}];
  if (!slot) slot = sequence::shared_order(internal::presented_order(k, reversed));
  return slot;
}

const sequence::RowHead& RoundRows::whole_head(std::size_t q, bool reversed) {
  // Two slots per question: index 0 for the forward head, 1 for the reversed one.
  std::optional<sequence::RowHead>& slot = whole_heads_[q][reversed ? 1 : 0];
  if (!slot) slot = sequence::lay_out_head(shape_, encoded_[q], order(encoded_[q].options.size(), reversed));
  return *slot;
}

std::vector<sequence::KethInput> RoundRows::build(const internal::RoundPlan& plan,
                                                  std::span<const internal::DecideItem> items) {
  // Sized to the plan so each row lands at its planned row number, the order of the model's batch.
  std::vector<sequence::KethInput> rows(plan.rows.size());
  for (const internal::PlannedItem& entry : plan.entries) {
    const internal::DecideItem& item = items[entry.item];
    const std::size_t q = item.question_index;
    const sequence::Question& question = questions_[q].question;
    const bool keep_tail = states_[item.state_index].is_array();
    const std::span<const std::uint32_t> ids = item_ids(item.state_index);
    // A pre-pass row always presents the whole question in forward order.
    if (entry.prepass) rows[*entry.prepass] = sequence::build_model_input(shape_, ids, whole_head(q, false), keep_tail);
    for (const internal::PlannedGroup& group : entry.groups) {
      const std::size_t k = group.options.size();
      // A group of some of a choice question's options presents them by index; any other group
      // presents the whole question, whose heads are laid out once per call.
      if (question.kind != sequence::QuestionKind::Choice || k == question.option_count()) {
        for (std::size_t r : group.rows) {
          rows[r] = sequence::build_model_input(shape_, ids, whole_head(q, plan.rows[r].reversed), keep_tail);
        }
        continue;
      }
      // A partial choice group gets its own subset, and its head is laid out per row rather than
      // cached, since group contents change between rounds.
      const sequence::EncodedQuestion subset = encoded_.subset(q, group.options);
      for (std::size_t r : group.rows) {
        const sequence::RowHead head = sequence::lay_out_head(shape_, subset, order(k, plan.rows[r].reversed));
        rows[r] = sequence::build_model_input(shape_, ids, head, keep_tail);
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
    // A pre-pass row keeps empty probabilities; other rows use a temperature chosen by question
    // kind and the group's option count k.
    if (!planned.prepass) {
      const internal::PlannedItem& entry = plan.entries[planned.entry];
      const std::size_t k = entry.groups[planned.group].options.size();
      const sequence::QuestionKind kind = questions_[items[entry.item].question_index].question.kind;
      result.probabilities = runtime::softmax_with_temperature(out.logits, model_.temperature_for(kind, k));
    }
    result.act_probability = out.act_probability;
    // Pooled output is moved out of `outputs`, which this method takes by value.
    result.pooled = std::move(out.pooled);
    result.tokens = rows[r].ids.size();
  }
  return results;
}

}  // namespace selvarin::decide
