// The Decider record and its small operations.
//
// Each table has its own lock and the operations here take one at a time, so `forget` may be seen
// half done by a concurrent decision (some tables cleared, others not yet); decisions tolerate that
// because each table is read on its own.
#include "system1/decide/decider.h"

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

Decider::Decider(runtime::KethModel model) : model_(std::move(model)) {}

void Decider::set_embedder(std::shared_ptr<embedder::Embedder> embedder) {
  std::shared_ptr<embedder::Embedder> previous;
  {
    auto guard = embedder_lock_.exclusive();
    previous = std::exchange(embedder_, std::move(embedder));
  }
  // `previous` is released here, outside the lock.
}

std::shared_ptr<embedder::Embedder> Decider::embedder() const {
  auto guard = embedder_lock_.shared();
  return embedder_;
}

std::string_view Decider::memory_space() const {
  auto guard = embedder_lock_.shared();
  return embedder_ ? "text" : "pooled";
}

std::string Decider::memory_key(std::string_view definition_text) const {
  std::string key(memory_space());
  key.push_back('|');
  key.append(definition_text);
  return key;
}

std::uint64_t Decider::experience_cases() const {
  auto guard = memories_lock_.shared();
  std::uint64_t total = 0;
  for (const auto& [key, memory] : memories_) total += memory ? memory->size() : 0;
  return total;
}

Stats Decider::stats() const {
  auto guard = stats_lock_.exclusive();
  return stats_;
}

void Decider::add_stats(const Stats& delta) {
  auto guard = stats_lock_.exclusive();
  stats_.decisions += delta.decisions;
  stats_.cache_hits += delta.cache_hits;
  stats_.rows_scored += delta.rows_scored;
  stats_.forward_rounds += delta.forward_rounds;
  stats_.script_gated += delta.script_gated;
}

void Decider::forget() {
  // Swapped out under each lock and released afterwards, so no destructor runs under a lock.
  std::map<std::string, std::shared_ptr<const ExperienceMemory>> memories;
  {
    auto guard = memories_lock_.exclusive();
    memories.swap(memories_);
  }
  std::map<std::string, double> trust;
  {
    auto guard = trust_lock_.exclusive();
    trust.swap(trust_);
  }
  std::map<std::string, double> override_trust;
  {
    auto guard = override_trust_lock_.exclusive();
    override_trust.swap(override_trust_);
  }
  std::map<std::string, Selection> selections;
  {
    auto guard = selections_lock_.exclusive();
    selections.swap(selections_);
  }
}

}  // namespace selvarin::decide
