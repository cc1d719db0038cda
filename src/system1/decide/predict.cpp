// `predict`: the model's own answers to a set of questions about one state.
//
// Every question is validated before the model runs; each gets one row presenting all its options
// (the state keeps its tail when it is a conversation-like array); a row that lost option markers to
// `max_len` is refused; all rows run in one forward call, and each question is answered from the
// softmax of its logits at its temperature, rounded. No cache, gate, tournament, permutation or
// experience takes part, and nothing of the Decider is read but its model.
#include <string>
#include <utility>
#include <vector>

#include "system1/decide/answer.h"
#include "system1/decide/decider.h"
#include "system1/decide/rows.h"

namespace selvarin::decide {

Result<json::Value> Decider::predict(const json::Value& state, const json::Value& questions) const {
  SELVARIN_TRY(std::vector<KeyedQuestion> parsed, read_questions(questions, DefinitionTexts::Skipped));

  json::Object reply;
  reply.reserve(3);
  reply.push_unique("model", "vond-keth-onnx");
  std::uint64_t input_tokens = 0;
  json::Object answers;
  answers.reserve(parsed.size());
  if (!parsed.empty()) {
    // The state is the same item in every row: encoded once.
    std::vector<RowPair> pairs;
    pairs.reserve(parsed.size());
    for (std::size_t q = 0; q < parsed.size(); ++q) pairs.push_back({0, q});
    const EncodedQuestions encoded(model_.encoder(), parsed);
    const std::vector<sequence::KethInput> rows =
        whole_question_rows(model_.shape(), encoded, std::span<const json::Value>(&state, 1), pairs);
    for (std::size_t q = 0; q < parsed.size(); ++q) {
      const std::size_t need = parsed[q].question.option_count();
      if (rows[q].markers.size() < need) {
        return unexpected(sequence::question_error(
            parsed[q].question.id, "only " + std::to_string(rows[q].markers.size()) + " of " + std::to_string(need) +
                                       " option markers fit in max_len=" + std::to_string(model_.max_len()) +
                                       " (head_max_len=" + std::to_string(model_.head_max_len()) + ")"));
      }
    }
    for (const sequence::KethInput& row : rows) input_tokens += row.ids.size();
    SELVARIN_TRY(std::vector<runtime::KethOutput> outputs, forward_rows(model_, rows));
    for (std::size_t q = 0; q < parsed.size(); ++q) {
      const sequence::Question& question = parsed[q].question;
      const std::vector<float>& logits = outputs[q].logits;
      const std::vector<double> p =
          runtime::softmax_with_temperature(logits, model_.temperature_for(question.kind, logits.size()));
      answers.set(question.id, build_answer(outputs[q].act_probability, question, p, /*round=*/true));
    }
  }
  json::Object usage;
  usage.reserve(2);
  usage.push_unique("input_tokens", json::Value(input_tokens));
  usage.push_unique("output_tokens", json::Value(std::uint64_t{0}));
  reply.push_unique("answers", json::Value(std::move(answers)));
  reply.push_unique("usage", json::Value(std::move(usage)));
  return json::Value(std::move(reply));
}

}  // namespace selvarin::decide
