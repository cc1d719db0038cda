// Calibration: how the keth model alone and the experience memory compare on labelled states.
//
// Up to `count` labelled states (spread evenly over the given ones) are decided with the model
// only (no memory votes, no cache). Per question, the model's accuracy on its labelled states and
// the memory's best leave-one-out grid cell form a Selection, stored under the question's key of
// the current space; decide answers from the memory alone when it beats the model by the margin.
// The grid selection runs with no lock held; each lock is taken alone, only to copy or to store.
// The decisions' counters and the selections are stored together at the end, once the reply is
// complete, so a calibration that fails changes nothing of its own (the learn the engine runs
// before it, in a `learn` call with calibration, keeps what it stored).
#include <algorithm>
#include <utility>

#include "json/reader.h"
#include "system1/decide/decider.h"
#include "system1/decide/learn.h"
#include "system1/decide/options.h"
#include "system1/decide/pipeline_internal.h"
#include "system1/decide/prepared_entries.h"
#include "system1/decide/questions.h"

namespace selvarin::decide {

namespace {

// A noul answer from this probability of true up predicts true.
constexpr double kNoulTrueFrom = 0.5;

}  // namespace

std::optional<std::uint64_t> predicted_option(const sequence::Question& question, const json::Value& answer) {
  switch (question.kind) {
    case sequence::QuestionKind::Choice: {
      const json::Value* choice = answer.get("choice");
      const std::string* text = choice != nullptr ? choice->if_string() : nullptr;
      if (text == nullptr) return std::nullopt;
      const std::vector<std::string> labels = question.choice_labels();
      for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == *text) return i;
      }
      return std::nullopt;
    }
    case sequence::QuestionKind::Score: {
      const json::Value* probabilities = answer.get("probabilities");
      if (probabilities == nullptr || !probabilities->is_object()) return std::nullopt;
      std::optional<std::uint64_t> best;
      double best_value = 0.0;
      for (std::size_t i = 0; i < question.option_count(); ++i) {
        const json::Value* p = probabilities->get(std::to_string(i));
        if (p == nullptr || !p->is_number()) continue;
        const double v = p->as_f64();
        if (!best || v > best_value) {
          best = i;
          best_value = v;
        }
      }
      return best;
    }
    case sequence::QuestionKind::Noul: {
      const json::Value* noul = answer.get("noul");
      if (noul == nullptr || !noul->is_number()) return std::nullopt;
      return noul->as_f64() >= kNoulTrueFrom ? 1u : 0u;
    }
  }
  return std::nullopt;
}

std::vector<json::Value> select_states(std::span<const json::Value> states, std::span<const std::size_t> subset) {
  std::vector<json::Value> out;
  out.reserve(subset.size());
  for (std::size_t i : subset) out.push_back(states[i]);
  return out;
}

Result<json::Value> Decider::calibrate(std::span<const json::Value> states, const json::Value& questions,
                                       std::span<const json::Value> labels, std::uint64_t count,
                                       const BeforeCommit& before_commit) {
  SELVARIN_TRY(std::vector<KeyedQuestion> parsed, read_questions(questions));

  const std::uint64_t usable = std::min<std::uint64_t>(labels.size(), states.size());
  std::vector<std::size_t> subset;
  if (count < usable) {
    subset.reserve(count);
    for (std::uint64_t p = 0; p < count; ++p) subset.push_back(static_cast<std::size_t>(p * usable / count));
  } else {
    subset.reserve(usable);
    for (std::uint64_t p = 0; p < usable; ++p) subset.push_back(static_cast<std::size_t>(p));
  }

  DecideOptions options;
  options.experience_k = 0;
  options.cache = false;
  const std::vector<json::Value> chosen = select_states(states, subset);
  // The decisions count only when the whole calibration succeeds: the call commits with the
  // selections, at the end.
  internal::DecideCall decisions(*this, chosen, options);
  SELVARIN_TRY_VOID(decisions.run(questions));
  // The replies are read as every caller reads them: from their one writer's text.
  json::Result<json::Value> written = json::parse(decisions.reply_text(/*as_array=*/true));
  if (!written) throw InvariantError("calibrate: decision replies are no JSON: " + written.error().display());
  const json::Array* replies = written->if_array();
  if (replies == nullptr || replies->size() != subset.size()) {
    throw InvariantError("calibrate: one decision reply per state expected");
  }

  json::Object reply;
  internal::PreparedEntries<std::map<std::string, Selection>> selections;
  for (const KeyedQuestion& kq : parsed) {
    const sequence::Question& question = kq.question;
    std::uint64_t correct = 0;
    std::uint64_t cases = 0;
    for (std::size_t p = 0; p < subset.size(); ++p) {
      const json::Object* given = labels[subset[p]].if_object();
      const json::Value* label_value = given != nullptr ? given->find(question.id) : nullptr;
      if (label_value == nullptr) continue;
      SELVARIN_TRY(std::uint64_t label, read_labels(question, *label_value));
      const json::Value* answers = (*replies)[p].get("answers");
      const json::Value* answer = answers != nullptr ? answers->get(question.id) : nullptr;
      if (answer == nullptr) continue;
      const std::optional<std::uint64_t> predicted = predicted_option(question, *answer);
      ++cases;
      if (predicted && *predicted == label) ++correct;
    }

    std::string key = memory_key(kq.definition_text);
    const std::shared_ptr<const ExperienceMemory> memory = memories_lock_.with_shared([&] {
      const auto found = memories_.find(key);
      return found != memories_.end() ? found->second : nullptr;
    });
    if (!memory || memory->empty() || cases == 0) continue;
    const GridChoice grid = memory->select_k_temperature(question.option_count());
    Selection selection{static_cast<double>(correct) / static_cast<double>(cases), cases, grid.accuracy, grid.k,
                        grid.temperature};
    reply.set(question.id, selection.to_json());
    selections.add(std::move(key), selection);
  }
  json::Value done(std::move(reply));
  if (before_commit) before_commit(done);

  decisions.commit();  // can run out of memory only before it changes anything
  selections_lock_.with_exclusive([&] { selections.store_into(selections_); });
  return done;
}

}  // namespace selvarin::decide
