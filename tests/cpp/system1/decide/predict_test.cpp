// `predict` through the fixture model: the answers equal those the closed-form network gives for
// the rows, long states keep the right end, and its errors.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "keth_test_support.h"
#include "system1/decide/answer.h"
#include "system1/decide/decider.h"
#include "system1/runtime/keth_model.h"
#include "system1/sequence/model_input.h"
#include "support/test_support.h"

namespace selvarin::decide {
namespace {

using sequence::Question;
using test_support::parse;

// Each test loads the fixture model again and gets its own Decider. Without an onnxruntime library
// every test is skipped instead of failing.
class Predict : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!keth_test::ort_library()) GTEST_SKIP() << "no onnxruntime library in the fixtures";
    auto loaded = runtime::KethModel::load((keth_test::fixtures() / "keth").string(), keth_test::load_options(2));
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    decider_ = std::make_unique<Decider>(std::move(loaded).value());
  }
  // The decider's own model, so reference rows are built with the same shape, encoder and
  // temperatures the engine uses.
  const runtime::KethModel& model() const { return decider_->model(); }
  std::unique_ptr<Decider> decider_;
};

// Covers a choice question whose criteria are an object with a null description, a score question
// and two noul questions, so every answer kind and both criteria forms reach the model.
const char* kQuestions = R"({
  "pick": {"type": "choice", "instructions": "which option is best", "criteria": {"red": "a red one", "green": null, "blue": "blue"}},
  "rate": {"type": "score", "instructions": "how good", "criteria": ["bad", "good", "best"]},
  "ok": {"type": "noul", "instructions": "is the task done"},
  "open": {"type": "noul", "instructions": "is the file open"}
})";

// The reply the engine must give, computed from the rows and the closed-form network.
json::Value expected_reply(const runtime::KethModel& model, const json::Value& state, const json::Value& questions) {
  // Answers go in the order the questions are read, and input_tokens is the sum of the ids of
  // every question's row. With two noul questions, for example, each row's length is added once.
  json::Object answers;
  std::uint64_t tokens = 0;
  for (const auto& [id, def] : questions.as_object()) {
    Question q = std::move(Question::parse(id, def)).value();
    // Passing state.is_array() as the last flag makes array states keep their end and other states
    // keep their start, matching the long-state cases below.
    sequence::KethInput row = sequence::build_model_input(model.shape(), state, q, std::nullopt, state.is_array());
    tokens += row.ids.size();
    keth_test::Reference ref = keth_test::reference(row);
    // Probabilities come from the reference logits softened with the temperature the model picks
    // for this kind and option count.
    auto p = runtime::softmax_with_temperature(ref.logits, model.temperature_for(q.kind, ref.logits.size()));
    answers.push_unique(id, build_answer(ref.act_probability, q, p, true));
  }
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
  // The comparison is exact text except for act_probability. strip takes reply member 1 to be
  // "answers" (the order is model, answers, usage) and each answer's last member to be the action
  // object. It records act_probability and replaces that member with null, so the remaining text
  // must match exactly and the act values are compared within 1.01e-4.
  json::Value g = got, w = want;
  auto strip = [](json::Value& reply, std::vector<double>& acts) {
    json::Object& answers = reply.as_object().value_at(1).as_object();
    for (std::size_t i = 0; i < answers.size(); ++i) {
      json::Object& a = answers.value_at(i).as_object();
      json::Value& action = a.value_at(a.size() - 1);
      acts.push_back(action.get("act_probability")->as_f64());
      action = json::Value(nullptr);
    }
  };
  std::vector<double> ga, wa;
  strip(g, ga);
  strip(w, wa);
  EXPECT_EQ(json::to_string(g), json::to_string(w)) << label;
  ASSERT_EQ(ga.size(), wa.size()) << label;
  for (std::size_t i = 0; i < ga.size(); ++i) EXPECT_NEAR(ga[i], wa[i], 1.01e-4) << label;
}

TEST_F(Predict, AnswersMatchTheReferenceNetwork) {
  const json::Value questions = parse(kQuestions);
  // Covers a string, an object, a message array and null, plus two states longer than max_len, one
  // in an array and one in an object, which check both truncation directions against the
  // reference.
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
    auto reply = decider_->predict(state, questions);
    ASSERT_TRUE(reply.ok()) << s << ": " << reply.error().display();
    expect_same_reply(*reply, expected_reply(model(), state, questions), s);
  }
}

TEST_F(Predict, LongStatesKeepTheRightEnd) {
  const json::Value questions = parse(R"({"ok": {"type": "noul", "instructions": "x"}})");
  // Long enough to overflow the 64-id row; "one" opens it and "stop" ends it, so which word
  // survives shows which end was kept.
  const std::string body = "one two three four five six seven eight nine ten one two three four five six seven eight nine "
                           "ten one two three four five six seven eight nine ten one two three four five six seven eight "
                           "nine ten one two three four five six seven eight nine ten stop";
  const Question q = std::move(Question::parse("ok", questions.get("ok")[0])).value();
  json::Array arr;
  arr.push_back(json::Value(body));
  // The same text is built once as an array (true, which keeps the end) and once as a plain string
  // (false, which keeps the start). Both must fill the row to exactly 64 ids.
  sequence::KethInput tail = sequence::build_model_input(model().shape(), json::Value(arr), q, std::nullopt, true);
  sequence::KethInput head = sequence::build_model_input(model().shape(), json::Value(body), q, std::nullopt, false);
  ASSERT_EQ(tail.ids.size(), 64u);
  ASSERT_EQ(head.ids.size(), 64u);
  const auto stop = model().encoder().encode("stop");
  const auto one = model().encoder().encode("one");
  // The tail row ends with `stop` and the closing bracket of the JSON text before the last [SEP].
  EXPECT_NE(std::find(tail.ids.end() - 6, tail.ids.end(), stop[0]), tail.ids.end());
  // The head row loses the final word but keeps the first one.
  EXPECT_EQ(std::find(head.ids.begin(), head.ids.end(), stop[0]), head.ids.end());
  EXPECT_NE(std::find(head.ids.begin(), head.ids.end(), one[0]), head.ids.end());
}

TEST_F(Predict, EmptyQuestionsDoNotRunTheModel) {
  // With no questions no row is built, so the reply carries empty answers and zero input tokens.
  auto reply = decider_->predict(parse("\"s\""), parse("{}"));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(json::to_string(*reply),
            R"({"model":"vond-keth-onnx","answers":{},"usage":{"input_tokens":0,"output_tokens":0}})");
}

TEST_F(Predict, Errors) {
  // Twenty options with long labels, more than the 14 markers that fit, so the question must be
  // refused instead of being cut short.
  std::string twenty = R"({"big": {"type": "choice", "instructions": "which one of these options is the best answer", "criteria": [)";
  for (int i = 0; i < 20; ++i) twenty += std::string(i ? ", " : "") + "\"red green blue " + std::to_string(i) + "\"";
  twenty += "]}}";
  struct Row {
    const char* questions;
    std::string message;
  };
  // The questions must be an object. In the mixed row both b and c are invalid, but the expected
  // message names only b.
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
    auto reply = decider_->predict(parse("\"s\""), parse(r.questions));
    ASSERT_FALSE(reply.ok()) << r.questions;
    EXPECT_EQ(reply.error().display(), r.message) << r.questions;
  }
}

// Six threads make 25 calls each and compare the whole reply text, act_probability included,
// against one earlier call. Each thread counts its mismatches in its own slot, so no counter is
// shared between threads.
TEST_F(Predict, ConcurrentCallsAgree) {
  const json::Value questions = parse(kQuestions);
  const json::Value state = parse(R"({"user": "is the red one good"})");
  auto first = decider_->predict(state, questions);
  ASSERT_TRUE(first.ok());
  const std::string want = json::to_string(*first);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto r = decider_->predict(state, questions);
        if (!r.ok() || json::to_string(*r) != want) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace selvarin::decide
