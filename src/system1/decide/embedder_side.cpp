// The embedder side of a decision call: with a sentence embedder, the states that the items need are
// embedded once, in one call, and each item gets its memory votes, the out-of-scope similarity of a
// choice question and the shortlist of a tournament.
//
// Label and option vectors are embedded once per definition and embedder for the life of the
// Decider: a call reads what is stored, embeds what is missing or was made by another embedder, and
// hands its new vectors back to be published only when the whole call succeeds.
//
// The dot products of the whole batch go to the exact kernel many states at a time: the votes one
// pass per question memory, the out-of-scope and shortlist similarities one pass per list of label
// or option vectors. Each state's numbers are exactly those it would get alone, so a state's
// answer does not depend on the batch it came in.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "numeric/dot.h"
#include "system1/decide/pipeline_internal.h"
#include "system1/embedder/embedder.h"
#include "system1/sequence/json_text.h"

namespace selvarin::decide::internal {
namespace {

// Every later index into the vectors relies on one vector per text.
Status check_vector_count(std::size_t vectors, std::size_t texts) {
  if (vectors == texts) return {};
  return unexpected(CoreError::model("the embedder gave " + std::to_string(vectors) + " vectors for " +
                                     std::to_string(texts) + " texts"));
}

bool same_owner(const std::weak_ptr<const embedder::Embedder>& owner, const std::shared_ptr<embedder::Embedder>& e) {
  return !owner.owner_before(e) && !e.owner_before(owner);
}

// The key of a question's label vectors (its option-text vectors are keyed by the definition text).
std::string labels_key(const std::string& definition_text) { return "labels\x01" + definition_text; }

// The item's memory votes.
void set_votes(DecideItem& item, QueryVotes votes) {
  item.soft_votes = std::move(votes.soft.votes);
  item.neighbors = votes.soft.neighbors;
  item.count_votes = std::move(votes.counts);
  if (votes.second) item.memory_first_votes = std::move(*votes.second);
}

// Which state vector each of a group of items reads, with every state's vector listed once.
struct GroupQueries {
  std::vector<std::span<const float>> queries;
  std::vector<std::size_t> slot;  // per member: its row among `queries`
};

GroupQueries group_queries(std::span<const std::size_t> members, std::span<const std::size_t> state_row,
                           const std::vector<std::vector<float>>& state_vectors) {
  GroupQueries g;
  std::vector<std::size_t> seen(state_vectors.size(), state_vectors.size());
  for (std::size_t p : members) {
    std::size_t& at = seen[state_row[p]];
    if (at == state_vectors.size()) {
      at = g.queries.size();
      g.queries.emplace_back(state_vectors[state_row[p]]);
    }
    g.slot.push_back(at);
  }
  return g;
}

// Calls use(j, row) for every query j, where row holds its dot products (32-bit sums with float,
// 64-bit with double; from zero, in component order) with each of `rows`. The rows are packed once
// and the queries go through the kernel as many per pass as the pass's size allows.
template <class Acc, class Use>
void each_row(std::span<const std::vector<float>> rows, std::span<const std::span<const float>> queries,
              const Use& use) {
  const numeric::PackedRows packed = numeric::PackedRows::from_vectors(rows);
  const std::size_t per_pass = queries_per_pass(rows.size());
  std::vector<Acc> scores;
  for (std::size_t begin = 0; begin < queries.size(); begin += per_pass) {
    const std::size_t count = std::min(per_pass, queries.size() - begin);
    scores.resize(count * rows.size());
    if constexpr (std::is_same_v<Acc, float>) {
      packed.dot_rows_many(queries.subspan(begin, count), 0.0f, scores);
    } else {
      packed.dot_rows_many64(queries.subspan(begin, count), 0.0, scores);
    }
    const std::span<const Acc> all(scores);
    for (std::size_t j = 0; j < count; ++j) use(begin + j, all.subspan(j * rows.size(), rows.size()));
  }
}

// Groups item positions by a key, groups in the order their first member comes.
template <class Key>
class Groups {
 public:
  void add(const Key& key, std::size_t member) {
    const auto [it, fresh] = index_.try_emplace(key, members_.size());
    if (fresh) members_.emplace_back();
    members_[it->second].push_back(member);
  }
  const std::vector<std::vector<std::size_t>>& members() const { return members_; }

 private:
  std::map<Key, std::size_t> index_;
  std::vector<std::vector<std::size_t>> members_;
};

class EmbedderSide {
 public:
  EmbedderSide(const CallFrame& frame, const Decider& decider, const std::shared_ptr<embedder::Embedder>& embedder,
               NewOptionVectors& made)
      : frame_(frame), decider_(decider), embedder_(embedder), made_(made) {}

  Status run(std::span<DecideItem> items);

 private:
  // The items that need the embedder (by position in `needing`): their state's vector, and the
  // label and option vectors they compare it with, grouped by list.
  struct Batch {
    std::vector<std::size_t> needing;               // item indices
    std::vector<std::vector<float>> state_vectors;  // one per distinct state, ascending state index
    std::vector<std::size_t> state_row;             // per needing item: its row in `state_vectors`
    std::vector<std::shared_ptr<const OptionVectors>> labels, options;
    Groups<const OptionVectors*> by_labels, by_options;
  };

  bool needs_embedder(const DecideItem& item) const;
  Status embed_states(std::span<const DecideItem> items, Batch& batch) const;
  Status fetch_lists(std::span<const DecideItem> items, Batch& batch, std::vector<VoteSource>& voters);
  void set_max_similarities(std::span<DecideItem> items, const Batch& batch) const;
  void set_shortlists(std::span<DecideItem> items, const Batch& batch) const;
  Result<std::shared_ptr<const OptionVectors>> vectors(const std::string& key, const std::vector<std::string>& texts);

  const CallFrame& frame_;
  const Decider& decider_;
  const std::shared_ptr<embedder::Embedder>& embedder_;
  NewOptionVectors& made_;
};

bool EmbedderSide::needs_embedder(const DecideItem& item) const {
  const DecideOptions& o = frame_.options;
  return frame_.tables.question_memories[item.question_index] || (item.tournament && o.embed_shortlist > 0) ||
         (frame_.questions[item.question_index].question.kind == sequence::QuestionKind::Choice &&
          o.oos_min_similarity);
}

Result<std::shared_ptr<const OptionVectors>> EmbedderSide::vectors(const std::string& key,
                                                                   const std::vector<std::string>& texts) {
  if (auto it = made_.find(key); it != made_.end()) return it->second;
  std::shared_ptr<const OptionVectors> stored = decider_.option_vectors(key);
  if (stored && same_owner(stored->owner, embedder_)) return stored;
  SELVARIN_TRY(std::vector<std::vector<float>> embedded, embedder_->embed(texts));
  SELVARIN_TRY_VOID(check_vector_count(embedded.size(), texts.size()));
  auto fresh = std::make_shared<OptionVectors>();
  fresh->owner = embedder_;
  fresh->vectors = std::move(embedded);
  made_[key] = fresh;
  return std::shared_ptr<const OptionVectors>(std::move(fresh));
}

Status EmbedderSide::run(std::span<DecideItem> items) {
  Batch batch;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (needs_embedder(items[i])) batch.needing.push_back(i);
  }
  if (batch.needing.empty()) return {};
  SELVARIN_TRY_VOID(embed_states(items, batch));
  std::vector<VoteSource> voters;
  SELVARIN_TRY_VOID(fetch_lists(items, batch, voters));
  take_votes(items, voters, frame_);
  set_max_similarities(items, batch);
  set_shortlists(items, batch);
  return {};
}

Status EmbedderSide::embed_states(std::span<const DecideItem> items, Batch& batch) const {
  std::vector<std::size_t> states;
  for (std::size_t i : batch.needing) states.push_back(items[i].state_index);
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  std::vector<std::string> texts;
  texts.reserve(states.size());
  for (std::size_t s : states) texts.push_back(sequence::state_to_text(frame_.states[s]));
  SELVARIN_TRY(batch.state_vectors, embedder_->embed(texts));
  SELVARIN_TRY_VOID(check_vector_count(batch.state_vectors.size(), texts.size()));
  batch.state_row.resize(batch.needing.size());
  for (std::size_t p = 0; p < batch.needing.size(); ++p) {
    const std::size_t s = items[batch.needing[p]].state_index;
    batch.state_row[p] = static_cast<std::size_t>(std::lower_bound(states.begin(), states.end(), s) - states.begin());
  }
  return {};
}

// The lists are fetched in item order, labels before options, so the embedder sees the calls it
// would see item by item.
Status EmbedderSide::fetch_lists(std::span<const DecideItem> items, Batch& batch, std::vector<VoteSource>& voters) {
  const DecideOptions& o = frame_.options;
  batch.labels.resize(batch.needing.size());
  batch.options.resize(batch.needing.size());
  for (std::size_t p = 0; p < batch.needing.size(); ++p) {
    const DecideItem& item = items[batch.needing[p]];
    const std::size_t q = item.question_index;
    const KeyedQuestion& kq = frame_.questions[q];
    if (frame_.tables.question_memories[q])
      voters.push_back({batch.needing[p], batch.state_vectors[batch.state_row[p]]});
    if (o.oos_min_similarity && kq.question.kind == sequence::QuestionKind::Choice) {
      SELVARIN_TRY(batch.labels[p], vectors(labels_key(kq.definition_text), kq.question.choice_labels()));
      batch.by_labels.add(batch.labels[p].get(), p);
    }
    if (item.tournament && o.embed_shortlist > 0) {
      SELVARIN_TRY(batch.options[p], vectors(kq.definition_text, kq.question.option_texts()));
      batch.by_options.add(batch.options[p].get(), p);
    }
  }
  return {};
}

// The largest similarity with a label vector, 64-bit; a NaN never wins over a number.
void EmbedderSide::set_max_similarities(std::span<DecideItem> items, const Batch& batch) const {
  for (const std::vector<std::size_t>& members : batch.by_labels.members()) {
    const GroupQueries g = group_queries(members, batch.state_row, batch.state_vectors);
    std::vector<std::optional<double>> best(g.queries.size());
    each_row<double>(batch.labels[members.front()]->vectors, g.queries,
                     [&](std::size_t j, std::span<const double> row) {
                       for (double sim : row) {
                         if (!best[j] || (std::isnan(*best[j]) && !std::isnan(sim)) || sim > *best[j]) best[j] = sim;
                       }
                     });
    for (std::size_t m = 0; m < members.size(); ++m) items[batch.needing[members[m]]].max_similarity = best[g.slot[m]];
  }
}

// The shortlist: the embed_shortlist options most similar to the state, ascending.
void EmbedderSide::set_shortlists(std::span<DecideItem> items, const Batch& batch) const {
  const DecideOptions& o = frame_.options;
  for (const std::vector<std::size_t>& members : batch.by_options.members()) {
    const GroupQueries g = group_queries(members, batch.state_row, batch.state_vectors);
    std::vector<std::vector<std::size_t>> kept(g.queries.size());
    each_row<float>(batch.options[members.front()]->vectors, g.queries, [&](std::size_t j, std::span<const float> row) {
      std::vector<std::size_t> order = similarity_order(row);
      order.resize(static_cast<std::size_t>(std::min<std::uint64_t>(order.size(), o.embed_shortlist)));
      std::sort(order.begin(), order.end());
      kept[j] = std::move(order);
    });
    for (std::size_t m = 0; m < members.size(); ++m) {
      DecideItem& item = items[batch.needing[members[m]]];
      if (o.embed_shortlist_union) {
        item.union_shortlist = kept[g.slot[m]];
      } else {
        item.candidates = kept[g.slot[m]];
      }
    }
  }
}

}  // namespace

void take_votes(std::span<DecideItem> items, std::span<const VoteSource> voters, const CallFrame& frame) {
  // One question: one memory, option count and plan.
  Groups<std::size_t> by_question;
  for (std::size_t v = 0; v < voters.size(); ++v) by_question.add(items[voters[v].item].question_index, v);
  const DecideOptions& o = frame.options;
  for (const std::vector<std::size_t>& members : by_question.members()) {
    const std::size_t q = items[voters[members.front()].item].question_index;
    std::vector<std::span<const float>> vectors;
    vectors.reserve(members.size());
    for (std::size_t v : members) vectors.push_back(voters[v].vector);
    std::optional<SoftVoteSettings> first;
    if (const auto& plan = frame.tables.memory_first_plans[q]) first = SoftVoteSettings{plan->k, plan->temperature};
    std::vector<QueryVotes> votes = frame.tables.question_memories[q]->votes_many(
        vectors, frame.questions[q].question.option_count(), o.experience_k, o.experience_temperature, first);
    for (std::size_t m = 0; m < members.size(); ++m) set_votes(items[voters[members[m]].item], std::move(votes[m]));
  }
}

Status embedder_phase(std::span<DecideItem> items, const CallFrame& frame, const Decider& decider,
                      const std::shared_ptr<embedder::Embedder>& embedder, NewOptionVectors& made) {
  return EmbedderSide(frame, decider, embedder, made).run(items);
}

}  // namespace selvarin::decide::internal
