// The model rounds of a decision call, as two pure steps around one model run.
//
// `plan_round` says which rows the unfinished items need this round: a tournament's candidates cut
// into groups of at most `max_options_per_pass`, one group for every other item; per group a
// forward row and, where a permutation rule asks for it, a reversed row (a re-run that waits for
// its confidence check gets the reversed row alone); and in the first round a pre-pass row of the
// whole question for a tournament whose memory votes come from the model's pooled output.
// `absorb_round` takes each row's probabilities back: the rows of a group are averaged by option, a
// group round keeps its finalists, a one-group pass either waits for its reversed re-run or is
// finished through `final_stage`. Every round is planned anew from the items alone; nothing about a
// round outlives it but what the items carry.
//
// Neither step touches the model, the Decider or a lock: they are functions of the items, the
// questions, the options and the rows' probabilities, so tournaments and permutation are tested
// with made-up probabilities.
//
// Thread safety: pure functions over values owned by one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "system1/decide/pipeline_internal.h"
#include "system1/sequence/model_input.h"

namespace selvarin::decide::internal {

// One option group of an item in a round.
struct PlannedGroup {
  std::vector<std::size_t> options;  // option indices, candidate order
  std::vector<std::size_t> rows;     // its row numbers: the forward row first, then the reversed row
};

// An item with rows in a round.
struct PlannedItem {
  std::size_t item = 0;                // index into the call's items
  std::optional<std::size_t> prepass;  // row number of its pooled pre-pass row (first round only)
  std::vector<PlannedGroup> groups;
};

// One row of a round: a group of an entry presented in its own or in reversed order, or an entry's
// pre-pass row (the whole question in definition order).
struct PlannedRow {
  std::size_t entry = 0;  // index into RoundPlan::entries
  std::size_t group = 0;  // index into the entry's groups; unused for the pre-pass row
  bool prepass = false;
  bool reversed = false;
};

struct RoundPlan {
  std::vector<PlannedRow> rows;        // by row number: the order of the model's batch
  std::vector<PlannedItem> entries;    // the items with rows, in item order
};

// What the model made of one row, as the absorber needs it.
struct RowResult {
  std::vector<double> probabilities;       // one per presented option (empty for a pre-pass row)
  double act_probability = 0.0;
  std::optional<std::vector<float>> pooled;
  std::uint64_t tokens = 0;                // the row's token ids
};

// The rows the unfinished items need; no rows when every item is finished. `pooled_votes`: the
// call has no embedder, so memory votes come from the first round's pooled outputs.
RoundPlan plan_round(std::span<const DecideItem> items, const CallFrame& frame, bool pooled_votes);

// The option positions of a group of `k` options in the order a row presents them.
std::vector<std::size_t> presented_order(std::size_t k, bool reversed);

// Every row of every group must carry a marker per option of the group; otherwise InvalidInput
// "question {id}: only {m} of {k} option markers fit in max_len={max_len} (set max_options_per_pass
// to shortlist)" for the first row that falls short, with that row's marker count {m}.
Status check_markers(const RoundPlan& plan, std::span<const sequence::KethInput> rows,
                     std::span<const DecideItem> items, std::span<const KeyedQuestion> questions,
                     std::uint64_t max_len);

// Folds the round's results (by row number) into the items and adds each row's tokens to its
// state's count in `input_tokens`. Pooled outputs are moved out of `results`.
void absorb_round(std::span<DecideItem> items, const RoundPlan& plan, std::span<RowResult> results,
                  const CallFrame& frame, bool pooled_votes, std::span<std::uint64_t> input_tokens);

}  // namespace selvarin::decide::internal
