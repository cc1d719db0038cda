// Decider: the decision engine around a loaded keth model.
//
// It owns the `KethModel` and everything the decision methods accumulate across calls: the decision
// cache, the counters (`Stats`), the experience memories per `memory_key` with their trust values
// and calibration selections, the cached option vectors, and a handle to the sentence embedder. The
// engine holds it behind a shared handle; every call works on its own copy of that handle, so a
// `load_keth` that installs a new Decider never disturbs calls still running on the old one.
//
// Locks. A mutex each over the decision cache (`cache`) and the counters (`stats`); a reader-writer
// lock each over the tables `memories`, `trust`, `override_trust`, `selections`, over the `embedder`
// handle and over the `option_vectors`; and the `learner` mutex, which guards no table but lets one
// writer of `memories`, `trust` and `override_trust` (a `learn` or a `forget`) run at a time, from
// reading the tables to storing into them. Each member below names the locks it takes. Four
// nestings exist, and only these:
//   - a table's lock, then `embedder` (shared) inside it: forming a memory key asks for the space;
//   - `memories` (exclusive), then `override_trust` and `trust` (exclusive), one after the other,
//     inside it: `learn` publishing a question's new memory, `forget` emptying them all;
//   - `memories` (shared), then `trust` (shared), released, then `override_trust` (shared),
//     released, all inside it: a decision reading a question's examples with the trust evaluated
//     on them, so that it never pairs one learn's examples with another's trust;
//   - `learner`, then any of `memories`, `trust`, `override_trust`, `selections` inside it, one at a
//     time or as above: `learn` and `forget`.
// So the order is: `learner` before a table, a table before `embedder`, and `memories` before
// `override_trust` and `trust`; those two are never held together. `cache`, `stats` and
// `option_vectors` are never held with another lock of the Decider's.
//
// Against the process's other locks (the table in engine/engine.h): every lock here comes after the
// engine's store lock, inside which the engine's `load_embedder` calls `set_embedder`; no other
// Decider lock is taken with an engine lock held. Inside a lock of the Decider's nothing but leaves
// is taken (the JSON writer's shelf, the pool's loops, whose chunks take no lock), except that
// `learn` calls `before_commit` holding `learner` alone: the engine's reply sink, which takes the
// interpreter lock. No lock is held while the model or the embedder runs, nor while a handle to
// either is let go of. `learn` runs the leave-one-out evaluations of the memories it publishes
// (pure arithmetic over the new lists) holding `learner` alone, so decisions never wait for them,
// only other learns and forgets do.
//
// Every lock is held as a critical section whose guarded state stays valid when an allocation in
// it fails: a section reads, or allocates what it needs before it changes anything, and then
// changes the state by steps that cannot fail (moving prepared nodes in, swapping handles). So
// running out of memory fails the one call and leaves every lock usable. A section left by any
// other exception marks its lock broken; any later use of it throws `InvariantError` (the engine's
// internal-failure path), never a CoreError.
//
// A call of a member here that fails changes nothing: each decision method builds its whole reply
// first and only then stores, publishes and counts, by steps that cannot fail (the decision cache's
// room is reserved before its first change). The one thing a failed decision leaves behind is the
// use order of the cache entries it hit. A `learn` with calibration is two calls, `learn` and then
// `calibrate`: when the calibration fails, what the learning stored stays stored, by intent (the
// examples are good whatever the comparison with the model gives).
//
// Thread safety: every public member may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "system1/decide/option_vector_map.h"
#include "system1/decide/options.h"
#include "system1/decide/questions.h"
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

// The neighbor count and temperature with which a question answers from its memory alone.
struct MemoryFirstPlan {
  std::uint64_t k = 0;
  double temperature = 0.0;
};

// What one decision call reads of the Decider's tables, by question position: a snapshot taken once,
// so the rest of the call works on values whatever `learn` or `forget` do meanwhile.
struct QuestionTables {
  std::vector<std::shared_ptr<const ExperienceMemory>> question_memories;  // null: no memory in use
  std::vector<double> trust_weights;     // the effective experience weight
  std::vector<std::optional<MemoryFirstPlan>> memory_first_plans;
  std::vector<double> override_trusts;   // 0 when none is stored

  // The entries of the memories in use, a memory two questions share counted twice.
  std::uint64_t stored_examples() const;
};

// The decider's locks: once a holder unwinds by an exception, every later acquisition throws
// InvariantError "decider lock poisoned: <name>".
template <class Mutex>
class CheckedLock : public PoisonableLock<Mutex> {
 public:
  explicit CheckedLock(const char* name) : PoisonableLock<Mutex>(std::string("decider lock poisoned: ") + name) {}
};

// Called with a method's complete reply before the method changes anything in the Decider, so the
// caller can write its reply text first: running out of memory there fails the call unchanged.
using BeforeCommit = std::function<void(const json::Value& reply)>;
// The same for a method that writes its reply text itself: called with that text.
using BeforeCommitText = std::function<void(std::string_view reply)>;

// What a Decider tells the observer given at its construction as its calls pass the points where a
// question's examples and trust change hands, so that a caller can see how decisions, learns and
// forgets meet (or hold a call at a point while another runs). Each call comes on the thread of the
// Decider call that passes the point, from several threads at once, with the locks its point names
// held: an observer must not call the Decider back on that thread while they are, and what it
// throws there is a broken invariant of the section it interrupts.
class DeciderObserver {
 public:
  enum class Point {
    // A decision is about to read its questions' examples and trust (`question_tables`) and finds a
    // learn or a forget putting theirs in: it waits for them. Nothing is held.
    ExperienceBusy,
    // A decision has read its questions' examples and trust, and holds no lock.
    ExperienceRead,
    // A learn or a forget holds `learner` and `memories` (exclusive), before it changes the
    // examples and trust.
    ExperienceChanging,
  };

  virtual void passed(Point point) = 0;

 protected:
  ~DeciderObserver() = default;
};

// What the engine's `stats` reports of the model; views into the model, valid while the Decider is.
struct ModelInfo {
  std::string_view dir;
  std::string_view encoder;
  bool english_only = false;
};

class Decider {
 public:
  // `Decider::new`: takes over the model; counters at 0, every table empty, no embedder.
  // `observer`, when given, hears of the points the calls pass and outlives the Decider.
  explicit Decider(runtime::KethModel model, DeciderObserver* observer = nullptr);

  Decider(const Decider&) = delete;
  Decider& operator=(const Decider&) = delete;

  // The model, for the decision side's own stages. The engine asks `model_info` instead.
  const runtime::KethModel& model() const { return model_; }
  ModelInfo model_info() const;

  // Replaces the embedder handle (absent detaches nothing: it is simply held as absent); memories,
  // trust, selections, cache and option vectors stay as they are. The previous handle is released
  // after the lock. Locks: `embedder` (exclusive).
  void set_embedder(std::shared_ptr<embedder::Embedder> embedder);
  // Locks: `embedder` (shared).
  std::shared_ptr<embedder::Embedder> embedder() const;

  // "text" while an embedder is held, else "pooled": the space part of every memory key.
  // Locks: `embedder` (shared).
  std::string_view memory_space() const;
  // "{space}|{definition_text}". Locks: `embedder` (shared).
  std::string memory_key(std::string_view definition_text) const;

  // Total stored examples over every memory of both spaces. Locks: `memories` (shared).
  std::uint64_t experience_cases() const;
  // Locks: `stats`.
  Stats stats() const;
  // Adds one call's counters at once. Locks: `stats`.
  void add_stats(const Stats& delta);

  // ---- the decision methods ----

  // Answers every question of `questions` (an object of id -> definition) about every state: one
  // reply object {"model", "answers", "usage"} per state, written as compact JSON text, the array of
  // replies in state order. Answers served from the cache are spliced in as the text they were
  // stored as. A failed call stores no answer, adds no counter and keeps no option vector; cache
  // hits it made stay refreshed.
  // Locks: those of `question_tables`, then per (state, question) `cache` for the lookup, then
  // `embedder` (shared) once, `option_vectors` (shared), and once the replies are written `cache` for
  // all stores, `option_vectors` (exclusive) to publish and `stats`; one at a time (decide.cpp).
  // `before_commit`, when given, sees the text before anything is stored or counted.
  Result<std::string> decide_batch_text(std::span<const json::Value> states, const json::Value& questions,
                                        const DecideOptions& options, const BeforeCommitText& before_commit = {});
  // The one reply of `state`, with `trailing_member` (a "name":value text), when not empty, written
  // as the reply's last member.
  Result<std::string> decide_text(const json::Value& state, const json::Value& questions,
                                  const DecideOptions& options, std::string_view trailing_member = {},
                                  const BeforeCommitText& before_commit = {});

  // `predict`: the model's own answers to `questions` about `state`, without the cache, the script
  // gate, tournaments, permutation or experience: {"model": "vond-keth-onnx", "answers", "usage"}
  // (predict.cpp). Changes nothing. Locks: none of the Decider's (the session mutex, per batch).
  Result<json::Value> predict(const json::Value& state, const json::Value& questions) const;

  // The model's pooled vector of every (state, question) row, per state in state order and per
  // question in definition order (embed.cpp). Uses only the model; changes nothing.
  // Locks: none of the Decider's (the session mutex, per batch).
  Result<std::vector<std::vector<std::vector<float>>>> embed(std::span<const json::Value> states,
                                                             const json::Value& questions) const;

  // `learn` (learn.cpp): stores the labelled states as experience of their questions in the current
  // space and refreshes those questions' trust and override trust; {"stored", "trust"}.
  // `before_commit`, when given, sees the reply before anything is stored. Learns are applied one
  // after another: each extends the lists the previous one stored.
  // Locks: `embedder` (shared) once, before the model or the embedder runs; then `learner` to the
  // end, inside it `memories` (shared) once to read the lists, the trust evaluations and
  // `before_commit` with only `learner` held, and at last `memories` (exclusive) and inside it, once
  // the observer has heard `ExperienceChanging`, `override_trust` (exclusive) and then `trust`
  // (exclusive), each released before the next.
  Result<json::Value> learn(std::span<const json::Value> states, const json::Value& questions,
                            std::span<const json::Value> labels, const BeforeCommit& before_commit = {});
  // `calibrate` (calibrate.cpp): decides up to `count` labelled states with the model alone and
  // stores a Selection per question whose memory can be compared; the calibration reply.
  // `before_commit`, when given, sees the reply before the decisions are counted and anything is
  // stored.
  // Locks: those of `decide_batch_text`, then per question `embedder` (shared) and `memories` (shared,
  // to copy a handle), one at a time; the grid selection runs with no lock held; at the end
  // `selections` (exclusive) once, to store.
  Result<json::Value> calibrate(std::span<const json::Value> states, const json::Value& questions,
                                std::span<const json::Value> labels, std::uint64_t count,
                                const BeforeCommit& before_commit = {});

  // Empties memories, trust, override trust and selections: the first three together, as a learn
  // fills them, and the selections after them, so a concurrent decision may see the memories
  // emptied and the selections not yet; the counters, the cache, the embedder and the option
  // vectors stay. Locks: `learner`, and inside it `memories` (exclusive), inside which, once the
  // observer has heard `ExperienceChanging`, `trust` and then `override_trust` (exclusive), each
  // released before the next; then `selections` (exclusive).
  void forget();

  // ---- what the stages of a decision call read and write (decide.cpp and its stages) ----

  // The per-question tables of one call: under `memories` (shared), the lists (only when
  // `experience_k` is not 0), then `trust` (only with `experience_auto_trust`) and `override_trust`,
  // each under its shared lock in turn; then `selections` (shared) alone. Inside each, every key is
  // formed under `embedder` (shared). Tells the observer `ExperienceBusy` when a learn or a forget
  // holds `memories` as the call comes to it, and `ExperienceRead` once the lists and trust are read.
  QuestionTables question_tables(std::span<const KeyedQuestion> questions, const DecideOptions& options) const;

  // The answer text cached under the key that `key_pieces` make one after another (`hash`: the
  // caller's hash of it), or null. Refreshes the entry's use. Locks: `cache`.
  DecisionCache::Answer cached_answer(std::span<const std::string_view> key_pieces, std::size_t hash);
  // Stores the answers of `batch` (all of them, or on std::bad_alloc none). Locks: `cache`.
  void store_answers(DecisionCache::Batch& batch);

  // The option or label vectors stored under `key`, or null. Locks: `option_vectors` (shared).
  std::shared_ptr<const OptionVectors> option_vectors(std::string_view key) const;
  // Stores the vectors a successful call embedded, replacing what another call stored meanwhile;
  // cannot run out of memory. Locks: `option_vectors` (exclusive).
  void publish_option_vectors(OptionVectorMap::Batch& made);

 private:
  runtime::KethModel model_;

  CheckedLock<std::mutex> cache_lock_{"cache"};
  DecisionCache cache_;  // guarded by cache_lock_

  CheckedLock<std::mutex> stats_lock_{"stats"};
  Stats stats_;  // guarded by stats_lock_

  CheckedLock<std::mutex> learner_lock_{"learner"};  // one learn or forget at a time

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
  OptionVectorMap option_vectors_;  // guarded by option_vectors_lock_

  DeciderObserver* observer_;  // null: nobody listens

  void tell(DeciderObserver::Point point) const {
    if (observer_ != nullptr) observer_->passed(point);
  }
};

}  // namespace selvarin::decide
