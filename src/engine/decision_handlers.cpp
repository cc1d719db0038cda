// The decision handlers: `decide`, `learn` (with its optional calibration) and `decide_with_memory`,
// which retrieves memory for a state, attaches it, decides, and reports the retrieval; and
// `require_decider`, through which every method that needs the Decider fetches it.
//
// Each copies the decider handle under the slot's shared lock and lets go of the lock before the
// Decider works, so a `load_keth` running meanwhile does not disturb the call. For
// `decide_with_memory` the query vector is computed before the store lock is taken (embedding is
// slow and needs no store); the store lock is held shared only while the context is built. The
// decider is fetched after the retrieval, so a call without a model still queries the memory first
// and only then fails, with nothing changed. The decision runs with no engine lock held.
#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/grounding.h"
#include "json/writer.h"
#include "system1/decide/decider.h"
#include "system1/sequence/json_text.h"

namespace selvarin::engine {

Result<std::shared_ptr<decide::Decider>> Engine::require_decider() const {
  std::shared_ptr<decide::Decider> handle = decider_.get();
  if (!handle) return unexpected(CoreError::model_not_loaded());
  return handle;
}

Result<std::string> Engine::decide(const json::Value& state, const json::Value& questions,
                                   const decide::DecideOptions& options, ReplyHandoff& handoff) const {
  SELVARIN_TRY(std::shared_ptr<decide::Decider> decider, require_decider());
  return decider->decide_text(state, questions, options, {}, handoff.hook());
}

// The reply text is written and handed over before the Decider stores anything, so running out of
// memory for it fails the call with nothing stored.
Result<std::string> Engine::learn(decide::Decider& decider, std::span<const json::Value> states,
                                  std::span<const json::Value> labels, const json::Value& questions,
                                  std::uint64_t calibrate, ReplyHandoff& handoff) {
  std::string text;
  SELVARIN_TRY(json::Value reply, decider.learn(states, questions, labels, [&](const json::Value& learned) {
                 if (calibrate != 0) return;
                 text = json::to_string(learned);
                 handoff.before_commit(text);
               }));
  if (calibrate == 0) return text;
  // A failed calibration fails the call; what learning stored stays stored.
  SELVARIN_TRY_VOID(decider.calibrate(states, questions, labels, calibrate, [&](const json::Value& calibration) {
    json::Value whole = reply;
    whole.as_object().push_unique("calibration", calibration);
    text = json::to_string(whole);
    handoff.before_commit(text);
  }));
  return text;
}

Result<std::string> Engine::decide_with_memory(const json::Value& state, const json::Value& questions,
                                               const decide::DecideOptions& options,
                                               std::optional<std::string_view> query_text, std::uint64_t k,
                                               std::uint64_t max_chars, const GroundStyle& style,
                                               ReplyHandoff& handoff) const {
  std::string retrieval;
  if (query_text) {
    retrieval.assign(*query_text);
  } else if (const std::string* s = state.if_string()) {
    retrieval = *s;
  } else {
    retrieval = sequence::render_json_value(state);
  }

  // The query vector is computed with no lock held, and the store lock is held only over the
  // context build (both inside retrieve_context).
  query::ContextResult built = retrieve_context(retrieval, k, max_chars);
  const std::string grounding = style.passages_only && !built.result.handoff
                                    ? join_passages(built.result.hits, style.top, max_chars)
                                    : std::move(built.text);
  const json::Value grounded = ground_state(state, grounding, style);

  const std::string report = memory_member(memory_report(!grounding.empty(), built.result));

  SELVARIN_TRY(std::shared_ptr<decide::Decider> decider, require_decider());
  return decider->decide_text(grounded, questions, options, report, handoff.hook());
}

}  // namespace selvarin::engine
