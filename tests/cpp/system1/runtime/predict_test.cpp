/*
 * Checks how per-question answers are built from probabilities, and how KethModel::predict behaves
 * when run on the fixture model. The table tests feed fixed probability vectors to build_answer
 * and compare the compact JSON text. The Predict fixture loads the model before each test.
 * expected_reply rebuilds every input row with build_model_input, runs it through
 * keth_test::reference, applies the model's temperature with softmax_with_temperature and passes
 * the result to build_answer. expect_same_reply then compares that reply with predict's reply,
 * treating the act probability separately.
 */
#include "system1/runtime/predict.h"

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "keth_test_support.h"
#include "system1/runtime/keth_model.h"
#include "system1/sequence/model_input.h"

namespace selvarin::runtime {
namespace {

using sequence::Question;

// A parse failure is recorded as a test failure naming the text, and a default json::Value is
// returned so the calling test keeps running.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// Every table definition is parsed under the same id "q", so ids never affect these rows.
Question question(std::string_view def) {
  auto q = Question::parse("q", parse(def));
  EXPECT_TRUE(q.ok()) << def;
  return std::move(q).value();
}

// The NaN rows check that numbers that are not finite reach the reply as null rather than failing.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(BuildAnswer, Table) {
  const char* choice_abc = R"({"type": "choice", "instructions": "i", "criteria": ["a", "b", "c"]})";
  const char* choice_ab = R"({"type": "choice", "instructions": "i", "criteria": ["a", "b"]})";
  const char* noul = R"({"type": "noul", "instructions": "i"})";
  const char* score3 = R"({"type": "score", "instructions": "i", "criteria": ["low", {"x": 1.25}, null]})";
  // p is the probability vector in criteria order, act is copied into action.act_probability, and
  // round switches four-decimal rounding on for every number in the answer.
  struct Row {
    const char* definition;
    std::vector<double> p;
    double act;
    bool round;
    const char* answer;  // compact reply text
  };
  // The rows fit confidence = 1 − H/ln n for choice and score, with H the entropy of all n
  // probabilities. For {0.2, 0.5, 0.3}, H ≈ 1.0297 and ln 3 ≈ 1.0986, so the confidence is ≈
  // 0.0628. Ties go to the later label: {0.5, 0.5} picks "b". A noul takes the second entry as its
  // value and the larger entry as its confidence. A one-entry noul gives 0.5 for both. A score is
  // the expected index: 0×0.1 + 1×0.2 + 2×0.7 = 1.6.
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
  // Comparing whole compact strings also pins key order, the number formatting and null for values
  // that are not finite.
  for (const Row& r : rows) {
    json::Value answer = build_answer(r.act, question(r.definition), r.p, r.round);
    EXPECT_EQ(json::to_string(answer), r.answer) << r.definition;
  }
}

TEST(BuildAnswer, Rounding) {
  const std::pair<double, double> rows[] = {{0.03125, 0.0313}, {-0.03125, -0.0313}, {0.00004, 0.0},
                                            {0.99996, 1.0},    {1.5999999999999999, 1.6}, {0.0, 0.0}};
  for (auto [in, out] : rows) EXPECT_EQ(round4(in), out) << in;
  EXPECT_EQ(answer_confidence(std::vector<double>{0.5, 0.5}), 0.0);
  EXPECT_EQ(answer_confidence(std::vector<double>{}), 1.0);
}

// ---- predict through the fixture model ----

class Predict : public ::testing::Test {
 protected:
  // The test is skipped, not failed, when the fixtures carry no onnxruntime library. The model is
  // held by pointer because it only exists once load has succeeded.
  void SetUp() override {
    if (!keth_test::ort_library()) GTEST_SKIP() << "no onnxruntime library in the fixtures";
    auto loaded = KethModel::load((keth_test::fixtures() / "keth").string(), keth_test::load_options(2));
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    model_ = std::make_unique<KethModel>(std::move(loaded).value());
  }
  std::unique_ptr<KethModel> model_;
};

// The four questions cover object criteria (labels with a description or null), array criteria for
// a score, and two noul questions.
const char* kQuestions = R"({
  "pick": {"type": "choice", "instructions": "which option is best", "criteria": {"red": "a red one", "green": null, "blue": "blue"}},
  "rate": {"type": "score", "instructions": "how good", "criteria": ["bad", "good", "best"]},
  "ok": {"type": "noul", "instructions": "is the task done"},
  "open": {"type": "noul", "instructions": "is the file open"}
})";

// The reply the engine must give, computed from the rows and the closed-form network.
json::Value expected_reply(const KethModel& model, const json::Value& state, const json::Value& questions) {
  // The answers are built in question order. input_tokens is the sum of every row's id count, and
  // output_tokens is always 0.
  json::Object answers;
  std::uint64_t tokens = 0;
  for (const auto& [id, def] : questions.as_object()) {
    Question q = std::move(Question::parse(id, def)).value();
    // The final argument makes array states keep their end and all other states keep their start
    // when a row is too long.
    sequence::KethInput row = sequence::build_model_input(model.encoder(), state, q, model.max_len(),
                                                          model.head_max_len(), std::nullopt, state.is_array());
    tokens += row.ids.size();
    keth_test::Reference ref = keth_test::reference(row);
    // The temperature depends on the question kind and on the number of logits, so it is looked up
    // for each question.
    auto p = softmax_with_temperature(ref.logits, model.temperature_for(q.kind, ref.logits.size()));
    answers.push_unique(id, build_answer(ref.act_probability, q, p, true));
  }
  // The key order here (model, answers, usage) is the order that expect_same_reply indexes into.
  json::Object reply;
  reply.push_unique("model", "vond-keth-onnx");
  reply.push_unique("answers", json::Value(std::move(answers)));
  json::Object usage;
  usage.push_unique("input_tokens", json::Value(tokens));
  usage.push_unique("output_tokens", json::Value(std::uint64_t{0}));
  reply.push_unique("usage", json::Value(std::move(usage)));
  return json::Value(std::move(reply));
}

// The act probability comes from a summation whose order the runtime chooses; compare it apart.
void expect_same_reply(const json::Value& got, const json::Value& want, const std::string& label) {
  // Works on copies so that both caller values stay untouched while the action entries are nulled.
  json::Value g = got, w = want;
  auto strip = [](json::Value& reply, std::vector<double>& acts) {
    // The answers object is taken as the reply's second member, and action as the last member of
    // each answer, which is the order build_answer produces.
    json::Object& answers = reply.as_object().value_at(1).as_object();
    for (std::size_t i = 0; i < answers.size(); ++i) {
      json::Object& a = answers.value_at(i).as_object();
      json::Value& action = a.value_at(a.size() - 1);
      acts.push_back(action.get("act_probability")->as_f64());
      // Nulling action lets the rest of the reply be compared as exact text.
      action = json::Value(nullptr);
    }
  };
  std::vector<double> ga, wa;
  strip(g, ga);
  strip(w, wa);
  EXPECT_EQ(json::to_string(g), json::to_string(w)) << label;
  ASSERT_EQ(ga.size(), wa.size()) << label;
  // The tolerance is one step of the four-decimal rounding plus a margin, because sums taken in a
  // different order can round to neighbouring values.
  for (std::size_t i = 0; i < ga.size(); ++i) EXPECT_NEAR(ga[i], wa[i], 1.01e-4) << label;
}

TEST_F(Predict, AnswersMatchTheReferenceNetwork) {
  const json::Value questions = parse(kQuestions);
  // These states cover a bare string, an object, an array of messages, too-long array and object
  // states, and null.
  const char* states[] = {
      R"("the red one is good")",
      R"({"user": "hello", "item": [1, 2.5]})",
      R"([{"role": "user", "content": "red green blue"}, {"role": "agent", "content": "wait"}])",
      // Longer than max_len: arrays keep their end, other states their start.
      R"(["one two three four five six seven eight nine ten one two three four five six seven eight nine ten one two three four five six seven eight nine ten one two three four five six seven eight nine ten done"])",
      R"({"t": "one two three four five six seven eight nine ten one two three four five six seven eight nine ten one two three four five six seven eight nine ten one two three four five six seven eight nine ten done"})",
      "null",
  };
  for (const char* s : states) {
    const json::Value state = parse(s);
    // Each state answers every question in a single predict call, which is then checked against
    // the reference for that state.
    auto reply = model_->predict(state, questions);
    ASSERT_TRUE(reply.ok()) << s << ": " << reply.error().display();
    expect_same_reply(*reply, expected_reply(*model_, state, questions), s);
  }
}

TEST_F(Predict, LongStatesKeepTheRightEnd) {
  const json::Value questions = parse(R"({"ok": {"type": "noul", "instructions": "x"}})");
  // The body repeats "one" to "ten" five times and then ends with "stop", so the row must be cut.
  const std::string body = "one two three four five six seven eight nine ten one two three four five six seven eight nine "
                           "ten one two three four five six seven eight nine ten one two three four five six seven eight "
                           "nine ten one two three four five six seven eight nine ten stop";
  const Question q = std::move(Question::parse("ok", questions.get("ok")[0])).value();
  json::Array arr;
  arr.push_back(json::Value(body));
  sequence::KethInput tail = sequence::build_model_input(model_->encoder(), json::Value(arr), q, model_->max_len(),
                                                         model_->head_max_len(), std::nullopt, true);
  sequence::KethInput head = sequence::build_model_input(model_->encoder(), json::Value(body), q, model_->max_len(),
                                                         model_->head_max_len(), std::nullopt, false);
  // Both rows are cut to the same length of 64 ids, so only the side that was kept differs between
  // them.
  ASSERT_EQ(tail.ids.size(), 64u);
  ASSERT_EQ(head.ids.size(), 64u);
  // Only the first id of each encoded word is searched for.
  const auto stop = model_->encoder().encode("stop");
  const auto one = model_->encoder().encode("one");
  // The tail row ends with `stop` and the closing bracket of the JSON text before the last [SEP].
  EXPECT_NE(std::find(tail.ids.end() - 6, tail.ids.end(), stop[0]), tail.ids.end());
  // The head row loses the end of the text, so "stop" is missing while the opening "one" is still
  // there.
  EXPECT_EQ(std::find(head.ids.begin(), head.ids.end(), stop[0]), head.ids.end());
  EXPECT_NE(std::find(head.ids.begin(), head.ids.end(), one[0]), head.ids.end());
}

TEST_F(Predict, EmptyQuestionsDoNotRunTheModel) {
  // With an empty questions object the reply is built without running the model, and usage reports
  // zero tokens.
  auto reply = model_->predict(parse("\"s\""), parse("{}"));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(json::to_string(*reply),
            R"({"model":"vond-keth-onnx","answers":{},"usage":{"input_tokens":0,"output_tokens":0}})");
}

TEST_F(Predict, Errors) {
  // The question gets twenty long labels, so not every option marker fits inside max_len.
  std::string twenty = R"({"big": {"type": "choice", "instructions": "which one of these options is the best answer", "criteria": [)";
  for (int i = 0; i < 20; ++i) twenty += std::string(i ? ", " : "") + "\"red green blue " + std::to_string(i) + "\"";
  twenty += "]}}";
  struct Row {
    const char* questions;
    std::string message;
  };
  const Row rows[] = {
      {"[]", "invalid input: questions must be an object of id -> definition"},
      {"\"q\"", "invalid input: questions must be an object of id -> definition"},
      {"null", "invalid input: questions must be an object of id -> definition"},
      {R"({"a": {"type": "noul", "instructions": "x"}, "b": {"type": "x"}, "c": 1})",
       R"(invalid input: question b: unknown type Some("x"); use one of [choice, noul, score])"},
      // Header room 8 after the capped pieces of 4: markers at 10, 14, ..., 62 fit in 64.
      {twenty.c_str(), "invalid input: question big: only 14 of 20 option markers fit in max_len=64 (head_max_len=24)"},
  };
  for (const Row& r : rows) {
    // Every row uses the same state, so the error text depends only on the questions.
    auto reply = model_->predict(parse("\"s\""), parse(r.questions));
    ASSERT_FALSE(reply.ok()) << r.questions;
    EXPECT_EQ(reply.error().display(), r.message) << r.questions;
  }
}

TEST_F(Predict, ConcurrentCallsAgree) {
  const json::Value questions = parse(kQuestions);
  const json::Value state = parse(R"({"user": "is the red one good"})");
  // A single reply made outside the threads serves as the exact text that every concurrent call
  // must reproduce.
  auto first = model_->predict(state, questions);
  ASSERT_TRUE(first.ok());
  const std::string want = json::to_string(*first);
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, so the threads never write to a shared counter.
  std::vector<int> mismatches(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto r = model_->predict(state, questions);
        // The comparison is exact, act probability included, unlike the tolerant comparison
        // against the reference.
        if (!r.ok() || json::to_string(*r) != want) ++mismatches[t];
      }
    });
  }
  // All threads are joined before any counter is read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace selvarin::runtime
