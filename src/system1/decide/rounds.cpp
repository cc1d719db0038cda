// Planning a model round and absorbing its results.
//
// Groups: L candidates and a pass size M give g = ceil(L / M) groups of s = ceil(L / g) consecutive
// candidates, the last possibly shorter, so the groups come out as even as whole numbers allow. A
// group's rows are averaged option by option ((p + q) / 2 for a forward and a reversed row). A group
// round keeps, per group, its `finalists_per_group` most probable options (ties to the lower
// position), adds the union shortlist and the options the memory favours, and hands the sorted
// union to the next round; a round that would keep every candidate scores them in one final group
// next instead, so every tournament ends.
#include "system1/decide/rounds.h"

#include <algorithm>
#include <string>
#include <utility>

#include "system1/decide/answer.h"

namespace selvarin::decide::internal {
namespace {

// The reversed re-run and its forward pass weigh alike.
constexpr double kHalf = 0.5;

// The group sizes of one item this round: (number of groups, options per group).
std::pair<std::size_t, std::size_t> group_shape(const DecideItem& item, std::uint64_t per_pass) {
  const std::size_t count = item.candidates.size();
  if (!item.tournament || item.single_final_group || count <= per_pass) return {1, count};
  const std::size_t groups = (count + per_pass - 1) / per_pass;
  return {groups, (count + groups - 1) / groups};
}

// Whether a group gets its reversed row in the same round as its forward row.
bool reversed_in_same_round(const DecideItem& item, std::size_t k, bool one_group, const DecideOptions& o) {
  // A positive threshold defers every reversed row to a re-run after the confidence check; a NaN
  // threshold allows neither.
  if (k < 2 || !(o.permute_below_confidence <= 0.0)) return false;
  if (o.permute) return one_group || o.permute_groups;
  return item.tournament && o.permute_shortlisted_final && one_group;
}

// The average over a group's rows of their probabilities, by option position in the group.
std::vector<double> group_probabilities(DecideItem& item, const PlannedGroup& group, const RoundPlan& plan,
                                        std::span<const RowResult> results) {
  const std::size_t k = group.options.size();
  std::vector<double> acc(k, 0.0);
  const double rows_in_group = static_cast<double>(group.rows.size());
  for (std::size_t r : group.rows) {
    const std::vector<double>& p = results[r].probabilities;
    const std::vector<std::size_t> order = presented_order(k, plan.rows[r].reversed);
    for (std::size_t j = 0; j < order.size() && j < p.size(); ++j) acc[order[j]] += p[j] / rows_in_group;
    // The act probability of the last row read.
    item.act_probability = results[r].act_probability;
  }
  return acc;
}

// The candidates of the next round after a group round.
std::vector<std::size_t> finalists(const DecideItem& item, const PlannedItem& entry,
                                   std::span<const std::vector<double>> by_group, double trust_weight,
                                   const DecideOptions& o) {
  std::vector<std::size_t> out;
  const auto keep_per_group = static_cast<std::size_t>(std::max<std::uint64_t>(o.finalists_per_group, 1));
  for (std::size_t g = 0; g < entry.groups.size(); ++g) {
    const std::vector<std::size_t> order = probability_order(by_group[g]);
    const std::size_t keep = std::min(order.size(), keep_per_group);
    for (std::size_t j = 0; j < keep; ++j) out.push_back(entry.groups[g].options[order[j]]);
  }
  out.insert(out.end(), item.union_shortlist.begin(), item.union_shortlist.end());
  if (item.soft_votes && trust_weight > 0.0) {
    const std::vector<double>& votes = *item.soft_votes;
    const std::vector<std::size_t> order = probability_order(votes);
    const auto look = static_cast<std::size_t>(std::min<std::uint64_t>(order.size(), o.experience_candidates));
    for (std::size_t j = 0; j < look; ++j) {
      if (votes[order[j]] > 0.0) out.push_back(order[j]);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A one-group pass over the item's candidates: averaged with a waiting re-run, or held back for its
// reversed re-run when its confidence is below the threshold, or finished.
void one_group_pass(DecideItem& item, std::vector<double> p, const CallFrame& frame) {
  const DecideOptions& o = frame.options;
  const std::size_t q = item.question_index;
  const sequence::Question& question = frame.questions[q].question;
  if (item.pending_probabilities) {
    const std::vector<double> pending = std::move(*item.pending_probabilities);
    item.pending_probabilities.reset();
    for (std::size_t i = 0; i < p.size() && i < pending.size(); ++i) p[i] = (pending[i] + p[i]) * kHalf;
    item.permuted = true;
  } else if (o.permute && o.permute_below_confidence > 0.0 && p.size() >= 2) {
    const double c =
        question.kind == sequence::QuestionKind::Noul ? std::max(p[0], p[1]) : decision_confidence(p);
    if (c < o.permute_below_confidence) {
      item.pending_probabilities = std::move(p);
      return;
    }
  }
  final_stage(item, p, {question.option_count(), frame.tables.trust_weights[q], frame.tables.override_trusts[q]}, o);
}

}  // namespace

std::vector<std::size_t> presented_order(std::size_t k, bool reversed) {
  std::vector<std::size_t> order(k);
  for (std::size_t j = 0; j < k; ++j) order[j] = reversed ? k - 1 - j : j;
  return order;
}

RoundPlan plan_round(std::span<const DecideItem> items, const CallFrame& frame, bool pooled_votes) {
  const DecideOptions& o = frame.options;
  RoundPlan plan;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const DecideItem& item = items[i];
    if (item.probabilities) continue;
    const std::size_t e = plan.entries.size();
    PlannedItem entry;
    entry.item = i;
    if (item.rounds == 0 && pooled_votes && item.tournament && frame.tables.question_memories[item.question_index]) {
      entry.prepass = plan.rows.size();
      plan.rows.push_back({e, 0, true, false});
    }
    const auto [groups, size] = group_shape(item, o.max_options_per_pass);
    const std::size_t count = item.candidates.size();
    for (std::size_t g = 0; g < groups; ++g) {
      PlannedGroup group;
      const std::size_t begin = g * size, end = std::min(count, begin + size);
      group.options.assign(item.candidates.begin() + static_cast<std::ptrdiff_t>(begin),
                           item.candidates.begin() + static_cast<std::ptrdiff_t>(end));
      const bool rerun = item.pending_probabilities.has_value();
      if (!rerun) {
        group.rows.push_back(plan.rows.size());
        plan.rows.push_back({e, g, false, false});
      }
      if (rerun || reversed_in_same_round(item, group.options.size(), groups == 1, o)) {
        group.rows.push_back(plan.rows.size());
        plan.rows.push_back({e, g, false, true});
      }
      entry.groups.push_back(std::move(group));
    }
    plan.entries.push_back(std::move(entry));
  }
  return plan;
}

Status check_markers(const RoundPlan& plan, std::span<const sequence::KethInput> rows,
                     std::span<const DecideItem> items, std::span<const KeyedQuestion> questions,
                     std::uint64_t max_len) {
  for (const PlannedItem& entry : plan.entries) {
    for (const PlannedGroup& group : entry.groups) {
      // Every row, the reversed one included: it presents the long options first and can lose the
      // last marker its forward row keeps, and the average would then halve that option.
      for (std::size_t r : group.rows) {
        const std::size_t markers = rows[r].markers.size();
        if (markers >= group.options.size()) continue;
        const sequence::Question& q = questions[items[entry.item].question_index].question;
        return unexpected(sequence::question_error(
            q.id, "only " + std::to_string(markers) + " of " + std::to_string(group.options.size()) +
                      " option markers fit in max_len=" + std::to_string(max_len) +
                      " (set max_options_per_pass to shortlist)"));
      }
    }
  }
  return {};
}

void absorb_round(std::span<DecideItem> items, const RoundPlan& plan, std::span<RowResult> results,
                  const CallFrame& frame, bool pooled_votes, std::span<std::uint64_t> input_tokens) {
  if (pooled_votes) {
    std::vector<VoteSource> voters;
    for (const PlannedItem& entry : plan.entries) {
      const DecideItem& item = items[entry.item];
      if (item.rounds != 0 || !frame.tables.question_memories[item.question_index]) continue;
      // The pre-pass row, or the first row of the first group, stands for the state.
      const std::size_t source = entry.prepass ? *entry.prepass : entry.groups.front().rows.front();
      if (const auto& pooled = results[source].pooled) voters.push_back({entry.item, *pooled});
    }
    take_votes(items, voters, frame);
  }
  for (const PlannedItem& entry : plan.entries) {
    DecideItem& item = items[entry.item];
    const std::size_t q = item.question_index;
    std::uint64_t& tokens = input_tokens[item.state_index];
    for (const PlannedGroup& group : entry.groups) {
      for (std::size_t r : group.rows) tokens += results[r].tokens;
    }
    const auto& memory = frame.tables.question_memories[q];
    if (item.rounds == 0 && pooled_votes && memory) {
      if (entry.prepass) tokens += results[*entry.prepass].tokens;
    }
    item.rounds += 1;

    std::vector<std::vector<double>> by_group;
    by_group.reserve(entry.groups.size());
    for (const PlannedGroup& group : entry.groups) by_group.push_back(group_probabilities(item, group, plan, results));

    if (entry.groups.size() >= 2) {
      std::vector<std::size_t> next = finalists(item, entry, by_group, frame.tables.trust_weights[q], frame.options);
      if (next == item.candidates) item.single_final_group = true;
      item.candidates = std::move(next);
      continue;
    }
    one_group_pass(item, std::move(by_group.front()), frame);
  }
}

}  // namespace selvarin::decide::internal
