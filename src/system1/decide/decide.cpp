// The decision call (`Decider::decide_batch_text`, `decide_text`), stage by stage (pipeline_internal.h
// names them).
//
// The call reads the Decider through its public members: the question tables once at the start,
// and the cache and option vectors while it takes its pairs in and embeds. Everything in between
// runs on values. Its answers, the cache texts and the new option vectors are all made ready and
// its replies written before it changes the Decider: a failure up to there leaves nothing behind
// but the use order of the cache entries it hit, and the changes at the end cannot fail (the cache's
// room is had before its first change). Decider locks are taken one at a time and never while the
// model or the embedder runs.
#include <string>
#include <utility>

#include "system1/decide/answer.h"
#include "system1/decide/decider.h"
#include "system1/decide/pipeline_internal.h"
#include "system1/decide/rounds.h"
#include "system1/decide/rows.h"

namespace selvarin::decide {

namespace internal {

namespace {

// The bytes of a reply around its answers: {"model":"vond","answers":{},"usage":{...}}.
constexpr std::size_t kReplyShell = 96;

}  // namespace

Status DecideCall::run(const json::Value& questions) {
  SELVARIN_TRY(questions_, read_questions(questions));
  tables_ = decider_.question_tables(questions_, options_);
  const CacheKeys keys = cache_keys(options_, tables_, questions_);
  intake_ = take_in(decider_, frame(), keys);
  embedder_ = decider_.embedder();
  if (options_.oos_min_similarity && !embedder_) {
    return unexpected(CoreError::invalid_input("oos_min_similarity requires load_embedder"));
  }
  if (!intake_.items.empty()) {
    if (embedder_) SELVARIN_TRY_VOID(embedder_phase(intake_.items, frame(), decider_, embedder_, made_));
    SELVARIN_TRY_VOID(run_rounds());
  }
  answer_items(keys);
  for (const auto& [key, vectors] : made_) vectors_.add(key, vectors);
  return {};
}

std::string DecideCall::reply_text(bool as_array, std::string_view trailing_member) const {
  std::string out;
  // Room for what is known of the replies at once: the cached answers' texts and a share for the
  // rest of each reply.
  std::size_t room = 2 + trailing_member.size() * intake_.replies.size();
  for (const StateReply& state : intake_.replies) {
    room += kReplyShell;
    for (const std::optional<FiledAnswer>& filed : state.answers) room += filed && filed->text ? filed->text->size() + 32 : 0;
  }
  out.reserve(room);
  if (as_array) out.push_back('[');
  for (std::size_t s = 0; s < intake_.replies.size(); ++s) {
    if (s > 0) out.push_back(',');
    write_decide_reply(intake_.replies[s], questions_, out);
    if (!trailing_member.empty()) {
      out.back() = ',';  // the reply's closing brace
      out.append(trailing_member);
      out.push_back('}');
    }
  }
  if (as_array) out.push_back(']');
  return out;
}

void DecideCall::commit() {
  // Only the cache's room can run out, and that before anything is stored: the cache goes first and
  // the counters last, so a call that fails here has counted nothing.
  decider_.store_answers(answers_);
  decider_.publish_option_vectors(vectors_);
  decider_.add_stats(intake_.counters);
}

// Rounds until one plans no row; all rows of a round go to the model in one forward call.
Status DecideCall::run_rounds() {
  const runtime::KethModel& model = decider_.model();
  const bool pooled_votes = !embedder_;
  RoundRows rows(model, states_, questions_);
  std::vector<std::uint64_t> tokens(states_.size(), 0);
  for (;;) {
    const RoundPlan plan = plan_round(intake_.items, frame(), pooled_votes);
    if (plan.rows.empty()) break;
    std::vector<sequence::KethInput> inputs = rows.build(plan, intake_.items);
    SELVARIN_TRY_VOID(check_markers(plan, inputs, intake_.items, questions_, model.max_len()));
    SELVARIN_TRY(std::vector<runtime::KethOutput> outputs, forward_rows(model, inputs));
    intake_.counters.rows_scored += inputs.size();
    intake_.counters.forward_rounds += 1;
    std::vector<RowResult> results = rows.results(plan, intake_.items, inputs, std::move(outputs));
    absorb_round(intake_.items, plan, results, frame(), pooled_votes, tokens);
  }
  for (std::size_t s = 0; s < tokens.size(); ++s) intake_.replies[s].input_tokens = tokens[s];
  return {};
}

// The answer stage: every item's answer filed under its state and, with the cache on, made ready
// to be stored.
void DecideCall::answer_items(const CacheKeys& keys) {
  std::string key;
  for (const DecideItem& item : intake_.items) {
    const std::size_t q = item.question_index;
    json::Value answer = decision_answer(item, questions_[q].question, tables_.trust_weights[q], options_);
    if (options_.cache) {
      const std::string& state_text = intake_.state_texts[item.state_index];
      keys.key(key, state_text, questions_, q);
      answers_.add(key, keys.hash(text_hash(state_text), q), cached_text(answer));
    }
    intake_.replies[item.state_index].answers[q] = FiledAnswer::tree(std::move(answer));
  }
}

}  // namespace internal

using internal::DecideCall;

Result<std::string> Decider::decide_batch_text(std::span<const json::Value> states, const json::Value& questions,
                                               const DecideOptions& options, const BeforeCommitText& before_commit) {
  DecideCall call(*this, states, options);
  SELVARIN_TRY_VOID(call.run(questions));
  std::string reply = call.reply_text(/*as_array=*/true);
  if (before_commit) before_commit(reply);
  call.commit();
  return reply;
}

Result<std::string> Decider::decide_text(const json::Value& state, const json::Value& questions,
                                         const DecideOptions& options, std::string_view trailing_member,
                                         const BeforeCommitText& before_commit) {
  DecideCall call(*this, std::span<const json::Value>(&state, 1), options);
  SELVARIN_TRY_VOID(call.run(questions));
  std::string reply = call.reply_text(/*as_array=*/false, trailing_member);
  if (before_commit) before_commit(reply);
  call.commit();
  return reply;
}

}  // namespace selvarin::decide
