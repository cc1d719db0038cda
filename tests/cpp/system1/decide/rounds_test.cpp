// The model rounds without a model: what `plan_round` asks for and what `absorb_round` makes of
// made-up probabilities (tournaments, permutation, re-runs, pre-pass rows, token counts).
#include "system1/decide/rounds.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system1/decide/answer.h"
#include "support/test_support.h"

namespace selvarin::decide::internal {
namespace {

using test_support::parse;

// One call of one state and one question, and the items it made.
struct Call {
  std::vector<json::Value> states{json::Value("a state")};
  std::vector<KeyedQuestion> questions;
  DecideOptions options;
  QuestionTables tables;
  std::vector<DecideItem> items;
  std::vector<std::uint64_t> tokens = std::vector<std::uint64_t>(1, 0);

  Call(std::string_view definition, DecideOptions o) : options(o) {
    auto q = sequence::Question::parse("q", parse(definition));
    EXPECT_TRUE(q.ok()) << definition;
    questions.push_back({std::move(q).value(), std::string(definition)});
    tables.question_memories = {nullptr};
    tables.trust_weights = {o.experience_weight};
    tables.memory_first_plans = {std::nullopt};
    tables.override_trusts = {0.0};
    items.push_back(make_item(0, 0, questions[0].question, options));
  }
  CallFrame frame() const { return {states, questions, options, tables}; }
  RoundPlan plan(bool pooled_votes = false) const { return plan_round(items, frame(), pooled_votes); }
  void absorb(const RoundPlan& plan, std::vector<RowResult> results, bool pooled_votes = false) {
    absorb_round(items, plan, results, frame(), pooled_votes, tokens);
  }
};

std::string choice_of(std::size_t n) {
  std::string criteria;
  for (std::size_t i = 0; i < n; ++i) criteria += std::string(i ? ", " : "") + "\"o" + std::to_string(i) + "\"";
  return R"({"type": "choice", "instructions": "pick", "criteria": [)" + criteria + "]}";
}
const char* kNoul = R"({"type": "noul", "instructions": "is it"})";

// The rows of each group of the first entry, one letter a row: F forward, R reversed.
std::vector<std::string> row_letters(const RoundPlan& plan) {
  std::vector<std::string> out;
  for (const PlannedGroup& g : plan.entries.front().groups) {
    std::string letters;
    for (std::size_t r : g.rows) letters += plan.rows[r].reversed ? 'R' : 'F';
    out.push_back(letters);
  }
  return out;
}

// Made-up outputs: each row's probabilities over the options it presents follow `weight`, and a row
// has `tokens` ids; pre-pass rows carry `pooled` and no probabilities.
std::vector<RowResult> outputs(const RoundPlan& plan, const std::function<double(std::size_t)>& weight,
                               std::uint64_t tokens = 10, std::vector<float> pooled = {1.0f, 0.0f}) {
  std::vector<RowResult> results(plan.rows.size());
  for (std::size_t r = 0; r < plan.rows.size(); ++r) {
    results[r].tokens = tokens + r;
    results[r].act_probability = 0.25 + 0.01 * static_cast<double>(r);
    results[r].pooled = pooled;
    if (plan.rows[r].prepass) continue;
    const PlannedGroup& group = plan.entries[plan.rows[r].entry].groups[plan.rows[r].group];
    double sum = 0.0;
    for (std::size_t option : group.options) sum += weight(option);
    for (std::size_t j : presented_order(group.options.size(), plan.rows[r].reversed)) {
      results[r].probabilities.push_back(weight(group.options[j]) / sum);
    }
  }
  return results;
}

TEST(Rounds, FortyOptionsRunThreeGroupsThenAFinalOfTheirFinalists) {
  Call call(choice_of(40), DecideOptions{});
  ASSERT_TRUE(call.items[0].tournament);
  const auto weight = [](std::size_t option) { return static_cast<double>(option + 1); };

  const RoundPlan first = call.plan();
  ASSERT_EQ(first.entries.size(), 1u);
  std::vector<std::size_t> sizes;
  for (const PlannedGroup& g : first.entries[0].groups) sizes.push_back(g.options.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{14, 14, 12}));
  EXPECT_EQ(row_letters(first), (std::vector<std::string>{"F", "F", "F"}));
  call.absorb(first, outputs(first, weight));
  EXPECT_FALSE(call.items[0].probabilities);
  EXPECT_EQ(call.items[0].candidates, (std::vector<std::size_t>{11, 12, 13, 25, 26, 27, 37, 38, 39}));

  // The final group runs forward and reversed (permute_shortlisted_final), and is averaged.
  const RoundPlan second = call.plan();
  EXPECT_EQ(row_letters(second), (std::vector<std::string>{"FR"}));
  call.absorb(second, outputs(second, weight));
  const DecideItem& item = call.items[0];
  ASSERT_TRUE(item.probabilities);
  EXPECT_EQ(item.rounds, 2u);
  EXPECT_FALSE(item.permuted);  // a same-round reversed row is no re-run
  double sum = 0.0;
  for (std::size_t c : item.candidates) sum += weight(c);
  for (std::size_t i = 0; i < 40; ++i) {
    const bool finalist = std::find(item.candidates.begin(), item.candidates.end(), i) != item.candidates.end();
    EXPECT_DOUBLE_EQ((*item.probabilities)[i], finalist ? weight(i) / sum : 0.0) << i;
  }
  EXPECT_TRUE(call.plan().rows.empty());
  // Tokens: every row of both rounds (10, 11, 12, then 10, 11).
  EXPECT_EQ(call.tokens[0], 10u + 11u + 12u + 10u + 11u);
}

TEST(Rounds, ReversedRowsFollowThePermutationRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    std::size_t options;  // 3: direct; 5 with a pass of 4: a tournament of groups {0,1,2}, {3,4}
    bool permute, permute_groups, shortlisted_final;
    double below_confidence;
    std::vector<std::string> first_round;
  };
  const Row rows[] = {
      {"defaults, direct", 3, false, false, true, 0.0, {"F"}},
      {"defaults, tournament groups", 5, false, false, true, 0.0, {"F", "F"}},
      {"permute, direct", 3, true, false, true, 0.0, {"FR"}},
      {"permute, tournament groups", 5, true, false, true, 0.0, {"F", "F"}},
      {"permute_groups", 5, true, true, true, 0.0, {"FR", "FR"}},
      {"a threshold defers the reversed row", 3, true, false, true, 0.5, {"F"}},
      {"a negative threshold counts as 0", 3, true, false, true, -1.0, {"FR"}},
      {"a NaN threshold allows none", 3, true, false, true, nan, {"F"}},
  };
  for (const Row& r : rows) {
    DecideOptions o;
    o.max_options_per_pass = 4;
    o.permute = r.permute;
    o.permute_groups = r.permute_groups;
    o.permute_shortlisted_final = r.shortlisted_final;
    o.permute_below_confidence = r.below_confidence;
    Call call(choice_of(r.options), o);
    EXPECT_EQ(row_letters(call.plan()), r.first_round) << r.name;
  }
  // A one-option question never gets a reversed row.
  DecideOptions permute;
  permute.permute = true;
  EXPECT_EQ(row_letters(Call(choice_of(1), permute).plan()), (std::vector<std::string>{"F"}));
}

TEST(Rounds, TheReRunWaitsOnlyWhenTheConfidenceIsBelowTheThreshold) {
  struct Row {
    const char* definition;
    std::vector<double> first;  // the first pass's weights (noul: its probabilities)
  };
  const Row rows[] = {{kNoul, {0.25, 0.75}}, {R"({"type": "score", "instructions": "x", "criteria": ["a", "b", "c"]})",
                                              {0.2, 0.5, 0.3}}};
  for (const Row& r : rows) {
    for (bool below : {false, true}) {
      DecideOptions o;
      o.permute = true;
      o.permute_below_confidence = 0.5;  // any positive threshold: no reversed row in the first round
      Call call(r.definition, o);
      const RoundPlan first = call.plan();
      EXPECT_EQ(row_letters(first), (std::vector<std::string>{"F"}));
      std::vector<RowResult> results = outputs(first, [&](std::size_t i) { return r.first[i]; });
      const std::vector<double> p = results[0].probabilities;
      // The check's own confidence: max(p) for noul, the decision confidence otherwise; the
      // threshold is set exactly at it, or just above.
      const double c = p.size() == 2 ? std::max(p[0], p[1]) : decision_confidence(p);
      call.options.permute_below_confidence = below ? std::nextafter(c, 2.0) : c;
      call.absorb(first, std::move(results));
      DecideItem& item = call.items[0];
      if (!below) {
        ASSERT_TRUE(item.probabilities) << r.definition;
        EXPECT_FALSE(item.permuted);
        EXPECT_EQ(item.rounds, 1u);
        continue;
      }
      ASSERT_FALSE(item.probabilities) << r.definition;
      const RoundPlan second = call.plan();
      EXPECT_EQ(row_letters(second), (std::vector<std::string>{"R"}));
      // The reversed pass sees the options the other way round and weighs them evenly.
      call.absorb(second, outputs(second, [](std::size_t) { return 1.0; }));
      ASSERT_TRUE(item.probabilities) << r.definition;
      EXPECT_TRUE(item.permuted);
      EXPECT_EQ(item.rounds, 2u);
      const double even = 1.0 / static_cast<double>(p.size());
      for (std::size_t i = 0; i < p.size(); ++i) {
        EXPECT_DOUBLE_EQ((*item.probabilities)[i], (p[i] + even) * 0.5) << r.definition << " " << i;
      }
    }
  }
}

TEST(Rounds, TiedFinalistsGoToTheLowerPosition) {
  DecideOptions o;
  o.max_options_per_pass = 3;
  o.finalists_per_group = 1;
  Call call(choice_of(6), o);
  const RoundPlan first = call.plan();
  call.absorb(first, outputs(first, [](std::size_t) { return 1.0; }));
  EXPECT_EQ(call.items[0].candidates, (std::vector<std::size_t>{0, 3}));
}

TEST(Rounds, ATournamentThatCannotShrinkEndsWithOneFinalGroup) {
  DecideOptions o;
  o.max_options_per_pass = 1;
  Call call(choice_of(5), o);
  const auto weight = [](std::size_t option) { return static_cast<double>(option + 1); };
  const RoundPlan first = call.plan();
  EXPECT_EQ(row_letters(first), (std::vector<std::string>(5, "F")));
  call.absorb(first, outputs(first, weight));
  EXPECT_TRUE(call.items[0].single_final_group);
  const RoundPlan second = call.plan();
  EXPECT_EQ(row_letters(second), (std::vector<std::string>{"FR"}));
  call.absorb(second, outputs(second, weight));
  ASSERT_TRUE(call.items[0].probabilities);
  EXPECT_EQ(call.items[0].rounds, 2u);
  EXPECT_TRUE(call.plan().rows.empty());
}

TEST(Rounds, APooledPrePassRowVotesInTheFirstRound) {
  DecideOptions o;
  o.max_options_per_pass = 4;
  o.finalists_per_group = 1;
  for (bool pooled_votes : {true, false}) {
    Call call(choice_of(5), o);
    // Three stored examples near the pooled vector, all labelled with option 4.
    std::vector<MemoryEntry> entries(3, MemoryEntry{{1.0f, 0.0f}, 4});
    call.tables.question_memories[0] = std::make_shared<const ExperienceMemory>(std::move(entries));
    const RoundPlan first = call.plan(pooled_votes);
    ASSERT_EQ(first.entries[0].prepass.has_value(), pooled_votes);
    EXPECT_EQ(first.rows.size(), pooled_votes ? 3u : 2u);
    call.absorb(first, outputs(first, [](std::size_t option) { return 1.0 / static_cast<double>(option + 1); }),
                pooled_votes);
    const DecideItem& item = call.items[0];
    if (pooled_votes) {
      // The pre-pass row's tokens count; the memory's favourite joins the group winners 0 and 3.
      EXPECT_EQ(call.tokens[0], 10u + 11u + 12u);
      ASSERT_TRUE(item.soft_votes);
      EXPECT_EQ((*item.soft_votes)[4], 1.0);
      EXPECT_EQ(item.neighbors, 3u);
      EXPECT_EQ(item.candidates, (std::vector<std::size_t>{0, 3, 4}));
    } else {
      // With an embedder the votes are the embedder side's, not the rounds'.
      EXPECT_EQ(call.tokens[0], 10u + 11u);
      EXPECT_FALSE(item.soft_votes);
      EXPECT_EQ(item.candidates, (std::vector<std::size_t>{0, 3}));
    }
    // The pre-pass row runs in the first round only.
    EXPECT_FALSE(call.plan(pooled_votes).entries[0].prepass);
  }
}

// A memory the question gives no weight still votes (the answer reports it), but its favourites
// join no round.
TEST(Rounds, TheMemorysFavouritesJoinTheFinalistsOnlyUnderAPositiveWeight) {
  DecideOptions o;
  o.max_options_per_pass = 4;
  o.finalists_per_group = 1;
  for (double weight : {1.0, 0.0}) {
    Call call(choice_of(5), o);
    call.tables.trust_weights[0] = weight;
    std::vector<MemoryEntry> entries(3, MemoryEntry{{1.0f, 0.0f}, 4});
    call.tables.question_memories[0] = std::make_shared<const ExperienceMemory>(std::move(entries));
    const RoundPlan first = call.plan(/*pooled_votes=*/true);
    call.absorb(first, outputs(first, [](std::size_t option) { return 1.0 / static_cast<double>(option + 1); }),
                /*pooled_votes=*/true);
    const DecideItem& item = call.items[0];
    ASSERT_TRUE(item.soft_votes) << weight;
    EXPECT_EQ(item.candidates, weight > 0.0 ? (std::vector<std::size_t>{0, 3, 4}) : (std::vector<std::size_t>{0, 3}))
        << "weight " << weight;
  }
}

TEST(Rounds, ARowShortOfMarkersFailsTheCall) {
  // Three options in one group presented forward and reversed (permute); each row's marker count.
  struct Row {
    const char* name;
    std::size_t forward, reversed;
    const char* error;  // empty: the round may run
  };
  const Row rows[] = {
      {"both rows carry every marker", 3, 3, ""},
      {"the forward row is short", 2, 3, "only 2 of 3"},
      {"the reversed row is short", 3, 2, "only 2 of 3"},
      {"both short: the first row's count", 1, 2, "only 1 of 3"},
  };
  DecideOptions o;
  o.max_options_per_pass = 0;
  o.permute = true;
  Call call(choice_of(3), o);
  const RoundPlan plan = call.plan();
  ASSERT_EQ(row_letters(plan), (std::vector<std::string>{"FR"}));
  for (const Row& r : rows) {
    std::vector<sequence::KethInput> inputs(plan.rows.size());
    inputs[0].markers.resize(r.forward);
    inputs[1].markers.resize(r.reversed);
    const Status status = check_markers(plan, inputs, call.items, call.questions, 64);
    if (*r.error == '\0') {
      EXPECT_TRUE(status.ok()) << r.name;
      continue;
    }
    ASSERT_FALSE(status.ok()) << r.name;
    EXPECT_EQ(status.error().display(), std::string("invalid input: question q: ") + r.error +
                                            " option markers fit in max_len=64 (set max_options_per_pass to shortlist)")
        << r.name;
  }
}

}  // namespace
}  // namespace selvarin::decide::internal
