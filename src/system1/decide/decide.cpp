// `Decider::decide_batch`: the decision call, stage by stage (pipeline_internal.h names them).
//
// The call reads the Decider twice, through its public members: the question tables once at the
// start, and the cache and option vectors while it takes its pairs in and embeds. Everything in
// between runs on values. Nothing the call changes in the Decider before its answer stage survives
// a failure except the use order of the cache entries it hit. Decider locks are taken one at a time
// and never while the model or the embedder runs.
#include <string>
#include <utility>

#include "system1/decide/answer.h"
#include "system1/decide/decider.h"
#include "system1/decide/pipeline_internal.h"
#include "system1/decide/rounds.h"
#include "system1/decide/rows.h"

namespace selvarin::decide {

using internal::DecideItem;

// The state of one decide_batch call.
class DecideCall {
 public:
  DecideCall(Decider& decider, std::span<const json::Value> states, const DecideOptions& options)
      : decider_(decider), states_(states), options_(options) {}

  // Runs the call; on success the answers are filed, stored and counted.
  Status run(const json::Value& questions) {
    SELVARIN_TRY(questions_, read_questions(questions));
    tables_ = decider_.question_tables(questions_, options_);
    const internal::CacheKeys keys = internal::cache_keys(options_, tables_, questions_);
    intake_ = internal::take_in(decider_, frame(), keys);
    embedder_ = decider_.embedder();
    if (options_.oos_min_similarity && !embedder_) {
      return unexpected(CoreError::invalid_input("oos_min_similarity requires load_embedder"));
    }
    if (!intake_.items.empty()) {
      if (embedder_) SELVARIN_TRY_VOID(internal::embedder_phase(intake_.items, frame(), decider_, embedder_, made_));
      SELVARIN_TRY_VOID(run_rounds());
    }
    finish(keys);
    return {};
  }

  // The replies as trees, or as compact JSON text (cached answers spliced in as stored).
  std::vector<json::Value> reply_values() {
    std::vector<json::Value> replies;
    replies.reserve(states_.size());
    for (internal::StateReply& state : intake_.replies) replies.push_back(decide_reply(state, questions_));
    return replies;
  }
  std::string reply_text(bool as_array) const {
    std::string out;
    if (as_array) out.push_back('[');
    for (std::size_t s = 0; s < intake_.replies.size(); ++s) {
      if (s > 0) out.push_back(',');
      write_decide_reply(intake_.replies[s], questions_, out);
    }
    if (as_array) out.push_back(']');
    return out;
  }

 private:
  internal::CallFrame frame() const { return {states_, questions_, options_, tables_}; }

  // Rounds until one plans no row; all rows of a round go to the model in one forward call.
  Status run_rounds() {
    const runtime::KethModel& model = decider_.model();
    const bool pooled_votes = !embedder_;
    RoundRows rows(model, states_, questions_);
    std::vector<std::uint64_t> tokens(states_.size(), 0);
    for (;;) {
      const internal::RoundPlan plan = internal::plan_round(intake_.items, frame(), pooled_votes);
      if (plan.rows.empty()) break;
      std::vector<sequence::KethInput> inputs = rows.build(plan, intake_.items);
      SELVARIN_TRY_VOID(internal::check_markers(plan, inputs, intake_.items, questions_, model.max_len()));
      SELVARIN_TRY(std::vector<runtime::KethOutput> outputs, forward_rows(model, inputs));
      intake_.counters.rows_scored += inputs.size();
      intake_.counters.forward_rounds += 1;
      std::vector<internal::RowResult> results = rows.results(plan, intake_.items, inputs, std::move(outputs));
      internal::absorb_round(intake_.items, plan, results, frame(), pooled_votes, tokens);
    }
    for (std::size_t s = 0; s < tokens.size(); ++s) intake_.replies[s].input_tokens = tokens[s];
    return {};
  }

  // The answer stage; nothing here can fail.
  void finish(const internal::CacheKeys& keys) {
    decider_.publish_option_vectors(made_);
    std::string key;
    for (const DecideItem& item : intake_.items) {
      const std::size_t q = item.question_index;
      json::Value answer = decision_answer(item, questions_[q].question, tables_.trust_weights[q], options_);
      if (options_.cache) {
        const std::string& state_text = intake_.state_texts[item.state_index];
        keys.key(key, state_text, questions_, q);
        decider_.cache_answer(key, keys.hash(internal::text_hash(state_text), q), cached_text(answer));
      }
      intake_.replies[item.state_index].answers[q] = internal::FiledAnswer::tree(std::move(answer));
    }
    decider_.add_stats(intake_.counters);
  }

  Decider& decider_;
  std::span<const json::Value> states_;
  const DecideOptions& options_;
  std::vector<KeyedQuestion> questions_;
  QuestionTables tables_;
  internal::Intake intake_;
  std::shared_ptr<embedder::Embedder> embedder_;
  internal::NewOptionVectors made_;  // published only when the call succeeds
};

Result<std::vector<json::Value>> Decider::decide_batch(std::span<const json::Value> states,
                                                       const json::Value& questions, const DecideOptions& options) {
  DecideCall call(*this, states, options);
  SELVARIN_TRY_VOID(call.run(questions));
  return call.reply_values();
}

Result<json::Value> Decider::decide(const json::Value& state, const json::Value& questions,
                                    const DecideOptions& options) {
  SELVARIN_TRY(std::vector<json::Value> replies,
               decide_batch(std::span<const json::Value>(&state, 1), questions, options));
  return std::move(replies.front());
}

Result<std::string> Decider::decide_batch_text(std::span<const json::Value> states, const json::Value& questions,
                                               const DecideOptions& options) {
  DecideCall call(*this, states, options);
  SELVARIN_TRY_VOID(call.run(questions));
  return call.reply_text(/*as_array=*/true);
}

Result<std::string> Decider::decide_text(const json::Value& state, const json::Value& questions,
                                         const DecideOptions& options) {
  DecideCall call(*this, std::span<const json::Value>(&state, 1), options);
  SELVARIN_TRY_VOID(call.run(questions));
  return call.reply_text(/*as_array=*/false);
}

}  // namespace selvarin::decide
