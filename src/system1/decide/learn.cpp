// Learning: labelled states become experience entries in the current vector space.
//
// Everything that can fail or take long (reading the labels, embedding the states or running the
// model) happens before the learner lock is taken. Learns then take their turn under the learner
// lock: each reads the lists stored now, makes aside, with no table locked, every touched question's
// new list (the old one followed by the new entries, sharing the old one's stored blocks), its
// override trust and auto-trust, and the reply; then it moves them in under the tables' write locks,
// the new list in place of the old handle (readers holding the old handle keep the old list). So a
// decision waits only for that move, never for the evaluations, and answers meanwhile from the memory
// as it was; and no learn builds on a list another learn is about to replace. A call that fails,
// running out of memory included, stores nothing (a calibration the engine runs after it is a call
// of its own: its failure leaves what this one stored).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/quote.h"
#include "json/writer.h"
#include "system1/decide/answer.h"
#include "system1/decide/decider.h"
#include "system1/decide/learn.h"
#include "system1/decide/prepared_entries.h"
#include "system1/decide/rows.h"
#include "system1/embedder/embedder.h"
#include "system1/sequence/json_text.h"

namespace selvarin::decide {

namespace {

// The label is quoted as compact JSON, at most a bounded prefix of it: a string label by a prefix
// of the string in quotes.
CoreError bad_label(const sequence::Question& question, const json::Value& label) {
  std::string text = "bad label ";
  if (const std::string* s = label.if_string()) {
    const std::string_view part = quoted_part(*s);
    json::write_string(part, text);
    if (part.size() < s->size()) text.append(kCutMark);
  } else {
    text.append(shortened(json::to_string(label)));
  }
  return sequence::question_error(question.id, text);
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// A labelled (state, question) pair, listed state by state and question by question.
struct LabelledPair {
  std::size_t question;
  std::uint64_t option;
  std::size_t state;
};

}  // namespace

Result<std::uint64_t> read_labels(const sequence::Question& question, const json::Value& label) {
  switch (question.kind) {
    case sequence::QuestionKind::Choice: {
      // Labels built from non-string criteria carry their rendered text, so a non-string label is
      // compared in that same form (a criterion 1e-05 is matched by the label 1e-05).
      const std::string text = sequence::value_to_text(label);
      const std::vector<std::string> labels = question.choice_labels();
      const auto found = std::find(labels.begin(), labels.end(), text);
      if (found == labels.end()) return unexpected(bad_label(question, label));
      return static_cast<std::uint64_t>(found - labels.begin());
    }
    case sequence::QuestionKind::Score:
      if (label.is_u64() && label.as_u64() < question.option_count()) return label.as_u64();
      return unexpected(bad_label(question, label));
    case sequence::QuestionKind::Noul:
      if (const bool* b = label.if_bool()) return std::uint64_t{*b ? 1u : 0u};
      if (label.is_u64() && label.as_u64() <= 1) return label.as_u64();
      if (const std::string* s = label.if_string()) {
        if (equals_ignoring_ascii_case(*s, "true")) return std::uint64_t{1};
        if (equals_ignoring_ascii_case(*s, "false")) return std::uint64_t{0};
      }
      return unexpected(bad_label(question, label));
  }
  return unexpected(bad_label(question, label));
}

Result<std::vector<std::vector<float>>> collect_pooled(std::vector<runtime::KethOutput> outputs) {
  std::vector<std::vector<float>> vectors;
  vectors.reserve(outputs.size());
  for (runtime::KethOutput& output : outputs) {
    if (!output.pooled) {
      return unexpected(CoreError::model(
          "this model export has no `pooled` output; re-run research/export_onnx.py or load an embedder"));
    }
    vectors.push_back(std::move(*output.pooled));
  }
  return vectors;
}

namespace {

// Every labelled (state, question) pair, state by state and question by question; the first label
// that does not fit its question fails the call.
Result<std::vector<LabelledPair>> labelled_pairs(std::span<const json::Value> labels,
                                                 std::span<const KeyedQuestion> questions) {
  std::vector<LabelledPair> pairs;
  for (std::size_t s = 0; s < labels.size(); ++s) {
    const json::Object* given = labels[s].if_object();
    if (given == nullptr) continue;
    for (std::size_t q = 0; q < questions.size(); ++q) {
      const json::Value* label = given->find(questions[q].question.id);
      if (label == nullptr) continue;
      SELVARIN_TRY(std::uint64_t option, read_labels(questions[q].question, *label));
      pairs.push_back({q, option, s});
    }
  }
  return pairs;
}

// The vector of every pair in the call's space: the embedder's of the state's text (a state
// labelled for several questions is embedded once), or the model's pooled output of the pair's row.
Result<std::vector<std::vector<float>>> pair_vectors(const runtime::KethModel& model, embedder::Embedder* embedder,
                                                     std::span<const json::Value> states,
                                                     std::span<const KeyedQuestion> questions,
                                                     std::span<const LabelledPair> pairs) {
  std::vector<std::vector<float>> vectors;
  if (pairs.empty()) return vectors;
  if (embedder != nullptr) {
    std::vector<std::string> texts;
    std::vector<std::size_t> text_of_state(states.size(), SIZE_MAX);
    std::vector<std::size_t> text_of_pair;
    text_of_pair.reserve(pairs.size());
    for (const LabelledPair& p : pairs) {
      if (text_of_state[p.state] == SIZE_MAX) {
        text_of_state[p.state] = texts.size();
        texts.push_back(sequence::state_to_text(states[p.state]));
      }
      text_of_pair.push_back(text_of_state[p.state]);
    }
    SELVARIN_TRY(std::vector<std::vector<float>> embedded, embedder->embed(texts));
    if (embedded.size() != texts.size()) throw InvariantError("learn: one vector per text expected");
    vectors.reserve(pairs.size());
    for (std::size_t i : text_of_pair) vectors.push_back(embedded[i]);
    return vectors;
  }
  std::vector<RowPair> rows_of;
  rows_of.reserve(pairs.size());
  for (const LabelledPair& p : pairs) rows_of.push_back({p.state, p.question});
  const EncodedQuestions encoded(model.encoder(), questions);
  const std::vector<sequence::KethInput> rows = whole_question_rows(model.shape(), encoded, states, rows_of);
  SELVARIN_TRY(std::vector<runtime::KethOutput> outputs, forward_rows(model, rows));
  SELVARIN_TRY(vectors, collect_pooled(std::move(outputs)));
  if (vectors.size() != pairs.size()) throw InvariantError("learn: one model output per row expected");
  return vectors;
}

}  // namespace

Result<json::Value> Decider::learn(std::span<const json::Value> states, const json::Value& questions,
                                   std::span<const json::Value> labels, const BeforeCommit& before_commit) {
  if (states.size() != labels.size()) {
    return unexpected(CoreError::invalid_input("states and labels differ in length"));
  }
  SELVARIN_TRY(std::vector<KeyedQuestion> parsed, read_questions(questions));
  SELVARIN_TRY(std::vector<LabelledPair> pairs, labelled_pairs(labels, parsed));

  // One embedder handle decides the space and computes the vectors, so a concurrent load_embedder
  // cannot put vectors of one space under keys of the other.
  const std::shared_ptr<embedder::Embedder> embedder = this->embedder();
  const std::string_view space = embedder ? "text" : "pooled";
  SELVARIN_TRY(std::vector<std::vector<float>> vectors, pair_vectors(model_, embedder.get(), states, parsed, pairs));

  // Groups in pair order per question; questions in definition order.
  std::vector<std::vector<MemoryEntry>> groups(parsed.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    groups[pairs[i].question].push_back({normalized(vectors[i]), pairs[i].option});
  }
  std::vector<std::string> keys(parsed.size());
  for (std::size_t q = 0; q < parsed.size(); ++q) {
    if (!groups[q].empty()) keys[q] = std::string(space) + "|" + parsed[q].definition_text;
  }

  // Under the learner lock, what the call installs is made aside, together with the reply; only then
  // is it moved in, by steps that cannot fail. What the call replaces is released with these, after
  // the locks.
  internal::PreparedEntries<std::map<std::string, std::shared_ptr<const ExperienceMemory>>> new_lists;
  internal::PreparedEntries<std::map<std::string, double>> new_trust;
  internal::PreparedEntries<std::map<std::string, double>> new_override_trust;
  return learner_lock_.with_exclusive([&]() -> json::Value {
    // The lists stored now; no other learn or forget changes them before this one installs.
    std::map<std::string_view, std::shared_ptr<const ExperienceMemory>> made;
    memories_lock_.with_shared([&] {
      for (const std::string& key : keys) {
        if (key.empty()) continue;
        if (const auto current = memories_.find(key); current != memories_.end()) made[key] = current->second;
      }
    });
    json::Object stored;
    json::Object trust_reply;
    for (std::size_t q = 0; q < parsed.size(); ++q) {
      if (groups[q].empty()) continue;
      const std::string& key = keys[q];
      const std::size_t n = parsed[q].question.option_count();
      // Two questions of one definition extend one list, in turn.
      std::shared_ptr<const ExperienceMemory>& base = made[key];
      auto list = base ? std::make_shared<const ExperienceMemory>(*base, std::move(groups[q]))
                       : std::make_shared<const ExperienceMemory>(std::move(groups[q]));
      const auto [trust, override_trust] = list->trusts(n, kOverrideTrustNeighbors);
      stored.set(parsed[q].question.id, json::Value(static_cast<std::uint64_t>(list->size())));
      trust_reply.set(parsed[q].question.id, json::Value(round4(trust)));
      new_override_trust.add(key, override_trust);
      new_trust.add(key, trust);
      base = list;
      new_lists.add(key, std::move(list));
    }
    json::Object reply;
    reply.push_unique("stored", json::Value(std::move(stored)));
    reply.push_unique("trust", json::Value(std::move(trust_reply)));
    json::Value done(std::move(reply));
    if (before_commit) before_commit(done);

    // Exclusively: a decision reads a question's list and its trust values in one shared section of
    // `memories`, so it sees all three as they were or all three as they are now.
    memories_lock_.with_exclusive([&] {
      tell(DeciderObserver::Point::ExperienceChanging);
      override_trust_lock_.with_exclusive([&] { new_override_trust.store_into(override_trust_); });
      trust_lock_.with_exclusive([&] { new_trust.store_into(trust_); });
      new_lists.store_into(memories_);
    });
    return done;
  });
}

}  // namespace selvarin::decide
