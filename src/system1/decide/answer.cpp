// The answer stage: answer records, decision metadata and the per-state replies.
//
// `build_answer` writes members in a fixed order and never fails: numbers that are not finite
// become null, and a choice whose probabilities are all NaN has a null "choice", so a broken model
// output cannot abort the process. The metadata rules compare with NaN as false throughout, so a
// NaN threshold or similarity never hands an answer off by itself.
#include "system1/decide/answer.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "json/writer.h"

namespace selvarin::decide {
namespace {

using internal::DecideItem;
using sequence::Question;
using sequence::QuestionKind;

// The least probability inside the logarithm of the confidence measure.
constexpr double kLeastLogProbability = 1e-12;

// A number as the answer record writes it: rounded when asked, null when not finite.
json::Value number(double x, bool round) {
  if (!std::isfinite(x)) return json::Value(nullptr);
  const double v = round ? round4(x) : x;
  if (!std::isfinite(v)) return json::Value(nullptr);
  return json::Value(v);
}

// A metadata real: as it is, null when not finite.
json::Value real_or_null(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(nullptr); }

// Whether a choice answer is out of scope: its largest probability below `oos_below_probability`,
// or its state's best similarity to the labels below `oos_min_similarity`. NaN compares false.
bool out_of_scope(const DecideItem& item, std::span<const double> probabilities, const DecideOptions& o) {
  double p_max = 0.0;
  for (double p : probabilities) {
    if (!std::isnan(p) && p > p_max) p_max = p;
  }
  return (o.oos_below_probability && p_max < *o.oos_below_probability) ||
         (o.oos_min_similarity && item.max_similarity && *item.max_similarity < *o.oos_min_similarity);
}

// "experience": what the memory said about the item.
json::Value experience_report(const DecideItem& item, double trust_weight) {
  const std::vector<double>& votes = *item.soft_votes;
  // The largest vote; among equal ones the last.
  std::size_t top = 0;
  for (std::size_t i = 1; i < votes.size(); ++i) {
    if (votes[i] >= votes[top]) top = i;
  }
  json::Object report;
  report.push_unique("neighbors", json::Value(item.neighbors));
  report.push_unique("memory_top", json::Value(static_cast<std::uint64_t>(top)));
  report.push_unique("memory_top_p", real_or_null(votes.empty() ? 0.0 : round4(votes[top])));
  report.push_unique("effective_weight", real_or_null(round4(trust_weight)));
  report.push_unique("override", item.override_applied);
  report.push_unique("memory_first", item.memory_first);
  return json::Value(std::move(report));
}

}  // namespace

double round4(double x) { return std::round(x * kRoundScale) / kRoundScale; }

double decision_confidence(std::span<const double> values) {
  const std::size_t n = values.size();
  if (n < 2) return 1.0;
  double s = 0.0;
  for (double p : values) {
    const double q = std::isnan(p) ? p : std::clamp(p, kLeastLogProbability, 1.0);
    s += p * std::log(q);
  }
  const double c = s / std::log(static_cast<double>(n)) + 1.0;
  if (std::isnan(c)) return c;
  return std::clamp(c, 0.0, 1.0);
}

json::Value build_answer(double act_probability, const Question& question, std::span<const double> probabilities,
                         bool round) {
  const std::size_t n = probabilities.size();
  // The record's own confidence reads a NaN as 0 (see the header).
  double confidence = decision_confidence(probabilities);
  if (std::isnan(confidence)) confidence = 0.0;
  json::Object action;
  action.push_unique("act_probability", number(act_probability, round));

  json::Object answer;
  answer.reserve(6);  // the most members a kind writes: type, score, legend, probabilities, confidence, action
  switch (question.kind) {
    case QuestionKind::Noul: {
      const double p_true = n < 2 ? 0.5 : probabilities[1];
      confidence = std::max(p_true, 1.0 - p_true);
      answer.push_unique("type", "noul");
      answer.push_unique("noul", number(p_true, round));
      break;
    }
    case QuestionKind::Score: {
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
    case QuestionKind::Choice: {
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

json::Value script_gated_answer(const Question& question, std::string_view script, bool round) {
  const std::size_t n = question.option_count();
  const std::vector<double> uniform = question.kind == QuestionKind::Noul
                                          ? std::vector<double>{0.5, 0.5}
                                          : std::vector<double>(n, 1.0 / static_cast<double>(n));
  json::Value answer = build_answer(0.0, question, uniform, round);
  json::Object& o = answer.as_object();
  for (const char* member : {"choice", "score", "noul"}) {
    if (json::Value* v = o.find(member)) *v = json::Value(nullptr);
  }
  if (json::Value* c = o.find("confidence")) *c = json::Value(0.0);
  json::Object meta;
  meta.push_unique("handoff", true);
  meta.push_unique("out_of_distribution", true);
  meta.push_unique("strategy", "script_gate");
  meta.push_unique("reason", std::string(script) + " script: this checkpoint reads English/Latin text only");
  o.push_unique("vond", json::Value(std::move(meta)));
  return answer;
}

json::Value decision_answer(const DecideItem& item, const Question& question, double trust_weight,
                            const DecideOptions& o) {
  const std::vector<double>& probabilities = *item.probabilities;
  json::Value answer = build_answer(item.act_probability, question, probabilities, o.round_probabilities);
  json::Object& fields = answer.as_object();

  if (item.tournament) {
    // The confidence of a tournament covers its final candidates only.
    std::vector<double> values;
    values.reserve(item.candidates.size());
    for (std::size_t c : item.candidates) values.push_back(probabilities[c]);
    double c = decision_confidence(values);
    if (o.round_probabilities) c = round4(c);
    fields.set("confidence", real_or_null(c));
  }
  double confidence = 0.0;
  if (const json::Value* c = fields.find("confidence"); c != nullptr && c->is_number()) confidence = c->as_f64();

  json::Object meta;
  meta.push_unique("strategy", item.tournament ? "tournament" : "direct");
  const bool permuted = (item.tournament && o.permute_shortlisted_final && o.permute_below_confidence == 0.0) ||
                        (o.permute && (item.permuted || o.permute_below_confidence == 0.0));
  meta.push_unique("permuted", permuted);
  meta.push_unique("rounds", json::Value(item.rounds));
  meta.push_unique("handoff", o.min_confidence > 0.0 && confidence < o.min_confidence);
  meta.push_unique("out_of_distribution", false);
  meta.push_unique("cached", false);

  if (question.kind == QuestionKind::Choice && (o.oos_min_similarity || o.oos_below_probability)) {
    const bool oos = out_of_scope(item, probabilities, o);
    meta.push_unique("out_of_scope", oos);
    meta.push_unique("max_similarity", item.max_similarity ? real_or_null(*item.max_similarity) : json::Value(nullptr));
    if (oos) meta.set("handoff", true);
  }
  if (item.soft_votes) meta.push_unique("experience", experience_report(item, trust_weight));
  if (item.tournament) {
    const std::vector<std::string> labels = question.choice_labels();
    json::Array shortlist;
    shortlist.reserve(item.candidates.size());
    for (std::size_t c : item.candidates) {
      if (c < labels.size()) shortlist.emplace_back(labels[c]);
    }
    meta.push_unique("shortlist", json::Value(std::move(shortlist)));
  }
  fields.push_unique("vond", json::Value(std::move(meta)));
  return answer;
}

std::string cached_text(json::Value& answer) {
  json::Value* cached = answer.as_object().find("vond")->as_object().find("cached");
  if (cached == nullptr) throw InvariantError("a decision answer without its cached flag");
  *cached = json::Value(true);
  std::string text = json::to_string(answer);
  *cached = json::Value(false);
  return text;
}

void write_decide_reply(const internal::StateReply& state, std::span<const KeyedQuestion> questions,
                        std::string& out) {
  out.append(R"({"model":"vond","answers":{)");
  bool first = true;
  for (std::size_t q = 0; q < questions.size(); ++q) {
    const std::optional<internal::FiledAnswer>& filed = state.answers[q];
    if (!filed) continue;
    if (!first) out.push_back(',');
    first = false;
    json::write_string(questions[q].question.id, out);
    out.push_back(':');
    if (filed->text) {
      out.append(*filed->text);
    } else {
      json::write(filed->value, out);
    }
  }
  out.append(R"(},"usage":{"input_tokens":)");
  json::write_u64(state.input_tokens, out);
  out.append(R"(,"output_tokens":0}})");
}

}  // namespace selvarin::decide
