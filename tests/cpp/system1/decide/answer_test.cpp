// The answer stage without a model: answer records, the confidence measure and its two NaN
// readings, the decision metadata of finished items, and the replies.
#include "system1/decide/answer.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "support/test_support.h"

namespace selvarin::decide {
namespace {

using internal::DecideItem;
using sequence::Question;
using test_support::parse;

// Builds question "q" from a JSON definition. A definition that does not parse fails the running
// test, naming the definition.
Question question(std::string_view def) {
  auto q = Question::parse("q", parse(def));
  EXPECT_TRUE(q.ok()) << def;
  return std::move(q).value();
}

// A quiet NaN, fed in as probabilities and as act probability to check how non-finite numbers are
// read and written.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(BuildAnswer, Table) {
  const char* choice_abc = R"({"type": "choice", "instructions": "i", "criteria": ["a", "b", "c"]})";
  const char* choice_ab = R"({"type": "choice", "instructions": "i", "criteria": ["a", "b"]})";
  const char* noul = R"({"type": "noul", "instructions": "i"})";
  const char* score3 = R"({"type": "score", "instructions": "i", "criteria": ["low", {"x": 1.25}, null]})";
  // p holds one probability per criterion (for noul, P(false) then P(true)). act is the act
  // probability, and round chooses whether the numbers pass through round4.
  struct Row {
    const char* definition;
    std::vector<double> p;
    double act;
    bool round;
    const char* answer;  // compact reply text
  };
  // A noul reply writes the second probability and, as confidence, the larger of the two: 0.3, 0.7
  // gives 0.7 and 0.7, and 0.8, 0.2 gives 0.2 and 0.8. A single probability gives 0.5 for both.
  // The score is the probability-weighted index, 0×0.1 + 1×0.2 + 2×0.7 = 1.6, written unrounded as
  // 1.5999999999999999. Its legend maps each index to its criterion as given, null included.
  const Row rows[] = {
      {choice_abc, {0.2, 0.5, 0.3}, 0.25, true,
       R"({"type":"choice","choice":"b","probabilities":{"a":0.2,"b":0.5,"c":0.3},"confidence":0.0628,"action":{"act_probability":0.25}})"},
      {choice_ab, {0.5, 0.5}, 0.5, true,
       R"({"type":"choice","choice":"b","probabilities":{"a":0.5,"b":0.5},"confidence":0.0,"action":{"act_probability":0.5}})"},
      {choice_ab, {1.0, 0.0}, 0.123456, true,
       R"({"type":"choice","choice":"a","probabilities":{"a":1.0,"b":0.0},"confidence":1.0,"action":{"act_probability":0.1235}})"},
      {choice_abc, {0.4, 0.4, 0.2}, 0.5, true,
       R"({"type":"choice","choice":"b","probabilities":{"a":0.4,"b":0.4,"c":0.2},"confidence":0.0398,"action":{"act_probability":0.5}})"},
      {R"({"type": "choice", "instructions": "i", "criteria": ["x"]})", {1.0}, 0.5, true,
       R"({"type":"choice","choice":"x","probabilities":{"x":1.0},"confidence":1.0,"action":{"act_probability":0.5}})"},
      // A repeated label keeps its first position and takes the later value.
      {R"({"type": "choice", "instructions": "i", "criteria": ["a", "b", "a"]})", {0.1, 0.3, 0.6}, 0.5, true,
       R"({"type":"choice","choice":"a","probabilities":{"a":0.6,"b":0.3},"confidence":0.1827,"action":{"act_probability":0.5}})"},
      {noul, {0.3, 0.7}, 0.5, true,
       R"({"type":"noul","noul":0.7,"confidence":0.7,"action":{"act_probability":0.5}})"},
      {noul, {0.8, 0.2}, 0.5, true,
       R"({"type":"noul","noul":0.2,"confidence":0.8,"action":{"act_probability":0.5}})"},
      {noul, {1.0}, 0.5, true, R"({"type":"noul","noul":0.5,"confidence":0.5,"action":{"act_probability":0.5}})"},
      {score3, {0.1, 0.2, 0.7}, 0.5, true,
       R"({"type":"score","score":1.6,"legend":{"0":"low","1":{"x":1.25},"2":null},"probabilities":{"0":0.1,"1":0.2,"2":0.7},"confidence":0.2702,"action":{"act_probability":0.5}})"},
      {score3, {0.1, 0.2, 0.7}, 0.5, false,
       R"({"type":"score","score":1.5999999999999999,"legend":{"0":"low","1":{"x":1.25},"2":null},"probabilities":{"0":0.1,"1":0.2,"2":0.7},"confidence":0.27015330083790245,"action":{"act_probability":0.5}})"},
      // Halves round away from zero: 1/32 × 10000 = 312.5 exactly.
      {noul, {0.96875, 0.03125}, 0.03125, true,
       R"({"type":"noul","noul":0.0313,"confidence":0.9688,"action":{"act_probability":0.0313}})"},
      // Numbers that are not finite are written as null; a choice with no number has no choice.
      {choice_ab, {kNaN, kNaN}, kNaN, true,
       R"({"type":"choice","choice":null,"probabilities":{"a":null,"b":null},"confidence":0.0,"action":{"act_probability":null}})"},
      {choice_abc, {0.2, kNaN, 0.1}, 0.5, true,
       R"({"type":"choice","choice":"a","probabilities":{"a":0.2,"b":null,"c":0.1},"confidence":0.0,"action":{"act_probability":0.5}})"},
      {noul, {kNaN, kNaN}, 0.5, true, R"({"type":"noul","noul":null,"confidence":null,"action":{"act_probability":0.5}})"},
      {score3, {kNaN, 0.5, 0.5}, 0.5, true,
       R"({"type":"score","score":null,"legend":{"0":"low","1":{"x":1.25},"2":null},"probabilities":{"0":null,"1":0.5,"2":0.5},"confidence":0.0,"action":{"act_probability":0.5}})"},
  };
  // In the repeated-label row the confidence 0.1827 still comes from all three values 0.1, 0.3,
  // 0.6. A choice passes over NaN entries (0.2, NaN, 0.1 chooses a) while its confidence falls to
  // 0.0. A noul of NaNs writes its confidence as null.
  for (const Row& r : rows) {
    json::Value answer = build_answer(r.act, question(r.definition), r.p, r.round);
    EXPECT_EQ(json::to_string(answer), r.answer) << r.definition;
  }
}

TEST(BuildAnswer, Rounding) {
  const std::pair<double, double> rows[] = {{0.03125, 0.0313}, {-0.03125, -0.0313}, {0.00004, 0.0},
                                            {0.99996, 1.0},    {1.5999999999999999, 1.6}, {0.0, 0.0}};
  for (auto [in, out] : rows) EXPECT_EQ(round4(in), out) << in;
}


// An empty vector and one with a single 1.0 give 1, and a uniform pair gives 0. Zeros add no
// entropy, so 0, 0 also gives 1. For 0.9, 0.1 the entropy is 0.3251 nats, which is 0.469 of ln 2,
// leaving 0.531.
TEST(DecisionConfidence, Values) {
  struct Case {
    std::vector<double> p;
    double want;
  };
  for (const Case& c : {Case{{}, 1.0}, Case{{1.0}, 1.0}, Case{{1.0, 0.0}, 1.0}, Case{{0.5, 0.5}, 0.0},
                        Case{{0.7, 0.2, 0.1}, 0.2702}, Case{{0.0, 0.0}, 1.0}, Case{{0.9, 0.1}, 0.531}}) {
    // Compared after round4, since the measure itself is not exactly the four-digit value.
    EXPECT_EQ(round4(decision_confidence(c.p)), c.want) << ::testing::PrintToString(c.p);
  }
}

// One measure, two readings of a NaN: the answer record writes 0.0, a tournament's confidence over
// its final candidates stays NaN and is written as null (and hands the answer off under a minimum).
TEST(DecisionConfidence, NaNIsZeroInTheRecordAndNullForATournament) {
  const std::vector<double> p = {kNaN, 0.5};
  EXPECT_TRUE(std::isnan(decision_confidence(p)));
  const Question choice = question(R"({"type": "choice", "instructions": "i", "criteria": ["a", "b"]})");
  EXPECT_EQ(json::to_string(*build_answer(0.5, choice, p, true).get("confidence")), "0.0");

  DecideItem item;
  item.tournament = true;
  item.candidates = {0, 1};
  item.probabilities = p;
  DecideOptions o;
  o.min_confidence = 0.1;
  const json::Value answer = decision_answer(item, choice, 2.0, o);
  EXPECT_EQ(json::to_string(*answer.get("confidence")), "null");
  EXPECT_EQ(json::to_string(*answer.get("vond")->get("handoff")), "true");
}

// A finished choice item over three options with the given final probabilities.
DecideItem finished(std::vector<double> probabilities) {
  DecideItem item;
  item.candidates = {0, 1, 2};
  item.probabilities = std::move(probabilities);
  item.rounds = 1;
  return item;
}

const char* kChoice3 = R"({"type": "choice", "instructions": "i", "criteria": ["a", "b", "c"]})";

// Out of scope is judged against the largest final probability (0.5 here) and against the item's
// max_similarity. Only a value strictly below its threshold marks the answer, and a missing or NaN
// similarity does not. In every row handoff equals out_of_scope, so a confidence of 0.0628 alone
// does not hand off under default options.
TEST(DecisionAnswer, OutOfScopeOnlyStrictlyBelowItsThresholds) {
  struct Row {
    const char* name;
    std::optional<double> below_probability, min_similarity, max_similarity;
    bool out_of_scope;
  };
  // The largest final probability is 0.5.
  const Row rows[] = {
      {"top probability below", 0.5000001, std::nullopt, std::nullopt, true},
      {"top probability equal", 0.5, std::nullopt, std::nullopt, false},
      {"similarity below", std::nullopt, 0.25, 0.2499, true},
      {"similarity equal", std::nullopt, 0.25, 0.25, false},
      {"no similarity measured", std::nullopt, 0.25, std::nullopt, false},
      {"similarity NaN", std::nullopt, 0.25, kNaN, false},
  };
  const Question q = question(kChoice3);
  for (const Row& r : rows) {
    // A fresh item for each row, so one row's similarity does not carry into the next.
    DecideItem item = finished({0.2, 0.5, 0.3});
    item.max_similarity = r.max_similarity;
    DecideOptions o;
    o.oos_below_probability = r.below_probability;
    o.oos_min_similarity = r.min_similarity;
    const json::Value meta = *decision_answer(item, q, 2.0, o).get("vond");
    EXPECT_EQ(meta.get("out_of_scope")->as_bool(), r.out_of_scope) << r.name;
    EXPECT_EQ(meta.get("handoff")->as_bool(), r.out_of_scope) << r.name;
  }
}

// An answer is handed off only when its confidence is strictly below `min_confidence`, and never
// under a minimum of 0.
TEST(DecisionAnswer, HandoffOnlyStrictlyBelowTheMinimumConfidence) {
  const Question noul = question(R"({"type": "noul", "instructions": "i"})");
  // P(true) 0.75: confidence 0.75, exactly as written rounded or not.
  DecideItem item;
  item.candidates = {0, 1};
  item.probabilities = std::vector<double>{0.25, 0.75};
  item.rounds = 1;
  struct Row {
    double min_confidence;
    bool handoff;
  };
  // std::nextafter(0.75, 1.0) is the smallest double above 0.75. It is the least minimum under
  // which a confidence of 0.75 counts as strictly below and is handed off.
  const Row rows[] = {{0.0, false}, {0.5, false}, {0.75, false}, {std::nextafter(0.75, 1.0), true}, {1.0, true}};
  for (const Row& r : rows) {
    DecideOptions o;
    o.min_confidence = r.min_confidence;
    const json::Value answer = decision_answer(item, noul, 2.0, o);
    // ASSERT ends the loop if the confidence ever differs, since every handoff row assumes 0.75.
    ASSERT_EQ(json::to_string(*answer.get("confidence")), "0.75");
    EXPECT_EQ(answer.get("vond")->get("handoff")->as_bool(), r.handoff) << r.min_confidence;
  }
}

// The third argument of decision_answer reappears as effective_weight, and neighbors is reported
// as set. memory_top_p is the top vote itself (0.8 in the last row), and three equal zero votes
// put memory_top at index 2.
TEST(DecisionAnswer, ExperienceReport) {
  struct Row {
    std::vector<double> votes;
    double weight;
    const char* report;
  };
  const Row rows[] = {
      // Equal largest votes: the last of them; the weight is rounded like the top vote.
      {{0.4, 0.4, 0.2}, 1.23456789,
       R"({"neighbors":5,"memory_top":1,"memory_top_p":0.4,"effective_weight":1.2346,"override":false,"memory_first":false})"},
      {{0.0, 0.0, 0.0}, 2.0,
       R"({"neighbors":5,"memory_top":2,"memory_top_p":0.0,"effective_weight":2.0,"override":false,"memory_first":false})"},
      {{0.123456, 0.8, 0.076544}, 0.0,
       R"({"neighbors":5,"memory_top":1,"memory_top_p":0.8,"effective_weight":0.0,"override":false,"memory_first":false})"},
  };
  const Question q = question(kChoice3);
  for (const Row& r : rows) {
    DecideItem item = finished({0.2, 0.5, 0.3});
    item.soft_votes = r.votes;
    item.neighbors = 5;
    DecideOptions o;
    o.round_probabilities = false;  // the report rounds whatever this says
    const json::Value answer = decision_answer(item, q, r.weight, o);
    EXPECT_EQ(json::to_string(*answer.get("vond")->get("experience")), r.report);
  }
}

// The confidence is taken over the two final candidates only: 0.9, 0.1 gives 0.531, as in the
// DecisionConfidence table, not a measure over all 20 options. The shortlist names those
// candidates by their criteria, o2 and o7.
TEST(DecisionAnswer, TournamentConfidenceAndShortlistCoverTheFinalCandidates) {
  std::string criteria;
  for (int i = 0; i < 20; ++i) criteria += std::string(i ? ", " : "") + "\"o" + std::to_string(i) + "\"";
  const Question q = question(R"({"type": "choice", "instructions": "i", "criteria": [)" + criteria + "]}");
  DecideItem item;
  item.tournament = true;
  item.candidates = {2, 7};
  item.probabilities = std::vector<double>(20, 0.0);
  (*item.probabilities)[2] = 0.9;
  (*item.probabilities)[7] = 0.1;
  item.rounds = 2;
  const json::Value answer = decision_answer(item, q, 2.0, DecideOptions{});
  EXPECT_EQ(json::to_string(*answer.get("confidence")), "0.531");
  EXPECT_EQ(json::to_string(*answer.get("vond")),
            R"({"strategy":"tournament","permuted":true,"rounds":2,"handoff":false,"out_of_distribution":false,"cached":false,"shortlist":["o2","o7"]})");
}

// cached_text leaves the answer it reads untouched and returns its text with vond.cached set to
// true. Setting the flag back to false gives exactly the original text, key order included.
TEST(DecisionAnswer, TheCachedTextShowsAHit) {
  json::Value answer = decision_answer(finished({0.2, 0.5, 0.3}), question(kChoice3), 2.0, DecideOptions{});
  const std::string before = json::to_string(answer);
  const std::string text = cached_text(answer);
  EXPECT_EQ(json::to_string(answer), before);
  json::Value hit = parse(text);
  EXPECT_EQ(json::to_string(*hit.get("vond")->get("cached")), "true");
  hit.as_object().find("vond")->as_object().set("cached", false);
  EXPECT_EQ(json::to_string(hit), before);
}

}  // namespace
}  // namespace selvarin::decide
