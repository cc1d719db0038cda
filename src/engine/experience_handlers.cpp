// The handlers that feed and consult the experience: `learn` (with its optional calibration) and
// `decide_with_memory`, which retrieves memory for a state, attaches it, decides, and reports the
// retrieval.
//
// The query vector is computed before the store lock is taken (embedding is slow and needs no
// store); the store lock is held shared only while the context is built. The decider is fetched
// after the retrieval, so a call without a model still queries the memory first and only then
// fails, with nothing changed. The decision runs with no engine lock held.
#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/grounding.h"
#include "system1/decide/decider.h"
#include "system1/sequence/json_text.h"

namespace selvarin::engine {

Result<json::Value> Engine::learn(decide::Decider& decider, std::span<const json::Value> states,
                                  std::span<const json::Value> labels, const json::Value& questions,
                                  std::uint64_t calibrate) {
  SELVARIN_TRY(json::Value reply, decider.learn(states, questions, labels));
  if (calibrate == 0) return reply;
  // A failed calibration fails the call; what learning stored stays stored.
  SELVARIN_TRY(json::Value calibration, decider.calibrate(states, questions, labels, calibrate));
  reply.as_object().push_unique("calibration", std::move(calibration));
  return reply;
}

Result<json::Value> Engine::decide_with_memory(const json::Value& state, const json::Value& questions,
                                               const decide::DecideOptions& options,
                                               std::optional<std::string_view> query_text, std::uint64_t k,
                                               std::uint64_t max_chars, const GroundStyle& style) const {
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

  const bool plain = !style.passages_only && style.key == "memory" && !style.first;
  const json::Value grounded =
      plain ? attach_memory(state, grounding) : attach_memory_styled(state, grounding, style);

  SELVARIN_TRY(std::shared_ptr<decide::Decider> decider, require_decider());
  SELVARIN_TRY(json::Value answer, decider->decide(grounded, questions, options));
  add_memory_report(answer, memory_report(!grounding.empty(), built.result));
  return answer;
}

}  // namespace selvarin::engine
