// The stages of one decision call and the values they hand each other.
//
// `Decider::decide_batch_text` (decide.cpp) runs, in this order:
//   1. the questions read (`read_questions`) and the question tables taken
//      (`Decider::question_tables`): from here on the call works on values;
//   2. intake (intake.cpp): per state the script gate, then a cache lookup per question; the rest
//      become `DecideItem`s, in state-then-question order;
//   3. with an embedder, the embedder side (embedder_side.cpp): memory votes, out-of-scope
//      similarities, shortlists;
//   4. model rounds (rounds.h): `plan_round`, the rows built and run, `absorb_round`, until a round
//      plans no row; each finished item goes through `final_stage` (final_stage.cpp);
//   5. the answer stage (answer.h): answers with their metadata, cache stores, counters, replies.
// The Decider is reached only through its public members: its tables in step 1, its cache in steps
// 2 and 5, its option vectors in step 3, its counters in step 5. Step 4 needs only the model; its
// planning and absorbing need nothing but values.
//
// Thread safety: everything here belongs to one call and one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "json/value.h"
#include "system1/decide/decider.h"
#include "system1/decide/decision_cache.h"
#include "system1/decide/option_vector_map.h"
#include "system1/decide/options.h"
#include "system1/decide/questions.h"

namespace selvarin::embedder {
class Embedder;
}

namespace selvarin::decide::internal {

// One (state, question) pair that needs the model.
struct DecideItem {
  std::optional<double> max_similarity;
  std::vector<std::size_t> candidates;       // ascending option indices still in the running
  std::vector<std::size_t> union_shortlist;  // added to every group round's finalists
  std::optional<std::vector<double>> probabilities;          // final, one per option
  std::optional<std::vector<double>> pending_probabilities;  // waiting for the reversed re-run
  std::optional<std::vector<double>> soft_votes;
  std::uint64_t neighbors = 0;  // neighbors used by the soft vote
  std::optional<std::vector<std::uint64_t>> count_votes;
  std::optional<std::vector<double>> memory_first_votes;
  std::size_t state_index = 0;
  std::size_t question_index = 0;
  std::uint64_t rounds = 0;
  double act_probability = 0.0;
  bool tournament = false;
  bool permuted = false;
  bool override_applied = false;
  bool memory_first = false;
  // Set when a group round kept every candidate it started with: the next round scores them all in
  // one final group, so a tournament that cannot shrink still ends.
  bool single_final_group = false;
};

// A new item for state `s` and question `q`: every option a candidate, a tournament when the
// question is a choice with more options than `max_options_per_pass` (0: never).
DecideItem make_item(std::size_t s, std::size_t q, const sequence::Question& question, const DecideOptions& options);

// What every stage of one call reads: its states, questions, options and question tables.
struct CallFrame {
  std::span<const json::Value> states;
  std::span<const KeyedQuestion> questions;
  const DecideOptions& options;
  const QuestionTables& tables;
};

// Positions 0..m-1 by value, largest first; equal values keep ascending positions; NaN last.
std::vector<std::size_t> probability_order(std::span<const double> values);
// Option indices by similarity, largest first; equal similarities by ascending index; NaN last.
std::vector<std::size_t> similarity_order(std::span<const float> similarities);

// An item whose question has a memory, and the vector of its state that votes in it.
struct VoteSource {
  std::size_t item = 0;
  std::span<const float> vector;
};

// The memory votes of each voter's item: the soft vote with `experience_k` and
// `experience_temperature`, the count vote, and the memory-first vote when the question has a plan.
// The voters of one question meet its memory in kernel passes of many vectors at once; every item
// gets the votes its vector would get alone.
void take_votes(std::span<DecideItem> items, std::span<const VoteSource> voters, const CallFrame& frame);

// Inputs of the final stage beyond the item itself.
struct FinalInputs {
  std::size_t option_count = 0;
  double weight = 0.0;          // the question's effective experience weight
  double override_trust = 0.0;  // 0 when none is stored
};

// Spreads the last pass's probabilities `p` (one per candidate) over all options, lets the memory
// votes blend, replace (memory-first) or override them, and stores the result in the item.
void final_stage(DecideItem& item, std::span<const double> p, const FinalInputs& in, const DecideOptions& options);

// ---- keys of the decision cache ----

// What the cache keys of one call share: the option text ("{options JSON with cache true}|exp={N}",
// N the stored examples in use, then ";{serial}[,{k},{T}]" for each memory in use and the
// memory-first plan read with it) and the hashes of it and of every definition text. A key is
// "{state text}\x01{definition text}\x01{option text}".
struct CacheKeys {
  std::string option_text;
  std::size_t option_hash = 0;
  std::vector<std::size_t> definition_hashes;

  // The key of state text `state_text` and question `q`, written into `out` (a reused buffer).
  void key(std::string& out, std::string_view state_text, std::span<const KeyedQuestion> questions,
           std::size_t q) const;
  // The same key as the pieces it is made of, viewing into the texts given.
  std::array<std::string_view, 5> key_pieces(std::string_view state_text, std::span<const KeyedQuestion> questions,
                                             std::size_t q) const;
  // Its hash, from the hash of the state text (`text_hash`).
  std::size_t hash(std::size_t state_hash, std::size_t q) const;
};

CacheKeys cache_keys(const DecideOptions& options, const QuestionTables& tables,
                     std::span<const KeyedQuestion> questions);
// The hash of a key part, under the per-process key, so no caller can choose colliding keys.
std::size_t text_hash(std::string_view text);

// ---- answers filed per state ----

// An answer filed for one (state, question): a tree, or the text a cache hit handed back.
struct FiledAnswer {
  json::Value value;
  DecisionCache::Answer text;  // set for a cache hit

  static FiledAnswer tree(json::Value value) {
    FiledAnswer a;
    a.value = std::move(value);
    return a;
  }
  static FiledAnswer cached(DecisionCache::Answer text) {
    FiledAnswer a;
    a.text = std::move(text);
    return a;
  }
};

// One state's part of the reply: its answers by question position and its input token count.
struct StateReply {
  std::vector<std::optional<FiledAnswer>> answers;
  std::uint64_t input_tokens = 0;
};

// ---- intake (intake.cpp) ----

// What the intake leaves for the later stages.
struct Intake {
  std::vector<std::string> state_texts;  // `value_to_text` of each state
  std::vector<StateReply> replies;       // gated and cached answers filed, by state
  std::vector<DecideItem> items;         // the pairs that need the model
  Stats counters;                        // decisions, cache_hits and script_gated so far
};

// Per state, in order: the script gate (for an English-only model with `script_gate` on), then for
// each question a cache lookup (with `cache` on); a pair neither gated nor cached becomes an item.
// Locks: the Decider's `cache`, once per lookup.
Intake take_in(Decider& decider, const CallFrame& frame, const CacheKeys& keys);

// ---- embedder side (embedder_side.cpp) ----

// Option and label vectors a call embedded, by key; published only when the call succeeds.
using NewOptionVectors = std::map<std::string, std::shared_ptr<const OptionVectors>>;

// With an embedder: the states the items need embedded once, then per item its memory votes, its
// out-of-scope similarity and its shortlist. A failure of the embedder fails the call.
// Locks: the Decider's `option_vectors` (shared), per key that this call has not embedded itself.
Status embedder_phase(std::span<DecideItem> items, const CallFrame& frame, const Decider& decider,
                      const std::shared_ptr<embedder::Embedder>& embedder, NewOptionVectors& made);

// ---- the call as a whole (decide.cpp) ----

// One decision call, in two halves: `run` does everything that can fail and builds the answers,
// after which the replies are written (`reply_text`); `commit` then stores the answers in the
// cache, publishes the new option vectors and adds the counters. Until `commit`
// the call has changed nothing in the Decider but the use order of the cache entries it hit.
// `commit` can fail only by running out of memory for the cache's room, before its first change.
class DecideCall {
 public:
  DecideCall(Decider& decider, std::span<const json::Value> states, const DecideOptions& options)
      : decider_(decider), states_(states), options_(options) {}

  Status run(const json::Value& questions);
  // The replies as compact JSON text (cached answers spliced in as stored), with
  // `trailing_member` written last in every reply when not empty.
  std::string reply_text(bool as_array, std::string_view trailing_member = {}) const;
  void commit();

 private:
  CallFrame frame() const { return {states_, questions_, options_, tables_}; }
  Status run_rounds();
  void answer_items(const CacheKeys& keys);

  Decider& decider_;
  std::span<const json::Value> states_;
  const DecideOptions& options_;
  std::vector<KeyedQuestion> questions_;
  QuestionTables tables_;
  Intake intake_;
  std::shared_ptr<embedder::Embedder> embedder_;
  NewOptionVectors made_;             // embedded by this call
  DecisionCache::Batch answers_;      // to store when the call commits
  OptionVectorMap::Batch vectors_;    // to publish when the call commits
};

}  // namespace selvarin::decide::internal
