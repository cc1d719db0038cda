// What the model rows of the decision side cost, on the fixture model: a row costs its own ids, and
// a tournament group costs its options, whatever the number of options of the question. Measured in
// heap bytes (allocation_meter.h), which depend on the code alone, never in time.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keth_test_support.h"
#include "support/allocation_meter.h"
#include "system1/decide/pipeline_internal.h"
#include "system1/decide/rounds.h"
#include "system1/decide/rows.h"

namespace selvarin::decide {
namespace {

class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!keth_test::ort_library()) GTEST_SKIP() << "no onnxruntime library in the fixtures";
    auto loaded = runtime::KethModel::load((keth_test::fixtures() / "keth").string(), keth_test::load_options());
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    model_ = std::make_unique<runtime::KethModel>(std::move(loaded).value());
  }
  std::unique_ptr<runtime::KethModel> model_;
};

// A choice question of n options whose texts all encode to the same number of ids (three words of
// the fixture vocabulary), so rows differ only by what they are made of, not by their lengths.
std::vector<KeyedQuestion> choice_of(std::size_t n) {
  static const char* const kWords[] = {"red", "green", "blue", "one", "two", "three", "four", "five",
                                       "six", "seven", "eight", "nine", "ten", "task", "done", "run",
                                       "stop", "go", "wait", "hello", "world", "good", "bad", "best",
                                       "worst", "open", "close", "read", "write", "file"};
  constexpr std::size_t w = std::size(kWords);
  json::Array criteria;
  for (std::size_t i = 0; i < n; ++i) {
    criteria.push_back(json::Value(std::string(kWords[i % w]) + " " + kWords[(i / w) % w] + " " +
                                   kWords[(i / (w * w)) % w]));
  }
  json::Object def;
  def.push_unique("type", "choice");
  def.push_unique("instructions", "which option fits the state");
  def.push_unique("criteria", json::Value(std::move(criteria)));
  json::Object questions;
  questions.push_unique("q", json::Value(std::move(def)));
  auto read = read_questions(json::Value(std::move(questions)));
  EXPECT_TRUE(read.ok());
  return std::move(read).value();
}

// `embed`, `learn` and `predict` build one row per (state, question) presenting every option: a
// row costs the same for 200 options as for 20,000 (both overflow max_len), the options being laid
// out once per question.
TEST_F(Rows, AWholeQuestionRowCostsTheSameWhateverTheOptionCount) {
  auto bytes_per_row = [&](std::size_t n) {
    const std::vector<KeyedQuestion> questions = choice_of(n);
    const EncodedQuestions encoded(model_->encoder(), questions);
    auto bytes = [&](std::size_t states) {
      const std::vector<json::Value> same(states, json::Value("the agent should read the file"));
      std::vector<RowPair> pairs;
      for (std::size_t s = 0; s < states; ++s) pairs.push_back({s, 0});
      testing::AllocationMeter meter;
      const std::vector<sequence::KethInput> rows = whole_question_rows(model_->shape(), encoded, same, pairs);
      EXPECT_EQ(rows.back().ids.size(), model_->max_len()) << n;
      return meter.bytes();
    };
    bytes(1);  // first uses of per-thread scratch happen here, not in the counts below
    return (bytes(9) - bytes(1)) / 8;
  };
  EXPECT_EQ(bytes_per_row(20000), bytes_per_row(200));
}

// A tournament round of groups of 4: its rows cost the same per group for 500, 1,000 and 2,000
// options, so the round costs in proportion to its rows, never rows times options.
TEST_F(Rows, ATournamentRoundCostsItsGroupsNotTheQuestion) {
  DecideOptions options;
  options.max_options_per_pass = 4;
  auto round_bytes = [&](std::size_t n) {
    const std::vector<KeyedQuestion> questions = choice_of(n);
    const std::vector<json::Value> states{json::Value("the agent should read the file")};
    QuestionTables tables;
    tables.question_memories = {nullptr};
    tables.trust_weights = {options.experience_weight};
    tables.memory_first_plans = {std::nullopt};
    tables.override_trusts = {0.0};
    const std::vector<internal::DecideItem> items{internal::make_item(0, 0, questions[0].question, options)};
    const internal::CallFrame frame{states, questions, options, tables};
    const internal::RoundPlan plan = internal::plan_round(items, frame, /*pooled_votes=*/false);
    EXPECT_EQ(plan.rows.size(), n / 4);
    RoundRows rows(*model_, states, questions);
    testing::AllocationMeter meter;
    const std::vector<sequence::KethInput> built = rows.build(plan, items);
    return meter.bytes();
  };
  round_bytes(500);  // first uses of per-thread scratch happen here, not in the counts below
  const std::uint64_t b500 = round_bytes(500), b1000 = round_bytes(1000), b2000 = round_bytes(2000);
  // Bytes = (once per call) + 125 groups × (per group) for 500 options, and so on.
  EXPECT_EQ(b2000 - b1000, 2 * (b1000 - b500));
}

}  // namespace
}  // namespace selvarin::decide
