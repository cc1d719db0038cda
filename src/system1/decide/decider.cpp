// The Decider record and its small operations: the embedder handle, the counters, `forget`, and
// what the stages of a decision call read and write through it (the table snapshot, the cache, the
// option vectors).
//
// Each table has its own lock and the operations here take one at a time, but for a memory key's
// embedder lock inside a table's lock and the trust tables, which are read and replaced inside
// `memories`: a decision sees a question's examples and their trust from one moment. The option
// vectors and the cache may still be seen a step apart from them during a `forget`; each is read on
// its own.
#include "system1/decide/decider.h"

#include <utility>

namespace selvarin::decide {

json::Value Stats::to_json() const {
  json::Object o;
  o.push_unique("decisions", json::Value(decisions));
  o.push_unique("cache_hits", json::Value(cache_hits));
  o.push_unique("rows_scored", json::Value(rows_scored));
  o.push_unique("forward_rounds", json::Value(forward_rounds));
  o.push_unique("script_gated", json::Value(script_gated));
  return json::Value(std::move(o));
}

json::Value Selection::to_json() const {
  json::Object o;
  o.push_unique("keth_accuracy", json::Value(keth_accuracy));
  o.push_unique("keth_cases", json::Value(keth_cases));
  o.push_unique("memory_loo_accuracy", json::Value(memory_loo_accuracy));
  o.push_unique("memory_k", json::Value(memory_k));
  o.push_unique("memory_temperature", json::Value(memory_temperature));
  return json::Value(std::move(o));
}

std::uint64_t QuestionTables::stored_examples() const {
  std::uint64_t stored = 0;
  for (const auto& m : question_memories) stored += m ? m->size() : 0;
  return stored;
}

Decider::Decider(runtime::KethModel model, DeciderObserver* observer)
    : model_(std::move(model)), observer_(observer) {}

ModelInfo Decider::model_info() const { return {model_.dir(), model_.encoder_name(), model_.english_only()}; }

void Decider::set_embedder(std::shared_ptr<embedder::Embedder> embedder) {
  // `previous` is released after the section, outside the lock.
  std::shared_ptr<embedder::Embedder> previous =
      embedder_lock_.with_exclusive([&] { return std::exchange(embedder_, std::move(embedder)); });
}

std::shared_ptr<embedder::Embedder> Decider::embedder() const {
  return embedder_lock_.with_shared([this] { return embedder_; });
}

std::string_view Decider::memory_space() const {
  return embedder_lock_.with_shared([this]() -> std::string_view { return embedder_ ? "text" : "pooled"; });
}

std::string Decider::memory_key(std::string_view definition_text) const {
  std::string key(memory_space());
  key.push_back('|');
  key.append(definition_text);
  return key;
}

std::uint64_t Decider::experience_cases() const {
  return memories_lock_.with_shared([this] {
    std::uint64_t total = 0;
    for (const auto& [key, memory] : memories_) total += memory ? memory->size() : 0;
    return total;
  });
}

Stats Decider::stats() const {
  return stats_lock_.with_exclusive([this] { return stats_; });
}

void Decider::add_stats(const Stats& delta) {
  stats_lock_.with_exclusive([&] {
    stats_.decisions += delta.decisions;
    stats_.cache_hits += delta.cache_hits;
    stats_.rows_scored += delta.rows_scored;
    stats_.forward_rounds += delta.forward_rounds;
    stats_.script_gated += delta.script_gated;
  });
}

void Decider::forget() {
  // Swapped out under each lock and released afterwards, so no destructor runs under a lock. The
  // learner lock keeps a learn from storing, after this, lists it extended from the memories before.
  std::map<std::string, std::shared_ptr<const ExperienceMemory>> memories;
  std::map<std::string, double> trust;
  std::map<std::string, double> override_trust;
  std::map<std::string, Selection> selections;
  learner_lock_.with_exclusive([&] {
    // The lists and the trust evaluated on them go together, in the order a learn puts them in,
    // so a decision reads either the memory before the forget or the empty one, never a mix.
    memories_lock_.with_exclusive([&] {
      tell(DeciderObserver::Point::ExperienceChanging);
      memories.swap(memories_);
      trust_lock_.with_exclusive([&] { trust.swap(trust_); });
      override_trust_lock_.with_exclusive([&] { override_trust.swap(override_trust_); });
    });
    selections_lock_.with_exclusive([&] { selections.swap(selections_); });
  });
}

// Reading changes nothing, so running out of memory while a key is formed leaves every table as it
// was.
QuestionTables Decider::question_tables(std::span<const KeyedQuestion> questions, const DecideOptions& options) const {
  const std::size_t nq = questions.size();
  QuestionTables t;
  t.question_memories.assign(nq, nullptr);
  t.trust_weights.assign(nq, 0.0);
  t.memory_first_plans.assign(nq, std::nullopt);
  t.override_trusts.assign(nq, 0.0);
  // A key is only formed where a table can hold an entry for it: forming it has no effect besides
  // the embedder read lock, so an empty table or an unused one is skipped.
  // A question's examples and the trust values evaluated on them are read in one section of
  // `memories`, which a learn holds exclusively while it puts all three in: the call answers from
  // the memory as it was before that learn or as it is after it, never from a mix of the two.
  const auto busy = [this] { tell(DeciderObserver::Point::ExperienceBusy); };
  memories_lock_.with_shared([&] {
    if (options.experience_k != 0) {
      for (std::size_t q = 0; q < nq && !memories_.empty(); ++q) {
        auto it = memories_.find(memory_key(questions[q].definition_text));
        if (it != memories_.end() && it->second && !it->second->empty()) t.question_memories[q] = it->second;
      }
    }
    if (options.experience_auto_trust) {
      trust_lock_.with_shared([&] {
        for (std::size_t q = 0; q < nq; ++q) {
          double learned = 0.0;
          if (!trust_.empty()) {
            auto it = trust_.find(memory_key(questions[q].definition_text));
            if (it != trust_.end()) learned = it->second;
          }
          t.trust_weights[q] = options.experience_weight * learned;
        }
      });
    }
    override_trust_lock_.with_shared([&] {
      for (std::size_t q = 0; q < nq && !override_trust_.empty(); ++q) {
        auto it = override_trust_.find(memory_key(questions[q].definition_text));
        if (it != override_trust_.end()) t.override_trusts[q] = it->second;
      }
    });
  }, busy);
  if (!options.experience_auto_trust) {
    for (std::size_t q = 0; q < nq; ++q) t.trust_weights[q] = options.experience_weight * 1.0;
  }
  tell(DeciderObserver::Point::ExperienceRead);
  selections_lock_.with_shared([&] {
    const double margin = options.experience_memory_first_margin;
    for (std::size_t q = 0; q < nq && !selections_.empty(); ++q) {
      auto it = selections_.find(memory_key(questions[q].definition_text));
      if (it == selections_.end()) continue;
      const Selection& s = it->second;
      // A negative margin turns memory-first off; a NaN margin or difference never plans it.
      if (margin >= 0.0 && s.memory_loo_accuracy - s.keth_accuracy >= margin) {
        t.memory_first_plans[q] = MemoryFirstPlan{s.memory_k, s.memory_temperature};
      }
    }
  });
  return t;
}

DecisionCache::Answer Decider::cached_answer(std::span<const std::string_view> key_pieces, std::size_t hash) {
  return cache_lock_.with_exclusive([&] { return cache_.lookup(key_pieces, hash); });
}

void Decider::store_answers(DecisionCache::Batch& batch) {
  if (batch.size() == 0) return;
  cache_lock_.with_exclusive([&] { cache_.insert(batch); });
}

std::shared_ptr<const OptionVectors> Decider::option_vectors(std::string_view key) const {
  return option_vectors_lock_.with_shared([&] { return option_vectors_.find(key); });
}

void Decider::publish_option_vectors(OptionVectorMap::Batch& made) {
  if (made.empty()) return;
  option_vectors_lock_.with_exclusive([&] { option_vectors_.publish(made); });
}

}  // namespace selvarin::decide
