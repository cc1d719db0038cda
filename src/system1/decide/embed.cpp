// `embed`: the model's pooled vector of each state for each question, from a row built exactly as
// for a decision. Only the model runs: no embedder, memory, cache or counter takes part.
#include <utility>
#include <vector>

#include "system1/decide/decider.h"
#include "system1/decide/rows.h"

namespace selvarin::decide {

Result<std::vector<std::vector<std::vector<float>>>> Decider::embed(std::span<const json::Value> states,
                                                                    const json::Value& questions) const {
  SELVARIN_TRY(std::vector<KeyedQuestion> parsed, read_questions(questions, DefinitionTexts::Skipped));
  // Row s × (number of questions) + q belongs to state s and question q.
  std::vector<RowPair> pairs;
  pairs.reserve(states.size() * parsed.size());
  for (std::size_t s = 0; s < states.size(); ++s) {
    for (std::size_t q = 0; q < parsed.size(); ++q) pairs.push_back({s, q});
  }
  const EncodedQuestions encoded(model_.encoder(), parsed);
  const std::vector<sequence::KethInput> rows = whole_question_rows(model_.shape(), encoded, states, pairs);
  SELVARIN_TRY(std::vector<runtime::KethOutput> outputs, forward_rows(model_, rows));

  std::vector<std::vector<std::vector<float>>> result;
  result.reserve(states.size());
  std::size_t next = 0;
  for (std::size_t s = 0; s < states.size(); ++s) {
    std::vector<std::vector<float>> per_state;
    per_state.reserve(parsed.size());
    for (std::size_t q = 0; q < parsed.size(); ++q, ++next) {
      if (next >= outputs.size() || !outputs[next].pooled) {
        return unexpected(CoreError::model("this model export has no `pooled` output; re-run research/export_onnx.py"));
      }
      per_state.push_back(std::move(*outputs[next].pooled));
    }
    result.push_back(std::move(per_state));
  }
  return result;
}

}  // namespace selvarin::decide
