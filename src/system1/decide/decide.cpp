// The decision pipeline: `Decider::decide_batch` from the questions to the replies.
//
// One call runs in phases over a flat list of work items (one per state and question that needs the
// model, in state-then-question order):
//   1. questions parsed, their definition texts rendered, the options written as JSON;
//   2. the four per-question tables read, each under its own read lock;
//   3. per state: the script gate, then a cache lookup per question; the rest become items;
//   4. with an embedder: the states embedded once, memory votes, out-of-scope similarities and
//      shortlists;
//   5. model rounds: every unfinished item contributes its rows, all rows of a round go to the model
//      in one forward call, tournaments keep finalists per group, reversed re-runs wait a round;
//   6. answers with their metadata, cache stores, counters added once, one reply per state.
// Nothing the call changes in the Decider before phase 6 survives a failure except the use order of
// the cache entries it hit. Decider locks are taken one at a time and never while the model or the
// embedder runs.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/string_hash.h"
#include "json/writer.h"
#include "system1/decide/decider.h"
#include "system1/decide/dense_dot.h"
#include "system1/decide/pipeline_internal.h"
#include "system1/decide/script_profile.h"
#include "system1/embedder/embedder.h"
#include "system1/runtime/predict.h"
#include "system1/sequence/json_text.h"
#include "system1/sequence/model_input.h"

namespace selvarin::decide {

using internal::DecideItem;
using sequence::Question;
using sequence::QuestionKind;

namespace {

// A cached answer's text with its "cached" flag set: the flag is the first "cached" member of the
// last "vond" object (the metadata is the answer's last member, and no member before "cached" in
// it can hold that text).
std::string mark_cached(std::string text) {
  static constexpr std::string_view kFalse = "\"cached\":false";
  const std::size_t meta = text.rfind("\"vond\":{");
  const std::size_t at = meta == std::string::npos ? std::string::npos : text.find(kFalse, meta);
  if (at == std::string::npos) throw InvariantError("cached answer without its cached flag");
  text.replace(at, kFalse.size(), "\"cached\":true");
  return text;
}

json::Value real_or_null(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(nullptr); }

// The hash of a cache key from the hashes of its three parts. The definition and option texts are
// JSON written with control characters escaped, so they hold no 0x01 byte: a key splits into its
// parts in one way only, and equal keys always get equal hashes.
std::size_t key_hash(std::size_t state, std::size_t definition, std::size_t options) {
  std::size_t h = state;
  for (std::size_t part : {definition, options}) h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// Keys come from callers: hashed under the per-process key, so no caller can choose colliding ones.
std::size_t text_hash(std::string_view text) { return static_cast<std::size_t>(string_hash(text)); }

// `key` becomes "{state}\x01{definition}\x01{options}"; the buffer is reused between pairs.
void cache_key(std::string& key, std::string_view state_text, std::string_view definition,
               std::string_view option_text) {
  key.clear();
  key.reserve(state_text.size() + definition.size() + option_text.size() + 2);
  key.append(state_text);
  key.push_back('\x01');
  key.append(definition);
  key.push_back('\x01');
  key.append(option_text);
}

// The answer of a question of a state the script gate refused: uniform probabilities, no answer
// value, confidence 0 and the gate's metadata.
json::Value script_gated_answer(const Question& q, std::string_view script, bool round) {
  const std::size_t n = q.option_count();
  const std::vector<double> uniform =
      q.kind == QuestionKind::Noul ? std::vector<double>{0.5, 0.5} : std::vector<double>(n, 1.0 / static_cast<double>(n));
  json::Value answer = runtime::build_answer(0.0, q, uniform, round);
  json::Object& o = answer.as_object();
  for (const char* member : {"choice", "score", "noul"}) {
    if (json::Value* v = o.find(member)) *v = json::Value(nullptr);
  }
  if (json::Value* c = o.find("confidence")) *c = json::Value(0.0);
  json::Object meta;
  meta.push_unique("handoff", true);
  meta.push_unique("out_of_distribution", true);
  meta.push_unique("strategy", "script_gate");
  meta.push_unique("reason", std::string(script) + " script: this checkpoint reads English/Latin text only");
  o.push_unique("vond", json::Value(std::move(meta)));
  return answer;
}

// Every later index into the vectors relies on one vector per text.
Status check_vector_count(std::size_t vectors, std::size_t texts) {
  if (vectors == texts) return {};
  return unexpected(CoreError::model("the embedder gave " + std::to_string(vectors) + " vectors for " +
                                     std::to_string(texts) + " texts"));
}

bool same_owner(const std::weak_ptr<const embedder::Embedder>& owner, const std::shared_ptr<embedder::Embedder>& e) {
  return !owner.owner_before(e) && !e.owner_before(owner);
}

}  // namespace

// The state of one decide_batch call.
class DecideCall {
 public:
  DecideCall(Decider& d, std::span<const json::Value> states, const DecideOptions& options)
      : d_(d), model_(d.model_), states_(states), opt_(options), memo_(model_.encoder()) {}

  // Runs the call; on success the answers are filed and the counters added.
  Status run(const json::Value& questions);
  // The replies as trees, or as the JSON array text of the replies (cached answers spliced in as
  // the text they were stored as).
  std::vector<json::Value> reply_values();
  std::string reply_text(bool as_array);

 private:
  struct Plan {
    std::uint64_t k = 0;
    double temperature = 0.0;
  };
  struct Group {
    std::vector<std::size_t> options;  // option indices, candidate order
    std::vector<std::size_t> rows;     // forward row first, then the reversed row
  };
  // An answer filed for a (state, question): a tree, or the compact text a cache hit gave.
  struct Filed {
    json::Value value;
    std::string text;
    bool is_text = false;
  };
  struct Entry {
    std::size_t item = 0;
    std::vector<Group> groups;
    std::optional<std::size_t> prepass;
  };

  Status parse_questions(const json::Value& questions);
  void read_tables();
  void gate_and_lookup();
  Status embedder_phase();
  Result<std::shared_ptr<const OptionVectors>> option_vectors(const std::string& key,
                                                              const std::vector<std::string>& texts);
  Status run_rounds();
  void take_votes(DecideItem& item, std::span<const float> v);
  std::span<const std::uint32_t> item_ids(std::size_t state);
  json::Value answer_of(DecideItem& item);
  void publish_option_vectors();

  Decider& d_;
  const runtime::KethModel& model_;
  std::span<const json::Value> states_;
  const DecideOptions& opt_;

  std::vector<Question> questions_;
  std::vector<std::string> definitions_;
  std::vector<sequence::EncodedQuestion> encoded_;  // the whole questions, for forward rows
  std::string option_text_;
  std::size_t option_hash_ = 0;
  std::vector<std::size_t> definition_hashes_;
  std::vector<std::shared_ptr<const ExperienceMemory>> memories_;
  std::vector<double> trust_weights_;
  std::vector<std::optional<Plan>> plans_;
  std::vector<double> override_trusts_;

  std::vector<std::string> state_texts_;
  std::vector<std::vector<std::optional<Filed>>> answers_;  // [state][question]
  std::vector<std::uint64_t> input_tokens_;
  std::vector<std::optional<std::vector<std::uint32_t>>> item_ids_;
  Stats counters_;
  std::vector<DecideItem> items_;
  std::shared_ptr<embedder::Embedder> embedder_;
  // Option and label vectors this call embedded, published to the Decider when the call succeeds.
  std::map<std::string, std::shared_ptr<const OptionVectors>> new_vectors_;
  sequence::EncodeMemo memo_;
};

Status DecideCall::parse_questions(const json::Value& questions) {
  const json::Object* defs = questions.if_object();
  if (defs == nullptr) {
    return unexpected(CoreError::invalid_input("questions must be an object of id -> definition"));
  }
  questions_.reserve(defs->size());
  for (const auto& [id, definition] : *defs) {
    SELVARIN_TRY(Question q, Question::parse(id, definition));
    questions_.push_back(std::move(q));
  }
  definitions_.reserve(defs->size());
  for (const auto& [id, definition] : *defs) definitions_.push_back(sequence::render_json_value(definition));
  return {};
}

void DecideCall::read_tables() {
  const std::size_t nq = questions_.size();
  memories_.assign(nq, nullptr);
  trust_weights_.assign(nq, 0.0);
  plans_.assign(nq, std::nullopt);
  override_trusts_.assign(nq, 0.0);
  // A key is only formed where a table can hold an entry for it: forming it has no effect besides
  // the embedder read lock, so an empty table or an unused one is skipped.
  if (opt_.experience_k != 0) {
    auto guard = d_.memories_lock_.shared();
    for (std::size_t q = 0; q < nq && !d_.memories_.empty(); ++q) {
      const std::string key = d_.memory_key(definitions_[q]);
      auto it = d_.memories_.find(key);
      if (it != d_.memories_.end() && it->second && !it->second->empty()) memories_[q] = it->second;
    }
  }
  if (opt_.experience_auto_trust) {
    auto guard = d_.trust_lock_.shared();
    for (std::size_t q = 0; q < nq; ++q) {
      double t = 0.0;
      if (!d_.trust_.empty()) {
        auto it = d_.trust_.find(d_.memory_key(definitions_[q]));
        if (it != d_.trust_.end()) t = it->second;
      }
      trust_weights_[q] = opt_.experience_weight * t;
    }
  } else {
    for (std::size_t q = 0; q < nq; ++q) trust_weights_[q] = opt_.experience_weight * 1.0;
  }
  {
    auto guard = d_.selections_lock_.shared();
    for (std::size_t q = 0; q < nq && !d_.selections_.empty(); ++q) {
      const std::string key = d_.memory_key(definitions_[q]);
      auto it = d_.selections_.find(key);
      if (it == d_.selections_.end()) continue;
      const Selection& s = it->second;
      const double margin = opt_.experience_memory_first_margin;
      if (margin >= 0.0 && s.memory_loo_accuracy - s.keth_accuracy >= margin) {
        plans_[q] = Plan{s.memory_k, s.memory_temperature};
      }
    }
  }
  {
    auto guard = d_.override_trust_lock_.shared();
    for (std::size_t q = 0; q < nq && !d_.override_trust_.empty(); ++q) {
      const std::string key = d_.memory_key(definitions_[q]);
      auto it = d_.override_trust_.find(key);
      if (it != d_.override_trust_.end()) override_trusts_[q] = it->second;
    }
  }
}

void DecideCall::gate_and_lookup() {
  const std::size_t ns = states_.size();
  const std::size_t nq = questions_.size();
  state_texts_.reserve(ns);
  answers_.assign(ns, std::vector<std::optional<Filed>>(nq));
  input_tokens_.assign(ns, 0);
  item_ids_.assign(ns, std::nullopt);

  const bool gate = opt_.script_gate && model_.english_only();
  std::string instructions;
  if (gate) {
    for (std::size_t q = 0; q < nq; ++q) {
      if (q > 0) instructions.push_back(' ');
      instructions.append(questions_[q].instructions);
    }
  }
  std::string gate_text, key;
  for (std::size_t s = 0; s < ns; ++s) {
    state_texts_.push_back(sequence::value_to_text(states_[s]));
    const std::string& text = state_texts_.back();
    bool gated = false;
    if (gate) {
      gate_text.assign(text);
      gate_text.push_back(' ');
      gate_text.append(instructions);
      gated = script_profile(gate_text).non_latin_fraction >= 0.2;
    }
    if (gated) {
      const std::string_view script = script_profile(text).script;
      for (std::size_t q = 0; q < nq; ++q) {
        ++counters_.decisions;
        ++counters_.script_gated;
        answers_[s][q] = Filed{script_gated_answer(questions_[q], script, opt_.round_probabilities), {}, false};
      }
      continue;
    }
    const std::size_t state_hash = opt_.cache ? text_hash(text) : 0;
    for (std::size_t q = 0; q < nq; ++q) {
      ++counters_.decisions;
      if (opt_.cache) {
        std::optional<std::string> hit;
        {
          cache_key(key, text, definitions_[q], option_text_);
          const std::size_t hash = key_hash(state_hash, definition_hashes_[q], option_hash_);
          auto guard = d_.cache_lock_.exclusive();
          hit = d_.cache_.lookup(key, hash);
        }
        if (hit) {
          answers_[s][q] = Filed{{}, mark_cached(std::move(*hit)), true};
          ++counters_.cache_hits;
          continue;
        }
      }
      DecideItem item;
      const std::size_t n = questions_[q].option_count();
      item.state_index = s;
      item.question_index = q;
      item.candidates.resize(n);
      for (std::size_t i = 0; i < n; ++i) item.candidates[i] = i;
      item.tournament = questions_[q].kind == QuestionKind::Choice && opt_.max_options_per_pass != 0 &&
                        n > opt_.max_options_per_pass;
      items_.push_back(std::move(item));
    }
  }
}

void DecideCall::take_votes(DecideItem& item, std::span<const float> v) {
  const std::size_t q = item.question_index;
  const ExperienceMemory& m = *memories_[q];
  const std::size_t n = questions_[q].option_count();
  std::optional<SoftVoteSettings> first;
  if (plans_[q]) first = SoftVoteSettings{plans_[q]->k, plans_[q]->temperature};
  QueryVotes votes = m.votes(v, n, opt_.experience_k, opt_.experience_temperature, first);
  item.soft_votes = std::move(votes.soft.votes);
  item.neighbors = votes.soft.neighbours;
  item.count_votes = std::move(votes.counts);
  if (votes.second) item.memory_first_votes = std::move(*votes.second);
}

Result<std::shared_ptr<const OptionVectors>> DecideCall::option_vectors(const std::string& key,
                                                                        const std::vector<std::string>& texts) {
  if (auto it = new_vectors_.find(key); it != new_vectors_.end()) return it->second;
  std::shared_ptr<const OptionVectors> stored;
  {
    auto guard = d_.option_vectors_lock_.shared();
    auto it = d_.option_vectors_.find(key);
    if (it != d_.option_vectors_.end()) stored = it->second;
  }
  if (stored && same_owner(stored->owner, embedder_)) return stored;
  SELVARIN_TRY(std::vector<std::vector<float>> vectors, embedder_->embed(texts));
  SELVARIN_TRY_VOID(check_vector_count(vectors.size(), texts.size()));
  auto made = std::make_shared<OptionVectors>();
  made->owner = embedder_;
  made->vectors = std::move(vectors);
  new_vectors_[key] = made;
  return std::shared_ptr<const OptionVectors>(std::move(made));
}

Status DecideCall::embedder_phase() {
  std::vector<std::size_t> needing;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const DecideItem& item = items_[i];
    const Question& q = questions_[item.question_index];
    if (memories_[item.question_index] || (item.tournament && opt_.embed_shortlist > 0) ||
        (q.kind == QuestionKind::Choice && opt_.oos_min_similarity)) {
      needing.push_back(i);
    }
  }
  if (needing.empty()) return {};

  std::vector<std::size_t> states;
  for (std::size_t i : needing) states.push_back(items_[i].state_index);
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  std::vector<std::string> texts;
  texts.reserve(states.size());
  for (std::size_t s : states) texts.push_back(sequence::state_to_text(states_[s]));
  SELVARIN_TRY(std::vector<std::vector<float>> vectors, embedder_->embed(texts));
  SELVARIN_TRY_VOID(check_vector_count(vectors.size(), texts.size()));

  for (std::size_t i : needing) {
    DecideItem& item = items_[i];
    const std::size_t qi = item.question_index;
    const Question& q = questions_[qi];
    const std::size_t at = static_cast<std::size_t>(
        std::lower_bound(states.begin(), states.end(), item.state_index) - states.begin());
    const std::vector<float>& v = vectors[at];

    if (memories_[qi]) take_votes(item, v);

    if (opt_.oos_min_similarity && q.kind == QuestionKind::Choice) {
      SELVARIN_TRY(std::shared_ptr<const OptionVectors> labels,
                   option_vectors("labels\x01" + definitions_[qi], q.choice_labels()));
      std::optional<double> best;
      for (double sim : similarities_wide(v, labels->vectors)) {
        if (!best || (std::isnan(*best) && !std::isnan(sim)) || sim > *best) best = sim;
      }
      item.max_similarity = best;
    }

    if (item.tournament && opt_.embed_shortlist > 0) {
      SELVARIN_TRY(std::shared_ptr<const OptionVectors> options, option_vectors(definitions_[qi], q.option_texts()));
      const std::vector<float> sims = similarities(v, options->vectors);
      const std::vector<std::size_t> order = internal::similarity_order(sims);
      const std::size_t keep = static_cast<std::size_t>(
          std::min<std::uint64_t>(order.size(), opt_.embed_shortlist));
      std::vector<std::size_t> shortlist(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep));
      std::sort(shortlist.begin(), shortlist.end());
      if (opt_.embed_shortlist_union) {
        item.union_shortlist = std::move(shortlist);
      } else {
        item.candidates = std::move(shortlist);
      }
    }
  }
  return {};
}

std::span<const std::uint32_t> DecideCall::item_ids(std::size_t state) {
  if (!item_ids_[state]) item_ids_[state] = sequence::encode_item(model_.encoder(), states_[state]);
  return *item_ids_[state];
}

Status DecideCall::run_rounds() {
  const std::uint64_t per_pass = opt_.max_options_per_pass;
  const bool pooled_votes = !embedder_;
  for (;;) {
    std::vector<sequence::KethInput> rows;
    std::vector<Entry> entries;
    auto add_row = [&](const DecideItem& item, const sequence::EncodedQuestion& eq,
                       std::optional<std::span<const std::size_t>> order) {
      rows.push_back(sequence::build_model_input(model_.encoder(), item_ids(item.state_index), eq, model_.max_len(),
                                                 model_.head_max_len(), order, states_[item.state_index].is_array()));
      return rows.size() - 1;
    };

    for (std::size_t i = 0; i < items_.size(); ++i) {
      DecideItem& item = items_[i];
      if (item.probabilities) continue;
      const std::size_t qi = item.question_index;
      const Question& question = questions_[qi];
      const std::size_t n = question.option_count();
      Entry entry;
      entry.item = i;
      if (item.rounds == 0 && pooled_votes && item.tournament && memories_[qi]) {
        entry.prepass = add_row(item, encoded_[qi], std::nullopt);
      }

      const std::size_t count = item.candidates.size();
      std::size_t groups = 1, size = count;
      if (item.tournament && !item.single_final_group && count > per_pass) {
        groups = (count + per_pass - 1) / per_pass;
        size = (count + groups - 1) / groups;
      }
      const bool one_group = groups == 1;
      for (std::size_t g = 0; g < groups; ++g) {
        Group group;
        const std::size_t begin = g * size, end = std::min(count, begin + size);
        group.options.assign(item.candidates.begin() + static_cast<std::ptrdiff_t>(begin),
                             item.candidates.begin() + static_cast<std::ptrdiff_t>(end));
        const std::size_t k = group.options.size();
        sequence::EncodedQuestion subset;
        const sequence::EncodedQuestion* eq = &encoded_[qi];
        if (question.kind == QuestionKind::Choice && k != n) {
          subset = sequence::encode_question(memo_, question.with_options(group.options));
          eq = &subset;
        }
        std::vector<std::size_t> reversed(k);
        for (std::size_t j = 0; j < k; ++j) reversed[j] = k - 1 - j;
        if (item.pending_probabilities) {
          group.rows.push_back(add_row(item, *eq, std::span<const std::size_t>(reversed)));
        } else {
          group.rows.push_back(add_row(item, *eq, std::nullopt));
          const bool same_round =
              k >= 2 && opt_.permute_below_confidence <= 0.0 &&
              ((opt_.permute && (one_group || opt_.permute_groups)) ||
               (!opt_.permute && item.tournament && opt_.permute_shortlisted_final && one_group));
          if (same_round) group.rows.push_back(add_row(item, *eq, std::span<const std::size_t>(reversed)));
        }
        entry.groups.push_back(std::move(group));
      }
      entries.push_back(std::move(entry));
    }
    if (rows.empty()) return {};

    for (const Entry& entry : entries) {
      for (const Group& group : entry.groups) {
        const sequence::KethInput& first = rows[group.rows.front()];
        if (first.markers.size() < group.options.size()) {
          const Question& q = questions_[items_[entry.item].question_index];
          return unexpected(sequence::question_error(
              q.id, "only " + std::to_string(first.markers.size()) + " of " + std::to_string(group.options.size()) +
                        " option markers fit in max_len=" + std::to_string(model_.max_len()) +
                        " (set max_options_per_pass to shortlist)"));
        }
      }
    }

    std::vector<const sequence::KethInput*> refs;
    refs.reserve(rows.size());
    for (const sequence::KethInput& r : rows) refs.push_back(&r);
    SELVARIN_TRY(std::vector<runtime::KethOutput> outputs, model_.forward(refs));
    counters_.rows_scored += rows.size();
    counters_.forward_rounds += 1;

    for (const Entry& entry : entries) {
      DecideItem& item = items_[entry.item];
      const std::size_t qi = item.question_index;
      const Question& question = questions_[qi];
      std::uint64_t& tokens = input_tokens_[item.state_index];
      for (const Group& group : entry.groups) {
        for (std::size_t r : group.rows) tokens += rows[r].ids.size();
      }
      if (item.rounds == 0 && pooled_votes && memories_[qi]) {
        if (entry.prepass) tokens += rows[*entry.prepass].ids.size();
        const std::size_t source = entry.prepass ? *entry.prepass : entry.groups.front().rows.front();
        if (const auto& pooled = outputs[source].pooled) take_votes(item, *pooled);
      }
      item.rounds += 1;

      std::vector<std::vector<double>> results;
      results.reserve(entry.groups.size());
      for (const Group& group : entry.groups) {
        const std::size_t k = group.options.size();
        std::vector<double> acc(k, 0.0);
        const double rows_in_group = static_cast<double>(group.rows.size());
        for (std::size_t r : group.rows) {
          const runtime::KethOutput& out = outputs[r];
          const double t = model_.temperature_for(question.kind, k);
          const std::vector<double> p = runtime::softmax_with_temperature(out.logits, t);
          const std::vector<std::size_t>& order = rows[r].order;
          for (std::size_t j = 0; j < order.size() && j < p.size(); ++j) {
            if (order[j] < k) acc[order[j]] += p[j] / rows_in_group;
          }
          item.act_probability = out.act_probability;
        }
        results.push_back(std::move(acc));
      }

      if (entry.groups.size() >= 2) {
        std::vector<std::size_t> finalists;
        const std::size_t keep_per_group = static_cast<std::size_t>(std::max<std::uint64_t>(opt_.finalists_per_group, 1));
        for (std::size_t g = 0; g < entry.groups.size(); ++g) {
          const std::vector<std::size_t> order = internal::probability_order(results[g]);
          const std::size_t keep = std::min(order.size(), keep_per_group);
          for (std::size_t j = 0; j < keep; ++j) finalists.push_back(entry.groups[g].options[order[j]]);
        }
        finalists.insert(finalists.end(), item.union_shortlist.begin(), item.union_shortlist.end());
        if (item.soft_votes && trust_weights_[qi] > 0.0) {
          const std::vector<std::size_t> order = internal::probability_order(*item.soft_votes);
          const std::size_t look = static_cast<std::size_t>(std::min<std::uint64_t>(order.size(), opt_.experience_candidates));
          for (std::size_t j = 0; j < look; ++j) {
            if ((*item.soft_votes)[order[j]] > 0.0) finalists.push_back(order[j]);
          }
        }
        std::sort(finalists.begin(), finalists.end());
        finalists.erase(std::unique(finalists.begin(), finalists.end()), finalists.end());
        // A round that kept every candidate would repeat itself forever: end it with one group.
        if (finalists == item.candidates) item.single_final_group = true;
        item.candidates = std::move(finalists);
        continue;
      }

      std::vector<double> p = std::move(results.front());
      if (item.pending_probabilities) {
        const std::vector<double> pending = std::move(*item.pending_probabilities);
        item.pending_probabilities.reset();
        for (std::size_t i = 0; i < p.size() && i < pending.size(); ++i) p[i] = (pending[i] + p[i]) * 0.5;
        item.permuted = true;
      } else if (opt_.permute && opt_.permute_below_confidence > 0.0 && p.size() >= 2) {
        const double c = question.kind == QuestionKind::Noul ? std::max(p[0], p[1]) : internal::decision_confidence(p);
        if (c < opt_.permute_below_confidence) {
          item.pending_probabilities = std::move(p);
          continue;
        }
      }
      internal::final_stage(item, p, {question.option_count(), trust_weights_[qi], override_trusts_[qi]}, opt_);
    }
  }
}

json::Value DecideCall::answer_of(DecideItem& item) {
  const Question& q = questions_[item.question_index];
  const std::vector<double>& probabilities = *item.probabilities;
  json::Value answer = runtime::build_answer(item.act_probability, q, probabilities, opt_.round_probabilities);
  json::Object& o = answer.as_object();

  if (item.tournament) {
    std::vector<double> values;
    values.reserve(item.candidates.size());
    for (std::size_t c : item.candidates) values.push_back(probabilities[c]);
    double c = internal::decision_confidence(values);
    if (opt_.round_probabilities) c = runtime::round4(c);
    o.set("confidence", real_or_null(c));
  }
  double confidence = 0.0;
  if (const json::Value* c = o.find("confidence"); c != nullptr && c->is_number()) confidence = c->as_f64();

  json::Object meta;
  meta.push_unique("strategy", item.tournament ? "tournament" : "direct");
  const bool permuted =
      (item.tournament && opt_.permute_shortlisted_final && opt_.permute_below_confidence == 0.0) ||
      (opt_.permute && (item.permuted || opt_.permute_below_confidence == 0.0));
  meta.push_unique("permuted", permuted);
  meta.push_unique("rounds", json::Value(item.rounds));
  meta.push_unique("handoff", opt_.min_confidence > 0.0 && confidence < opt_.min_confidence);
  meta.push_unique("out_of_distribution", false);
  meta.push_unique("cached", false);

  if (q.kind == QuestionKind::Choice && (opt_.oos_min_similarity || opt_.oos_below_probability)) {
    double p_max = 0.0;
    for (double p : probabilities) {
      if (!std::isnan(p) && p > p_max) p_max = p;
    }
    const bool out_of_scope =
        (opt_.oos_below_probability && p_max < *opt_.oos_below_probability) ||
        (opt_.oos_min_similarity && item.max_similarity && *item.max_similarity < *opt_.oos_min_similarity);
    meta.push_unique("out_of_scope", out_of_scope);
    meta.push_unique("max_similarity", item.max_similarity ? real_or_null(*item.max_similarity) : json::Value(nullptr));
    if (out_of_scope) meta.set("handoff", true);
  }

  if (item.soft_votes) {
    const std::vector<double>& votes = *item.soft_votes;
    std::size_t top = 0;
    for (std::size_t i = 1; i < votes.size(); ++i) {
      if (votes[i] >= votes[top]) top = i;
    }
    json::Object report;
    report.push_unique("neighbors", json::Value(item.neighbors));
    report.push_unique("memory_top", json::Value(static_cast<std::uint64_t>(top)));
    report.push_unique("memory_top_p", real_or_null(votes.empty() ? 0.0 : runtime::round4(votes[top])));
    report.push_unique("effective_weight", real_or_null(runtime::round4(trust_weights_[item.question_index])));
    report.push_unique("override", item.override_applied);
    report.push_unique("memory_first", item.memory_first);
    meta.push_unique("experience", json::Value(std::move(report)));
  }

  if (item.tournament) {
    const std::vector<std::string> labels = q.choice_labels();
    json::Array shortlist;
    shortlist.reserve(item.candidates.size());
    for (std::size_t c : item.candidates) {
      if (c < labels.size()) shortlist.emplace_back(labels[c]);
    }
    meta.push_unique("shortlist", json::Value(std::move(shortlist)));
  }
  o.push_unique("vond", json::Value(std::move(meta)));
  return answer;
}

void DecideCall::publish_option_vectors() {
  if (new_vectors_.empty()) return;
  auto guard = d_.option_vectors_lock_.exclusive();
  for (auto& [key, vectors] : new_vectors_) d_.option_vectors_[key] = vectors;
}

Status DecideCall::run(const json::Value& questions) {
  SELVARIN_TRY_VOID(parse_questions(questions));
  {
    DecideOptions keyed = opt_;
    keyed.cache = true;
    // Most calls use the default options: their text is written once per process.
    static const std::string kDefaultsText = DecideOptions::defaults().to_json_text();
    option_text_ = keyed == DecideOptions::defaults() ? kDefaultsText : keyed.to_json_text();
  }
  read_tables();
  std::uint64_t stored = 0;
  for (const auto& m : memories_) stored += m ? m->size() : 0;
  option_text_ += "|exp=" + std::to_string(stored);
  // The number of examples alone does not tell two memories of one size apart (a `forget`, then as
  // many new examples), so the key also names the memories in use and the memory-first plans read
  // with them: a cached answer is served only for the experience it was computed from. Without
  // experience the text stays as it was, so such answers are shared by calls of any question set.
  for (std::size_t q = 0; q < memories_.size(); ++q) {
    if (!memories_[q]) continue;
    option_text_ += ';';
    option_text_ += std::to_string(memories_[q]->serial());
    if (plans_[q]) {
      option_text_ += ',' + std::to_string(plans_[q]->k) + ',';
      json::write_f64(plans_[q]->temperature, option_text_);
    }
  }
  option_hash_ = text_hash(option_text_);
  definition_hashes_.reserve(definitions_.size());
  for (const std::string& d : definitions_) definition_hashes_.push_back(text_hash(d));

  gate_and_lookup();
  embedder_ = d_.embedder();
  if (opt_.oos_min_similarity && !embedder_) {
    return unexpected(CoreError::invalid_input("oos_min_similarity requires load_embedder"));
  }
  if (!items_.empty()) {
    if (embedder_) SELVARIN_TRY_VOID(embedder_phase());
    encoded_.reserve(questions_.size());
    for (const Question& q : questions_) encoded_.push_back(sequence::encode_question(memo_, q));
    SELVARIN_TRY_VOID(run_rounds());
  }

  // Success from here on: nothing below can fail.
  publish_option_vectors();
  for (DecideItem& item : items_) {
    json::Value answer = answer_of(item);
    if (opt_.cache) {
      std::string key;
      cache_key(key, state_texts_[item.state_index], definitions_[item.question_index], option_text_);
      const std::size_t hash = key_hash(text_hash(state_texts_[item.state_index]),
                                        definition_hashes_[item.question_index], option_hash_);
      std::string text = json::to_string(answer);
      auto guard = d_.cache_lock_.exclusive();
      d_.cache_.insert(key, hash, std::move(text));
    }
    answers_[item.state_index][item.question_index] = Filed{std::move(answer), {}, false};
  }
  d_.add_stats(counters_);
  return {};
}

std::vector<json::Value> DecideCall::reply_values() {
  std::vector<json::Value> replies;
  replies.reserve(states_.size());
  for (std::size_t s = 0; s < states_.size(); ++s) {
    json::Object answers;
    answers.reserve(questions_.size());
    for (std::size_t q = 0; q < questions_.size(); ++q) {
      std::optional<Filed>& filed = answers_[s][q];
      if (!filed) continue;
      if (filed->is_text) {
        json::Result<json::Value> tree = json::parse(filed->text);
        if (!tree) throw InvariantError("cached answer is no JSON: " + tree.error().display());
        filed->value = std::move(tree).value();
      }
      answers.set(questions_[q].id, std::move(filed->value));
    }
    json::Object usage;
    usage.push_unique("input_tokens", json::Value(input_tokens_[s]));
    usage.push_unique("output_tokens", json::Value(std::uint64_t{0}));
    json::Object reply;
    reply.push_unique("model", "vond");
    reply.push_unique("answers", json::Value(std::move(answers)));
    reply.push_unique("usage", json::Value(std::move(usage)));
    replies.emplace_back(std::move(reply));
  }
  return replies;
}

std::string DecideCall::reply_text(bool as_array) {
  std::string out;
  if (as_array) out.push_back('[');
  for (std::size_t s = 0; s < states_.size(); ++s) {
    if (s > 0) out.push_back(',');
    out.append(R"({"model":"vond","answers":{)");
    bool first = true;
    for (std::size_t q = 0; q < questions_.size(); ++q) {
      const std::optional<Filed>& filed = answers_[s][q];
      if (!filed) continue;
      if (!first) out.push_back(',');
      first = false;
      json::write_string(questions_[q].id, out);
      out.push_back(':');
      if (filed->is_text) {
        out.append(filed->text);
      } else {
        json::write(filed->value, out);
      }
    }
    out.append(R"(},"usage":{"input_tokens":)");
    json::write_u64(input_tokens_[s], out);
    out.append(R"(,"output_tokens":0}})");
  }
  if (as_array) out.push_back(']');
  return out;
}

Result<std::vector<json::Value>> Decider::decide_batch(std::span<const json::Value> states, const json::Value& questions,
                                                       const DecideOptions& options) {
  DecideCall call(*this, states, options);
  SELVARIN_TRY_VOID(call.run(questions));
  return call.reply_values();
}

Result<json::Value> Decider::decide(const json::Value& state, const json::Value& questions,
                                    const DecideOptions& options) {
  SELVARIN_TRY(std::vector<json::Value> replies, decide_batch(std::span<const json::Value>(&state, 1), questions, options));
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

std::size_t Decider::cached_answers() const {
  auto guard = cache_lock_.exclusive();
  return cache_.size();
}

Result<std::vector<std::vector<std::vector<float>>>> Decider::embed(std::span<const json::Value> states,
                                                                    const json::Value& questions) const {
  const json::Object* defs = questions.if_object();
  if (defs == nullptr) {
    return unexpected(CoreError::invalid_input("questions must be an object of id -> definition"));
  }
  std::vector<Question> parsed;
  parsed.reserve(defs->size());
  for (const auto& [id, definition] : *defs) {
    SELVARIN_TRY(Question q, Question::parse(id, definition));
    parsed.push_back(std::move(q));
  }
  sequence::EncodeMemo memo(model_.encoder());
  std::vector<sequence::EncodedQuestion> encoded;
  encoded.reserve(parsed.size());
  for (const Question& q : parsed) encoded.push_back(sequence::encode_question(memo, q));
  std::vector<sequence::KethInput> rows;
  rows.reserve(states.size() * parsed.size());
  for (const json::Value& state : states) {
    if (parsed.empty()) break;
    const std::vector<std::uint32_t> ids = sequence::encode_item(model_.encoder(), state);
    for (const sequence::EncodedQuestion& eq : encoded) {
      rows.push_back(sequence::build_model_input(model_.encoder(), ids, eq, model_.max_len(), model_.head_max_len(),
                                                 std::nullopt, state.is_array()));
    }
  }
  std::vector<const sequence::KethInput*> refs;
  refs.reserve(rows.size());
  for (const sequence::KethInput& r : rows) refs.push_back(&r);
  SELVARIN_TRY(std::vector<runtime::KethOutput> outputs, model_.forward(refs));

  std::vector<std::vector<std::vector<float>>> result;
  result.reserve(states.size());
  std::size_t next = 0;
  for (std::size_t s = 0; s < states.size(); ++s) {
    std::vector<std::vector<float>> per_state;
    per_state.reserve(parsed.size());
    for (std::size_t q = 0; q < parsed.size(); ++q, ++next) {
      if (next >= outputs.size() || !outputs[next].pooled) {
        return unexpected(CoreError::model("this model export has no `pooled` output; re-run research/export_onnx.py"));
      }
      per_state.push_back(std::move(*outputs[next].pooled));
    }
    result.push_back(std::move(per_state));
  }
  return result;
}

}  // namespace selvarin::decide
