// Decider: the decision engine around a loaded keth model.
//
// It owns the `KethModel` and everything the decision methods accumulate across calls: the
// counters (`Stats`), the experience memories per `memory_key` with their trust values and
// calibration selections, the cached option vectors, and a handle to the sentence embedder. The
// engine holds it behind a shared handle; every call works on its own copy of that handle, so a
// `load_keth` that installs a new Decider never disturbs calls still running on the old one.
//
// Locks: a mutex each over the decision cache and the counters; a reader-writer lock each over
// `memories`, `trust`, `override_trust`, `selections`, the embedder handle and the option vectors.
// The operations here hold at most one at a time, except that a memory key is formed (embedder read
// lock) inside a table's read lock. No lock is held while the model or the embedder runs. A lock whose holder unwound abnormally is marked broken; any later use
// of it throws `InvariantError` (the engine's internal-failure path), never a CoreError.
//
// Thread safety: every public member may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/poisonable_lock.h"
#include "json/value.h"
#include "system1/decide/decision_cache.h"
#include "system1/decide/experience.h"
#include "system1/decide/options.h"
#include "system1/runtime/keth_model.h"

namespace selvarin::embedder {
class Embedder;
}

namespace selvarin::decide {

// The five decision counters, in reply order.
struct Stats {
  std::uint64_t decisions = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t rows_scored = 0;
  std::uint64_t forward_rounds = 0;
  std::uint64_t script_gated = 0;

  // {"decisions", "cache_hits", "rows_scored", "forward_rounds", "script_gated"} as integers.
  json::Value to_json() const;
  friend bool operator==(const Stats&, const Stats&) = default;
};

// The calibration result of one question in one memory space.
struct Selection {
  double keth_accuracy = 0.0;
  std::uint64_t keth_cases = 0;
  double memory_loo_accuracy = 0.0;
  std::uint64_t memory_k = 0;
  double memory_temperature = 0.0;

  // The five members in field order; reals written as stored, counts as integers.
  json::Value to_json() const;
};

// The decider's locks: once a holder unwinds by an exception, every later acquisition throws
// InvariantError "decider lock poisoned: <name>".
template <class Mutex>
class CheckedLock : public PoisonableLock<Mutex> {
 public:
  explicit CheckedLock(const char* name) : PoisonableLock<Mutex>(std::string("decider lock poisoned: ") + name) {}
};

// Embedder vectors of a question's option or label texts, one per text, tied to the embedder that
// made them: vectors of another embedder (even of another dimension) are never compared with them.
struct OptionVectors {
  std::weak_ptr<const embedder::Embedder> owner;
  std::vector<std::vector<float>> vectors;
};

class Decider {
 public:
  // `Decider::new`: takes over the model; counters at 0, every table empty, no embedder.
  explicit Decider(runtime::KethModel model);

  Decider(const Decider&) = delete;
  Decider& operator=(const Decider&) = delete;

  const runtime::KethModel& model() const { return model_; }

  // Replaces the embedder handle (absent detaches nothing: it is simply held as absent); memories,
  // trust, selections, cache and option vectors stay as they are.
  void set_embedder(std::shared_ptr<embedder::Embedder> embedder);
  std::shared_ptr<embedder::Embedder> embedder() const;

  // "text" while an embedder is held, else "pooled": the space part of every memory key.
  std::string_view memory_space() const;
  // "{space}|{definition_text}".
  std::string memory_key(std::string_view definition_text) const;

  // Total stored examples over every memory of both spaces.
  std::uint64_t experience_cases() const;
  Stats stats() const;
  // Adds one call's counters at once.
  void add_stats(const Stats& delta);

  // `learn` (learn.cpp): stores the labelled states as experience of their questions in the current
  // space and refreshes those questions' trust and override trust; {"stored", "trust"}.
  Result<json::Value> learn(std::span<const json::Value> states, const json::Value& questions,
                            std::span<const json::Value> labels);
  // `calibrate` (calibrate.cpp): decides up to `count` labelled states with the model alone and
  // stores a Selection per question whose memory can be compared; the calibration reply.
  Result<json::Value> calibrate(std::span<const json::Value> states, const json::Value& questions,
                                std::span<const json::Value> labels, std::uint64_t count);

  // Empties memories, trust, override trust and selections, one lock after another; the counters,
  // the embedder and the option vectors stay.
  void forget();

  // Answers every question of `questions` (an object of id -> definition) about every state: one
  // reply object {"model", "answers", "usage"} per state, in state order. A failed call stores no
  // answer, adds no counter and keeps no option vector; cache hits it made stay refreshed.
  Result<std::vector<json::Value>> decide_batch(std::span<const json::Value> states, const json::Value& questions,
                                                const DecideOptions& options);
  // `decide_batch` over the one state; its single reply.
  Result<json::Value> decide(const json::Value& state, const json::Value& questions,
                             const DecideOptions& options);
  // The same replies written as compact JSON text: the array of replies, or the one reply. Answers
  // served from the cache are spliced in as the text they were stored as.
  Result<std::string> decide_batch_text(std::span<const json::Value> states, const json::Value& questions,
                                        const DecideOptions& options);
  Result<std::string> decide_text(const json::Value& state, const json::Value& questions,
                                  const DecideOptions& options);
  // The model's pooled vector of every (state, question) row, per state in state order and per
  // question in definition order. Uses only the model; changes nothing.
  Result<std::vector<std::vector<std::vector<float>>>> embed(std::span<const json::Value> states,
                                                             const json::Value& questions) const;

  // Entries currently in the decision cache (under the cache mutex).
  std::size_t cached_answers() const;

 private:
  friend class DecideCall;

  runtime::KethModel model_;

  CheckedLock<std::mutex> cache_lock_{"cache"};
  DecisionCache cache_;  // guarded by cache_lock_

  CheckedLock<std::mutex> stats_lock_{"stats"};
  Stats stats_;  // guarded by stats_lock_

  CheckedLock<std::shared_mutex> memories_lock_{"memories"};
  std::map<std::string, std::shared_ptr<const ExperienceMemory>> memories_;  // guarded by memories_lock_

  CheckedLock<std::shared_mutex> trust_lock_{"trust"};
  std::map<std::string, double> trust_;  // guarded by trust_lock_

  CheckedLock<std::shared_mutex> override_trust_lock_{"override_trust"};
  std::map<std::string, double> override_trust_;  // guarded by override_trust_lock_

  CheckedLock<std::shared_mutex> selections_lock_{"selections"};
  std::map<std::string, Selection> selections_;  // guarded by selections_lock_

  CheckedLock<std::shared_mutex> embedder_lock_{"embedder"};
  std::shared_ptr<embedder::Embedder> embedder_;  // guarded by embedder_lock_

  CheckedLock<std::shared_mutex> option_vectors_lock_{"option_vectors"};
  // guarded by option_vectors_lock_
  std::map<std::string, std::shared_ptr<const OptionVectors>> option_vectors_;
};

}  // namespace selvarin::decide
