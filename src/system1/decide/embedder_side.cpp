// The embedder side of a decision call: with a sentence embedder, the states that the items need are
// embedded once, in one call, and each item gets its memory votes, the out-of-scope similarity of a
// choice question and the shortlist of a tournament.
//
// Label and option vectors are embedded once per definition and embedder for the life of the
// Decider: a call reads what is stored, embeds what is missing or was made by another embedder, and
// hands its new vectors back to be published only when the whole call succeeds.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "system1/decide/dense_dot.h"
#include "system1/decide/pipeline_internal.h"
#include "system1/embedder/embedder.h"
#include "system1/sequence/json_text.h"

namespace selvarin::decide::internal {
namespace {

// Every later index into the vectors relies on one vector per text.
Status check_vector_count(std::size_t vectors, std::size_t texts) {
  if (vectors == texts) return {};
  return unexpected(CoreError::model("the embedder gave " + std::to_string(vectors) + " vectors for " +
                                     std::to_string(texts) + " texts"));
}

bool same_owner(const std::weak_ptr<const embedder::Embedder>& owner, const std::shared_ptr<embedder::Embedder>& e) {
  return !owner.owner_before(e) && !e.owner_before(owner);
}

// The key of a question's label vectors (its option-text vectors are keyed by the definition text).
std::string labels_key(const std::string& definition_text) { return "labels\x01" + definition_text; }

class EmbedderSide {
 public:
  EmbedderSide(const CallFrame& frame, const Decider& decider, const std::shared_ptr<embedder::Embedder>& embedder,
               NewOptionVectors& made)
      : frame_(frame), decider_(decider), embedder_(embedder), made_(made) {}

  Status run(std::span<DecideItem> items);

 private:
  bool needs_embedder(const DecideItem& item) const;
  Result<std::shared_ptr<const OptionVectors>> vectors(const std::string& key, const std::vector<std::string>& texts);
  Status out_of_scope_similarity(DecideItem& item, std::span<const float> v);
  Status shortlist(DecideItem& item, std::span<const float> v);

  const CallFrame& frame_;
  const Decider& decider_;
  const std::shared_ptr<embedder::Embedder>& embedder_;
  NewOptionVectors& made_;
};

bool EmbedderSide::needs_embedder(const DecideItem& item) const {
  const DecideOptions& o = frame_.options;
  return frame_.tables.question_memories[item.question_index] || (item.tournament && o.embed_shortlist > 0) ||
         (frame_.questions[item.question_index].question.kind == sequence::QuestionKind::Choice &&
          o.oos_min_similarity);
}

Result<std::shared_ptr<const OptionVectors>> EmbedderSide::vectors(const std::string& key,
                                                                    const std::vector<std::string>& texts) {
  if (auto it = made_.find(key); it != made_.end()) return it->second;
  std::shared_ptr<const OptionVectors> stored = decider_.option_vectors(key);
  if (stored && same_owner(stored->owner, embedder_)) return stored;
  SELVARIN_TRY(std::vector<std::vector<float>> embedded, embedder_->embed(texts));
  SELVARIN_TRY_VOID(check_vector_count(embedded.size(), texts.size()));
  auto fresh = std::make_shared<OptionVectors>();
  fresh->owner = embedder_;
  fresh->vectors = std::move(embedded);
  made_[key] = fresh;
  return std::shared_ptr<const OptionVectors>(std::move(fresh));
}

Status EmbedderSide::out_of_scope_similarity(DecideItem& item, std::span<const float> v) {
  const KeyedQuestion& kq = frame_.questions[item.question_index];
  SELVARIN_TRY(std::shared_ptr<const OptionVectors> labels,
               vectors(labels_key(kq.definition_text), kq.question.choice_labels()));
  // The largest similarity; a NaN never wins over a number.
  std::optional<double> best;
  for (double sim : similarities_wide(v, labels->vectors)) {
    if (!best || (std::isnan(*best) && !std::isnan(sim)) || sim > *best) best = sim;
  }
  item.max_similarity = best;
  return {};
}

Status EmbedderSide::shortlist(DecideItem& item, std::span<const float> v) {
  const KeyedQuestion& kq = frame_.questions[item.question_index];
  SELVARIN_TRY(std::shared_ptr<const OptionVectors> options, vectors(kq.definition_text, kq.question.option_texts()));
  const std::vector<std::size_t> order = similarity_order(similarities(v, options->vectors));
  const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(order.size(), frame_.options.embed_shortlist));
  std::vector<std::size_t> kept(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep));
  std::sort(kept.begin(), kept.end());
  if (frame_.options.embed_shortlist_union) {
    item.union_shortlist = std::move(kept);
  } else {
    item.candidates = std::move(kept);
  }
  return {};
}

Status EmbedderSide::run(std::span<DecideItem> items) {
  std::vector<std::size_t> needing;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (needs_embedder(items[i])) needing.push_back(i);
  }
  if (needing.empty()) return {};

  std::vector<std::size_t> states;
  for (std::size_t i : needing) states.push_back(items[i].state_index);
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  std::vector<std::string> texts;
  texts.reserve(states.size());
  for (std::size_t s : states) texts.push_back(sequence::state_to_text(frame_.states[s]));
  SELVARIN_TRY(std::vector<std::vector<float>> state_vectors, embedder_->embed(texts));
  SELVARIN_TRY_VOID(check_vector_count(state_vectors.size(), texts.size()));

  const DecideOptions& o = frame_.options;
  for (std::size_t i : needing) {
    DecideItem& item = items[i];
    const std::size_t q = item.question_index;
    const sequence::Question& question = frame_.questions[q].question;
    const auto at = static_cast<std::size_t>(std::lower_bound(states.begin(), states.end(), item.state_index) -
                                             states.begin());
    const std::vector<float>& v = state_vectors[at];
    if (const auto& memory = frame_.tables.question_memories[q]) {
      take_votes(item, *memory, question.option_count(), frame_.tables.memory_first_plans[q], o, v);
    }
    if (o.oos_min_similarity && question.kind == sequence::QuestionKind::Choice) {
      SELVARIN_TRY_VOID(out_of_scope_similarity(item, v));
    }
    if (item.tournament && o.embed_shortlist > 0) SELVARIN_TRY_VOID(shortlist(item, v));
  }
  return {};
}

}  // namespace

void take_votes(DecideItem& item, const ExperienceMemory& memory, std::size_t option_count,
                const std::optional<MemoryFirstPlan>& plan, const DecideOptions& options, std::span<const float> v) {
  std::optional<SoftVoteSettings> first;
  if (plan) first = SoftVoteSettings{plan->k, plan->temperature};
  QueryVotes votes = memory.votes(v, option_count, options.experience_k, options.experience_temperature, first);
  item.soft_votes = std::move(votes.soft.votes);
  item.neighbors = votes.soft.neighbors;
  item.count_votes = std::move(votes.counts);
  if (votes.second) item.memory_first_votes = std::move(*votes.second);
}

Status embedder_phase(std::span<DecideItem> items, const CallFrame& frame, const Decider& decider,
                      const std::shared_ptr<embedder::Embedder>& embedder, NewOptionVectors& made) {
  return EmbedderSide(frame, decider, embedder, made).run(items);
}

}  // namespace selvarin::decide::internal
