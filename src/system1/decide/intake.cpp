// Intake: which (state, question) pairs of a decision call need the model.
//
// A state in another script than the English-only model reads is answered by the script gate; a
// pair whose answer the cache holds is answered from it; every other pair becomes a work item. The
// state text, the gate text and the cache keys are formed once per state (keys once per pair), and
// the key's hash is combined from the hashes of its three parts, so a long state text is hashed once
// however many questions it meets.
#include <string>
#include <utility>

#include "core/string_hash.h"
#include "json/writer.h"
#include "system1/decide/answer.h"
#include "system1/decide/pipeline_internal.h"
#include "system1/decide/script_profile.h"
#include "system1/sequence/json_text.h"

namespace selvarin::decide::internal {
namespace {

// A gate text whose non-Latin share reaches this is not decided by an English-only model.
constexpr double kGateNonLatinShare = 0.2;

// The byte between the three parts of a cache key. The definition and option texts are JSON written
// with control characters escaped, so they hold no such byte: a key splits into its parts in one way
// only, and equal keys always get equal hashes.
constexpr char kKeySeparator = '\x01';

}  // namespace

DecideItem make_item(std::size_t s, std::size_t q, const sequence::Question& question, const DecideOptions& options) {
  DecideItem item;
  const std::size_t n = question.option_count();
  item.state_index = s;
  item.question_index = q;
  item.candidates.resize(n);
  for (std::size_t i = 0; i < n; ++i) item.candidates[i] = i;
  item.tournament = question.kind == sequence::QuestionKind::Choice && options.max_options_per_pass != 0 &&
                    n > options.max_options_per_pass;
  return item;
}

std::size_t text_hash(std::string_view text) { return static_cast<std::size_t>(string_hash(text)); }

namespace {

std::size_t combined(std::size_t h, std::size_t part) {
  return h ^ (part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// The options JSON of a call's key and its hash.
struct OptionsText {
  std::string text;
  std::size_t hash = 0;
};

}  // namespace

CacheKeys cache_keys(const DecideOptions& options, const QuestionTables& tables,
                     std::span<const KeyedQuestion> questions) {
  CacheKeys keys;
  DecideOptions keyed = options;
  keyed.cache = true;
  // Most calls use the default options: their text and its hash are made once per process. The
  // option text's hash combines the hash of the options JSON with the hash of what follows it (the
  // JSON is an object and ends where "|exp=" starts, so equal texts still hash alike). Never
  // destroyed: calls may still run on other threads while static objects are torn down at exit.
  static const OptionsText& kDefaults = *new OptionsText([] {
    OptionsText d{DecideOptions::defaults().to_json_text()};
    d.hash = text_hash(d.text);
    return d;
  }());
  const bool defaults = keyed == DecideOptions::defaults();
  keys.option_text = defaults ? kDefaults.text : keyed.to_json_text();
  const std::size_t json_hash = defaults ? kDefaults.hash : text_hash(keys.option_text);
  const std::size_t json_size = keys.option_text.size();
  keys.option_text += "|exp=";
  keys.option_text += std::to_string(tables.stored_examples());
  // The number of examples alone does not tell two memories of one size apart (a `forget`, then as
  // many new examples), so the key also names the memories in use and the memory-first plans read
  // with them: a cached answer is served only for the experience it was computed from. Without
  // experience the text stays as it was, so such answers are shared by calls of any question set.
  for (std::size_t q = 0; q < tables.question_memories.size(); ++q) {
    if (!tables.question_memories[q]) continue;
    keys.option_text += ';';
    keys.option_text += std::to_string(tables.question_memories[q]->serial());
    if (const auto& plan = tables.memory_first_plans[q]) {
      keys.option_text += ',' + std::to_string(plan->k) + ',';
      json::write_f64(plan->temperature, keys.option_text);
    }
  }
  keys.option_hash = combined(json_hash, text_hash(std::string_view(keys.option_text).substr(json_size)));
  keys.definition_hashes.reserve(questions.size());
  for (const KeyedQuestion& kq : questions) keys.definition_hashes.push_back(text_hash(kq.definition_text));
  return keys;
}

void CacheKeys::key(std::string& out, std::string_view state_text, std::span<const KeyedQuestion> questions,
                    std::size_t q) const {
  const std::string& definition = questions[q].definition_text;
  out.clear();
  out.reserve(state_text.size() + definition.size() + option_text.size() + 2);
  out.append(state_text);
  out.push_back(kKeySeparator);
  out.append(definition);
  out.push_back(kKeySeparator);
  out.append(option_text);
}

std::array<std::string_view, 5> CacheKeys::key_pieces(std::string_view state_text,
                                                       std::span<const KeyedQuestion> questions, std::size_t q) const {
  static constexpr char kSeparator[] = {kKeySeparator};
  const std::string_view separator(kSeparator, 1);
  return {state_text, separator, questions[q].definition_text, separator, option_text};
}

std::size_t CacheKeys::hash(std::size_t state_hash, std::size_t q) const {
  return combined(combined(state_hash, definition_hashes[q]), option_hash);
}

Intake take_in(Decider& decider, const CallFrame& frame, const CacheKeys& keys) {
  const std::size_t ns = frame.states.size();
  const std::size_t nq = frame.questions.size();
  const DecideOptions& options = frame.options;
  Intake in;
  in.state_texts.reserve(ns);
  in.replies.assign(ns, StateReply{std::vector<std::optional<FiledAnswer>>(nq), 0});

  const bool gate = options.script_gate && decider.model().english_only();
  std::string instructions;
  if (gate) {
    for (std::size_t q = 0; q < nq; ++q) {
      if (q > 0) instructions.push_back(' ');
      instructions.append(frame.questions[q].question.instructions);
    }
  }
  std::string gate_text;
  for (std::size_t s = 0; s < ns; ++s) {
    in.state_texts.push_back(sequence::value_to_text(frame.states[s]));
    const std::string& text = in.state_texts.back();
    std::vector<std::optional<FiledAnswer>>& filed = in.replies[s].answers;
    bool gated = false;
    if (gate) {
      gate_text.assign(text);
      gate_text.push_back(' ');
      gate_text.append(instructions);
      gated = script_profile(gate_text).non_latin_fraction >= kGateNonLatinShare;
    }
    if (gated) {
      // The reason names the script of the state alone, not of the gate text.
      const std::string_view script = script_profile(text).script;
      for (std::size_t q = 0; q < nq; ++q) {
        ++in.counters.decisions;
        ++in.counters.script_gated;
        filed[q] = FiledAnswer::tree(
            script_gated_answer(frame.questions[q].question, script, options.round_probabilities));
      }
      continue;
    }
    const std::size_t state_hash = options.cache ? text_hash(text) : 0;
    for (std::size_t q = 0; q < nq; ++q) {
      ++in.counters.decisions;
      if (options.cache) {
        const std::array<std::string_view, 5> key = keys.key_pieces(text, frame.questions, q);
        if (DecisionCache::Answer hit = decider.cached_answer(key, keys.hash(state_hash, q))) {
          filed[q] = FiledAnswer::cached(std::move(hit));
          ++in.counters.cache_hits;
          continue;
        }
      }
      in.items.push_back(make_item(s, q, frame.questions[q].question, options));
    }
  }
  return in;
}

}  // namespace selvarin::decide::internal
