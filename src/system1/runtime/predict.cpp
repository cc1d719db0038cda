// The `predict` method and the answer record.
//
// `predict` validates every question before the model runs, builds one row per question (the state
// keeps its tail when it is a conversation-like array), refuses a row that lost option markers to
// `max_len`, runs all rows in one forward call and answers each question from its softmax at the
// question's temperature. `build_answer` writes members in a fixed order and never fails: numbers
// that are not finite become null, and a choice whose probabilities are all NaN has a null
// "choice", so a broken model output cannot abort the process.
#include "system1/runtime/predict.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "system1/runtime/keth_model.h"
#include "system1/sequence/model_input.h"

namespace selvarin::runtime {
namespace {

json::Value number(double x, bool round) {
  if (!std::isfinite(x)) return json::Value(nullptr);
  const double v = round ? round4(x) : x;
  if (!std::isfinite(v)) return json::Value(nullptr);
  return json::Value(v);
}

}  // namespace

double round4(double x) { return std::round(x * 10000.0) / 10000.0; }

double answer_confidence(std::span<const double> p) {
  const std::size_t n = p.size();
  if (n < 2) return 1.0;
  double s = 0.0;
  for (double pi : p) {
    const double q = std::isnan(pi) ? 1e-12 : std::min(1.0, std::max(1e-12, pi));
    s += pi * std::log(q);
  }
  const double c = s / std::log(static_cast<double>(n)) + 1.0;
  if (std::isnan(c)) return 0.0;
  return std::min(1.0, std::max(0.0, c));
}

json::Value build_answer(double act_probability, const sequence::Question& question,
                         std::span<const double> probabilities, bool round) {
  const std::size_t n = probabilities.size();
  double confidence = answer_confidence(probabilities);
  json::Object action;
  action.push_unique("act_probability", number(act_probability, round));

  json::Object answer;
  answer.reserve(6);  // the most members a kind writes: type, score, legend, probabilities, confidence, action
  switch (question.kind) {
    case sequence::QuestionKind::Noul: {
      const double p_true = n < 2 ? 0.5 : probabilities[1];
      confidence = std::max(p_true, 1.0 - p_true);
      answer.push_unique("type", "noul");
      answer.push_unique("noul", number(p_true, round));
      break;
    }
    case sequence::QuestionKind::Score: {
      double score = 0.0;
      for (std::size_t i = 0; i < n; ++i) score += static_cast<double>(i) * probabilities[i];
      json::Object legend;
      if (const auto* s = std::get_if<sequence::QuestionCriteria::Score>(&question.criteria.value)) {
        legend.reserve(s->levels.size());
        for (std::size_t i = 0; i < s->levels.size(); ++i) legend.push_unique(std::to_string(i), s->levels[i]);
      }
      json::Object probs;
      probs.reserve(n);
      for (std::size_t i = 0; i < n; ++i) probs.push_unique(std::to_string(i), number(probabilities[i], round));
      answer.push_unique("type", "score");
      answer.push_unique("score", number(score, round));
      answer.push_unique("legend", json::Value(std::move(legend)));
      answer.push_unique("probabilities", json::Value(std::move(probs)));
      break;
    }
    case sequence::QuestionKind::Choice: {
      // The labels are read in place: the criteria hold them in option order.
      const auto* c = std::get_if<sequence::QuestionCriteria::Choice>(&question.criteria.value);
      const std::size_t labels = c == nullptr ? 0 : c->criteria.size();
      auto label = [&](std::size_t i) -> const std::string& { return c->criteria[i].label; };
      const std::size_t m = std::min(n, labels);
      // Largest probability, ties to the highest index; NaN entries never win.
      std::optional<std::size_t> best;
      for (std::size_t i = 0; i < m; ++i) {
        if (std::isnan(probabilities[i])) continue;
        if (!best || probabilities[i] >= probabilities[*best]) best = i;
      }
      json::Object probs;
      probs.reserve(m);
      for (std::size_t i = 0; i < m; ++i) probs.set(label(i), number(probabilities[i], round));
      answer.push_unique("type", "choice");
      answer.push_unique("choice", best ? json::Value(label(*best)) : json::Value(nullptr));
      answer.push_unique("probabilities", json::Value(std::move(probs)));
      break;
    }
  }
  answer.push_unique("confidence", number(confidence, round));
  answer.push_unique("action", json::Value(std::move(action)));
  return json::Value(std::move(answer));
}

Result<json::Value> KethModel::predict(const json::Value& state, const json::Value& questions) const {
  const json::Object* defs = questions.if_object();
  if (defs == nullptr) {
    return unexpected(CoreError::invalid_input("questions must be an object of id -> definition"));
  }
  std::vector<sequence::Question> parsed;
  parsed.reserve(defs->size());
  for (const auto& [id, definition] : *defs) {
    SELVARIN_TRY(sequence::Question q, sequence::Question::parse(id, definition));
    parsed.push_back(std::move(q));
  }

  json::Object reply;
  reply.reserve(3);
  reply.push_unique("model", "vond-keth-onnx");
  std::uint64_t input_tokens = 0;
  json::Object answers;
  answers.reserve(parsed.size());
  if (!parsed.empty()) {
    const bool keep_tail = state.is_array();
    // The state is the same item in every row: encoded once. Texts that recur across the questions
    // (the default noul options, shared labels) are encoded once too.
    const std::vector<std::uint32_t> item_ids = sequence::encode_item(*encoder_, state);
    std::size_t texts = 0;  // a header and the options of every question
    for (const sequence::Question& q : parsed) texts += 1 + q.option_count();
    sequence::EncodeMemo memo(*encoder_, texts);
    std::vector<sequence::KethInput> rows;
    rows.reserve(parsed.size());
    for (const sequence::Question& q : parsed) {
      rows.push_back(sequence::build_model_input(*encoder_, item_ids, sequence::encode_question(memo, q), max_len_,
                                                 head_max_len_, std::nullopt, keep_tail));
    }
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      const std::size_t need = parsed[i].option_count();
      if (rows[i].markers.size() < need) {
        return unexpected(sequence::question_error(
            parsed[i].id, "only " + std::to_string(rows[i].markers.size()) + " of " + std::to_string(need) +
                              " option markers fit in max_len=" + std::to_string(max_len_) +
                              " (head_max_len=" + std::to_string(head_max_len_) + ")"));
      }
    }
    std::vector<const sequence::KethInput*> refs;
    refs.reserve(rows.size());
    for (const auto& r : rows) {
      refs.push_back(&r);
      input_tokens += r.ids.size();
    }
    SELVARIN_TRY(std::vector<KethOutput> outputs, forward(refs));
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      const std::vector<float>& logits = outputs[i].logits;
      const double t = temperature_for(parsed[i].kind, logits.size());
      const std::vector<double> p = softmax_with_temperature(logits, t);
      json::Value answer = build_answer(outputs[i].act_probability, parsed[i], p, /*round=*/true);
      answers.set(std::move(parsed[i].id), std::move(answer));  // the id is not read again
    }
  }
  json::Object usage;
  usage.reserve(2);
  usage.push_unique("input_tokens", json::Value(static_cast<std::uint64_t>(input_tokens)));
  usage.push_unique("output_tokens", json::Value(std::uint64_t{0}));
  reply.push_unique("answers", json::Value(std::move(answers)));
  reply.push_unique("usage", json::Value(std::move(usage)));
  return json::Value(std::move(reply));
}

}  // namespace selvarin::runtime
