// Learning on the fixture keth model (pooled space) and the fixture embedder (text space): what is
// stored, what is reported, that a failed call stores nothing, and how learns, decisions and a
// thread's end share the memory's locks. Label reading needs no model.
#include "system1/decide/learn.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "keth_test_support.h"
#include "system1/decide/decider.h"
#include "system1/embedder/embedder.h"
#include "system1/runtime/runtime.h"
#include "support/test_support.h"

namespace selvarin::decide {

namespace {

using test_support::parse;

sequence::Question question(std::string_view id, std::string_view definition) {
  auto q = sequence::Question::parse(id, parse(definition));
  EXPECT_TRUE(q.ok()) << definition;
  return std::move(q).value();
}

// How long a test waits for a call that must not be held up before it calls that a failure rather
// than hang: far more than any of these calls takes.
constexpr std::chrono::seconds kGenerousWait{30};

// What these tests hear of a Decider: how often each point was passed, and a hook that runs at every
// point, on the thread that passes it.
class Points final : public DeciderObserver {
 public:
  void passed(Point point) override {
    std::function<void(Point)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++passed_[static_cast<std::size_t>(point)];
      hook = hook_;
    }
    changed_.notify_all();
    if (hook) hook(point);
  }
  void set_hook(std::function<void(Point)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }
  std::size_t count(Point point) const {
    std::lock_guard<std::mutex> lock(mu_);
    return passed_[static_cast<std::size_t>(point)];
  }
  // Waits until `a` or `b` has been passed more often than `a_before` and `b_before` times; returns
  // which one was (nothing after a generous wait).
  std::optional<Point> await_either(Point a, std::size_t a_before, Point b, std::size_t b_before) const {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Point> first;
    changed_.wait_for(lock, kGenerousWait, [&] {
      if (passed_[static_cast<std::size_t>(a)] > a_before) first = a;
      else if (passed_[static_cast<std::size_t>(b)] > b_before) first = b;
      return first.has_value();
    });
    return first;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::size_t passed_[3] = {};
  std::function<void(Point)> hook_;
};

using Point = DeciderObserver::Point;

class LearnFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!keth_test::ort_library()) GTEST_SKIP() << "no onnxruntime library in the fixtures";
    decider_ = load("keth", &points_);
  }
  void TearDown() override {
    points_.set_hook({});
    for (std::thread& reader : readers_) reader.join();
  }
  static std::shared_ptr<Decider> load(const char* name, DeciderObserver* observer = nullptr) {
    auto model = runtime::KethModel::load((keth_test::fixtures() / name).string(), keth_test::load_options());
    EXPECT_TRUE(model.ok()) << model.error().display();
    return std::make_shared<Decider>(std::move(model).value(), observer);
  }
  // Starts a decision's read of the experience on another thread and tells, once that read has got
  // in or had to wait, whether it got in (nothing when it did neither). The thread is joined at
  // the test's end, after whatever held the experience has let go of it.
  std::optional<bool> a_decision_reads_now() {
    const std::size_t read_before = points_.count(Point::ExperienceRead);
    const std::size_t busy_before = points_.count(Point::ExperienceBusy);
    readers_.emplace_back([this] {
      auto parsed = read_questions(questions_);
      ASSERT_TRUE(parsed.ok());
      (void)decider_->question_tables(*parsed, DecideOptions{});
    });
    const std::optional<Point> first =
        points_.await_either(Point::ExperienceRead, read_before, Point::ExperienceBusy, busy_before);
    if (!first) return std::nullopt;
    return *first == Point::ExperienceRead;
  }
  Result<json::Value> learn(Decider& d, std::string_view states, std::string_view labels) {
    const json::Value s = parse(states);
    const json::Value l = parse(labels);
    return d.learn(s.as_array(), questions_, l.as_array());
  }
  json::Value questions_ = parse(R"({
    "kind": {"type": "choice", "instructions": "Which kind?", "criteria": ["bug", "feature"]},
    "urgent": {"type": "noul", "instructions": "Is it urgent?"},
    "same": {"type": "choice", "instructions": "Which kind?", "criteria": ["bug", "feature"]}})");
  Points points_;  // outlives decider_
  std::shared_ptr<Decider> decider_;
  std::vector<std::thread> readers_;
};

TEST(ReadLabels, Table) {
  const sequence::Question choice = question("c", R"({"type":"choice","instructions":"i","criteria":["a","2","b"]})");
  const sequence::Question numeric = question("n", R"({"type":"choice","instructions":"i","criteria":[1e-05, true, null]})");
  const sequence::Question score = question("s", R"({"type":"score","instructions":"i","criteria":["lo","mid","hi"]})");
  const sequence::Question noul = question("y", R"({"type":"noul","instructions":"i"})");
  struct Row {
    const sequence::Question* q;
    const char* label;
    std::optional<std::uint64_t> want;  // none: the bad label error
  };
  const Row rows[] = {
      {&choice, R"("a")", 0},
      {&choice, R"("b")", 2},
      {&choice, R"(2)", 1},  // the text 2 is one of the labels
      {&choice, R"(0)", std::nullopt},
      {&choice, R"("A")", std::nullopt},
      {&choice, R"(" a")", std::nullopt},
      {&numeric, R"(1e-05)", 0},  // compared in the form the labels were built with
      {&numeric, R"(true)", 1},
      {&numeric, R"(null)", 2},
      {&score, R"(0)", 0},
      {&score, R"(2)", 2},
      {&score, R"(3)", std::nullopt},
      {&score, R"(-1)", std::nullopt},
      {&score, R"(1.0)", std::nullopt},
      {&score, R"(1e0)", std::nullopt},
      {&score, R"("1")", std::nullopt},
      {&noul, R"(true)", 1},
      {&noul, R"(false)", 0},
      {&noul, R"(1)", 1},
      {&noul, R"(0)", 0},
      {&noul, R"("TRUE")", 1},
      {&noul, R"("False")", 0},
      {&noul, R"("yes")", std::nullopt},
      {&noul, R"(1.0)", std::nullopt},
      {&noul, R"("1")", std::nullopt},
      {&noul, R"(2)", std::nullopt},
      {&noul, R"(" true")", std::nullopt},
      {&noul, R"(null)", std::nullopt},
  };
  for (const Row& row : rows) {
    const json::Value label = parse(row.label);
    const Result<std::uint64_t> got = read_labels(*row.q, label);
    if (row.want) {
      ASSERT_TRUE(got.ok()) << row.q->id << " " << row.label << ": " << got.error().display();
      EXPECT_EQ(*got, *row.want) << row.q->id << " " << row.label;
    } else {
      ASSERT_FALSE(got.ok()) << row.q->id << " " << row.label;
      EXPECT_EQ(got.error().display(),
                "invalid input: question " + row.q->id + ": bad label " + json::to_string(label));
    }
  }
}

TEST(PredictedOption, Table) {
  const sequence::Question choice = question("c", R"({"type":"choice","instructions":"i","criteria":["a","b","a"]})");
  const sequence::Question score = question("s", R"({"type":"score","instructions":"i","criteria":["lo","mid","hi"]})");
  const sequence::Question noul = question("y", R"({"type":"noul","instructions":"i"})");
  struct Row {
    const sequence::Question* q;
    const char* answer;
    std::optional<std::uint64_t> want;
  };
  const Row rows[] = {
      {&choice, R"({"choice": "b"})", 1},
      {&choice, R"({"choice": "a"})", 0},  // the first equal label
      {&choice, R"({"choice": "z"})", std::nullopt},
      {&choice, R"({"choice": null})", std::nullopt},  // a gated answer predicts nothing
      {&score, R"({"probabilities": {"0": 0.2, "1": 0.5, "2": 0.3}})", 1},
      {&score, R"({"probabilities": {"0": 0.4, "1": 0.2, "2": 0.4}})", 0},  // the lowest of equal ones
      {&score, R"({"probabilities": {"1": 0.2, "2": "x"}})", 1},
      {&score, R"({"probabilities": [0.5]})", std::nullopt},
      {&noul, R"({"noul": 0.5})", 1},  // exactly one half predicts true
      {&noul, R"({"noul": 0.49999})", 0},
      {&noul, R"({"noul": 1})", 1},
      {&noul, R"({"noul": null})", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(predicted_option(*row.q, parse(row.answer)), row.want) << row.q->id << " " << row.answer;
  }
}

TEST_F(LearnFixture, StoresPerQuestionAndReportsTotals) {
  auto first = learn(*decider_, R"(["crash on start", {"text": "add dark mode"}, ["a", "b"], 7])",
                     R"([{"kind": "bug", "urgent": true}, {"kind": "feature", "other": 1}, "not an object",
                         {"urgent": "FALSE"}])");
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(json::to_string(*first), R"({"stored":{"kind":2,"urgent":2},"trust":{"kind":0.0,"urgent":0.0}})");
  EXPECT_EQ(decider_->experience_cases(), 4u);

  // The same examples again: no deduplication, totals reported. "same" shares the definition of
  // "kind" and therefore its memory: its entries follow those of "kind" in this call.
  auto second = learn(*decider_, R"(["crash on start", "add dark mode"])",
                      R"([{"kind": "bug", "same": "bug"}, {"kind": "feature"}])");
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(json::to_string(second->get("stored") ? *second->get("stored") : json::Value()),
            R"({"kind":4,"same":5})");
  EXPECT_EQ(decider_->experience_cases(), 7u);
}

TEST_F(LearnFixture, EmptyCallsAndFailuresStoreNothing) {
  auto empty = learn(*decider_, "[]", "[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json::to_string(*empty), R"({"stored":{},"trust":{}})");

  const struct {
    const char* states;
    const char* labels;
    const char* error;
  } failures[] = {
      {R"(["a"])", R"([])", "invalid input: states and labels differ in length"},
      {R"(["a", "b"])", R"([{"kind": "bug"}, {"kind": 2}])", "invalid input: question kind: bad label 2"},
      {R"(["a"])", R"([{"urgent": "yes"}])", "invalid input: question urgent: bad label \"yes\""},
  };
  for (const auto& f : failures) {
    auto got = learn(*decider_, f.states, f.labels);
    ASSERT_FALSE(got.ok()) << f.labels;
    EXPECT_EQ(got.error().display(), f.error);
  }
  // The lengths are checked before the questions are read.
  const json::Value one = parse(R"(["a"])");
  auto both_wrong = decider_->learn(one.as_array(), parse("[]"), parse("[]").as_array());
  ASSERT_FALSE(both_wrong.ok());
  EXPECT_EQ(both_wrong.error().display(), "invalid input: states and labels differ in length");
  const json::Value no_object = parse("[1]");
  auto bad_questions = decider_->learn(no_object.as_array(), parse("[]"), parse("[{}]").as_array());
  ASSERT_FALSE(bad_questions.ok());
  EXPECT_EQ(bad_questions.error().display(), "invalid input: questions must be an object of id -> definition");
  EXPECT_EQ(decider_->experience_cases(), 0u);
}

TEST_F(LearnFixture, ModelWithoutPooledOutput) {
  std::shared_ptr<Decider> nopool = load("keth_nopool");
  auto unlabelled = learn(*nopool, R"(["a"])", R"([{}])");
  ASSERT_TRUE(unlabelled.ok());
  auto labelled = learn(*nopool, R"(["a"])", R"([{"kind": "bug"}])");
  ASSERT_FALSE(labelled.ok());
  EXPECT_EQ(labelled.error().display(),
            "model error: this model export has no `pooled` output; re-run research/export_onnx.py or load an "
            "embedder");
  EXPECT_EQ(nopool->experience_cases(), 0u);
}

TEST_F(LearnFixture, AnEmbedderSwitchesTheSpaceAndKeepsTheOldExamples) {
  ASSERT_TRUE(learn(*decider_, R"(["a", "b", "c"])", R"([{"kind": "bug"}, {"kind": "bug"}, {"kind": "feature"}])").ok());
  ASSERT_TRUE(runtime::ensure_onnx_runtime(keth_test::ort_library()).ok());
  auto embedder = embedder::Embedder::load((keth_test::fixtures() / "embedder").string(), 0);
  ASSERT_TRUE(embedder.ok()) << embedder.error().display();
  decider_->set_embedder(*embedder);
  auto got = learn(*decider_, R"(["d"])", R"([{"kind": "feature"}])");
  ASSERT_TRUE(got.ok()) << got.error().display();
  // Only the text-space memory is reported; both spaces stay stored and counted.
  EXPECT_EQ(json::to_string(*got->get("stored")), R"({"kind":1})");
  EXPECT_EQ(decider_->experience_cases(), 4u);
  // Without the embedder, the pooled memory is the one that grows again.
  decider_->set_embedder(nullptr);
  auto back = learn(*decider_, R"(["e"])", R"([{"kind": "feature"}])");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(json::to_string(*back->get("stored")), R"({"kind":4})");
}

TEST_F(LearnFixture, TrustOfALearnableMemory) {
  // Two well-separated groups of states: the pooled vectors of equal states are equal, so each
  // entry's nearest others share its label and the auto-trust is 1.
  auto got = learn(*decider_, R"(["red red red", "red red red", "red red red", "blue 9 9 9 9", "blue 9 9 9 9",
                                  "blue 9 9 9 9"])",
                   R"([{"kind": "bug"}, {"kind": "bug"}, {"kind": "bug"}, {"kind": "feature"},
                       {"kind": "feature"}, {"kind": "feature"}])");
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(json::to_string(*got->get("trust")), R"({"kind":1.0})");
}

// A learn evaluates and writes its reply with no table locked: a decision made while a learn waits in
// its reply hook answers from the memory as it was, and the learn then stores as usual.
TEST_F(LearnFixture, ADecisionDuringALearnAnswersFromTheMemoryBefore) {
  ASSERT_TRUE(learn(*decider_, R"(["a red ball", "a blue car", "red paint"])",
                    R"([{"kind": "bug"}, {"kind": "feature"}, {"kind": "bug"}])")
                  .ok());
  DecideOptions options;
  options.cache = false;
  const json::Value state("a red door");
  // The neighbors the memory gave the decision, and the examples counted meanwhile.
  const auto decide = [&] {
    auto text = decider_->decide_text(state, questions_, options);
    EXPECT_TRUE(text.ok()) << text.error().display();
    const json::Value reply = text.ok() ? parse(*text) : json::Value();
    const json::Value* experience = text.ok() ? reply.get("answers")->get("kind")->get("vond")->get("experience") : nullptr;
    EXPECT_NE(experience, nullptr);
    return std::pair(experience != nullptr ? experience->get("neighbors")->as_u64() : 0, decider_->experience_cases());
  };
  EXPECT_EQ(decide(), std::pair(std::uint64_t{3}, std::uint64_t{3}));

  std::future<std::pair<std::uint64_t, std::uint64_t>> during;
  bool answered = false;
  const json::Value states = parse(R"(["a red car"])");
  const json::Value labels = parse(R"([{"kind": "bug"}])");
  auto learned = decider_->learn(states.as_array(), questions_, labels.as_array(), [&](const json::Value&) {
    during = std::async(std::launch::async, decide);
    answered = during.wait_for(kGenerousWait) == std::future_status::ready;
  });
  EXPECT_TRUE(answered) << "a decision waited for a learn's evaluations";
  EXPECT_EQ(during.get(), std::pair(std::uint64_t{3}, std::uint64_t{3}));
  ASSERT_TRUE(learned.ok()) << learned.error().display();
  EXPECT_EQ(json::to_string(*learned->get("stored")), R"({"kind":4})");
  EXPECT_EQ(decide(), std::pair(std::uint64_t{4}, std::uint64_t{4}));
}

// Writers of the memories take turns: a learn or a forget started while a learn waits in its reply
// hook (after its evaluations, before it stores) runs only once that learn has stored, so it neither
// evaluates a list the learn is about to replace nor has its own change overwritten.
TEST_F(LearnFixture, ALearnAndTheNextWriterTakeTurns) {
  const json::Value one_state = parse(R"(["a blue car"])");
  const json::Value one_label = parse(R"([{"kind": "feature"}])");
  struct Case {
    const char* name;
    bool forget;  // else a second learn of one example
    std::uint64_t cases_after;
  };
  const Case cases[] = {{"learn", false, 5}, {"forget", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decider_->forget();
    ASSERT_TRUE(learn(*decider_, R"(["a red ball", "red paint", "a blue sky"])",
                      R"([{"kind": "bug"}, {"kind": "bug"}, {"kind": "feature"}])")
                    .ok());
    std::atomic<bool> second_ran{false};
    std::future<std::string> second;
    auto first = decider_->learn(one_state.as_array(), questions_, one_label.as_array(), [&](const json::Value&) {
      second = std::async(std::launch::async, [&]() -> std::string {
        if (c.forget) {
          decider_->forget();
          second_ran = true;
          return "";
        }
        auto got = decider_->learn(one_state.as_array(), questions_, one_label.as_array(),
                                   [&](const json::Value&) { second_ran = true; });
        return got.ok() ? json::to_string(*got->get("stored")) : got.error().display();
      });
      // Time for the second writer to run as far as it is let; it must not get past the turn.
      second.wait_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(second_ran.load()) << "the next writer ran while a learn was about to store";
    });
    ASSERT_TRUE(first.ok()) << first.error().display();
    EXPECT_EQ(json::to_string(*first->get("stored")), R"({"kind":4})");
    ASSERT_EQ(second.wait_for(kGenerousWait), std::future_status::ready);
    EXPECT_EQ(second.get(), c.forget ? "" : R"({"kind":5})");
    EXPECT_EQ(decider_->experience_cases(), c.cases_after);
  }
}

// The interpreter ends a daemon thread at exit where it takes the interpreter lock back, which the
// engine's reply hook does inside a learn's turn: the thread's end unwinds through the learner
// lock without breaking it, and the learn stores nothing.
TEST_F(LearnFixture, AThreadEndedInItsReplyHookLeavesTheLearnerUsable) {
  const json::Value states = parse(R"(["a red ball"])");
  const json::Value labels = parse(R"([{"kind": "bug"}])");
  bool went_on = false;
  std::thread([&] {
    (void)decider_->learn(states.as_array(), questions_, labels.as_array(),
                          [](const json::Value&) { pthread_exit(nullptr); });
    went_on = true;
  }).join();
  EXPECT_FALSE(went_on);
  EXPECT_EQ(decider_->experience_cases(), 0u);
  auto learned = decider_->learn(states.as_array(), questions_, labels.as_array());
  ASSERT_TRUE(learned.ok()) << learned.error().display();
  EXPECT_EQ(decider_->experience_cases(), 1u);
}

// A decision reads a question's examples and the trust values evaluated on them as one: a learn
// that puts a longer list in while the decision goes on (here, on another thread while the decision
// is held right after reading its experience) does not pair the examples it read with the new trust.
TEST_F(LearnFixture, ADecisionReadsTheExamplesAndTheirTrustAsOne) {
  // Two well-separated groups, each larger than the override's neighbors, trust their memory
  // fully; one more example against a group's label lowers both trust values.
  std::string states = "[";
  std::string labels = "[";
  for (std::size_t i = 0; i < 2 * (kOverrideTrustNeighbors + 1); ++i) {
    const bool red = i % 2 == 0;
    states += std::string(i == 0 ? "" : ",") + (red ? R"("red red red")" : R"("blue 9 9 9 9")");
    labels += std::string(i == 0 ? "" : ",") + (red ? R"({"kind": "bug"})" : R"({"kind": "feature"})");
  }
  ASSERT_TRUE(learn(*decider_, states + "]", labels + "]").ok());
  auto parsed = read_questions(questions_);
  ASSERT_TRUE(parsed.ok());
  std::size_t kind = 0;
  while (parsed->at(kind).question.id != "kind") ++kind;
  DecideOptions options;
  options.experience_auto_trust = true;
  // The examples, trust weight and override trust a decision would answer with.
  const auto read = [&] {
    const QuestionTables t = decider_->question_tables(*parsed, options);
    const auto& memory = t.question_memories[kind];
    return std::tuple(memory ? memory->size() : 0, t.trust_weights[kind], t.override_trusts[kind]);
  };
  const auto before = read();

  points_.set_hook([&](Point at) {
    if (at != Point::ExperienceRead) return;
    points_.set_hook({});
    std::thread([&] {
      EXPECT_TRUE(learn(*decider_, R"(["red red red"])", R"([{"kind": "feature"}])").ok());
    }).join();
  });
  const auto during = read();
  const auto after = read();

  EXPECT_EQ(std::get<0>(after), std::get<0>(before) + 1);
  EXPECT_NE(std::get<1>(after), std::get<1>(before));
  EXPECT_NE(std::get<2>(after), std::get<2>(before));
  EXPECT_EQ(std::get<0>(during), std::get<0>(before));
  EXPECT_EQ(std::get<1>(during), std::get<1>(before)) << "the examples before the learn with the trust after it";
  EXPECT_EQ(std::get<2>(during), std::get<2>(before)) << "the examples before the learn with the override trust after it";
}

// A learn puts its lists and trust values in holding `memories` exclusively: while it does, no
// decision can begin to read them (in a shared hold one could read the new list beside the old
// trust). Before that, with only the learner lock held, decisions read on.
TEST_F(LearnFixture, NoReaderEntersWhileALearnPutsItsMemoryIn) {
  std::optional<bool> read_while_evaluated;
  std::optional<bool> read_while_installed;
  points_.set_hook([&](Point at) {
    if (at == Point::ExperienceChanging) read_while_installed = a_decision_reads_now();
  });
  const json::Value states = parse(R"(["a red ball", "a blue car"])");
  const json::Value labels = parse(R"([{"kind": "bug"}, {"kind": "feature"}])");
  auto learned = decider_->learn(states.as_array(), questions_, labels.as_array(), [&](const json::Value&) {
    read_while_evaluated = a_decision_reads_now();
  });
  points_.set_hook({});
  ASSERT_TRUE(learned.ok()) << learned.error().display();
  EXPECT_EQ(read_while_evaluated, std::optional(true)) << "a decision waited for a learn's evaluations";
  EXPECT_EQ(read_while_installed, std::optional(false)) << "a decision read while a learn put its memory in";
  EXPECT_EQ(decider_->experience_cases(), 2u);
}

// A forget empties the lists and their trust holding `memories` exclusively, as a learn fills them:
// no decision reads the emptied examples beside the trust of the old ones.
TEST_F(LearnFixture, NoReaderEntersWhileAForgetEmptiesTheMemory) {
  ASSERT_TRUE(learn(*decider_, R"(["a red ball", "a blue car"])", R"([{"kind": "bug"}, {"kind": "feature"}])").ok());
  std::optional<bool> read_while_forgetting;
  points_.set_hook([&](Point at) {
    if (at == Point::ExperienceChanging) read_while_forgetting = a_decision_reads_now();
  });
  decider_->forget();
  points_.set_hook({});
  EXPECT_EQ(read_while_forgetting, std::optional(false)) << "a decision read while a forget emptied the memory";
  EXPECT_EQ(decider_->experience_cases(), 0u);
}

}  // namespace
}  // namespace selvarin::decide
