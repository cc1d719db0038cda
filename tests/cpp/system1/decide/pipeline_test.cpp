// The decision pipeline on the tiny fixture model from many threads: answers equal those of one
// thread, counters add up, and forget / embedder changes running beside the decisions do no harm.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "system1/decide/decider.h"
#include "system1/embedder/embedder.h"
#include "support/test_support.h"

namespace selvarin::decide {
namespace {

namespace fs = std::filesystem;

using test_support::fixture_dir;
using test_support::parse;

const char* kQuestions = R"({
  "c": {"type": "choice", "instructions": "what is it", "criteria": ["red", "green", "blue"]},
  "n": {"type": "noul", "instructions": "is it good"},
  "s": {"type": "score", "instructions": "how good", "criteria": ["bad", "ok", "good"]},
  "t": {"type": "choice", "instructions": "pick", "criteria": ["o0", "o1", "o2", "o3", "o4", "o5"]}})";

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = test_support::ort_library();
    if (lib_.empty()) GTEST_SKIP() << "no onnxruntime library in the fixtures";
    runtime::KethLoadOptions o;
    o.ort_dylib = lib_;
    auto model = runtime::KethModel::load((fs::path(fixture_dir()) / "keth").string(), o);
    ASSERT_TRUE(model.ok()) << model.error().display();
    decider_ = std::make_shared<Decider>(std::move(model).value());
    questions_ = parse(kQuestions);
    options_.max_options_per_pass = 4;
    options_.permute = true;
  }

  std::vector<json::Value> states(std::size_t n) const {
    std::vector<json::Value> s;
    for (std::size_t i = 0; i < n; ++i) s.emplace_back("state number " + std::to_string(i));
    return s;
  }

  // One decision's reply read back from its text; a failed call gives its error.
  Result<json::Value> decide(const json::Value& state, const json::Value& questions, const DecideOptions& o) {
    SELVARIN_TRY(std::string text, decider_->decide_text(state, questions, o));
    return parse(text);
  }

  std::string lib_;
  std::shared_ptr<Decider> decider_;
  json::Value questions_;
  DecideOptions options_;
};

TEST_F(Pipeline, EightThreadsAgreeWithOneAndCountersAddUp) {
  options_.cache = false;
  const std::vector<json::Value> all = states(4);
  std::vector<std::string> want;
  for (const json::Value& s : all) {
    auto reply = decider_->decide_text(s, questions_, options_);
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    want.push_back(*reply);
  }
  const Stats once = decider_->stats();
  constexpr int kThreads = 8, kCalls = 8;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < kCalls; ++j) {
        auto reply = decider_->decide_text(all[static_cast<std::size_t>((t + j) % 4)], questions_, options_);
        got[t].push_back(reply.ok() ? *reply : reply.error().display());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int j = 0; j < kCalls; ++j) EXPECT_EQ(got[t][j], want[static_cast<std::size_t>((t + j) % 4)]);
  }
  const Stats total = decider_->stats();
  const std::uint64_t m = 1 + kThreads * kCalls / 4;  // every state decided this many times in all
  EXPECT_EQ(total.decisions, once.decisions * m);
  EXPECT_EQ(total.rows_scored, once.rows_scored * m);
  EXPECT_EQ(total.forward_rounds, once.forward_rounds * m);
  EXPECT_EQ(total.cache_hits, 0u);
}

TEST_F(Pipeline, ForgetAndEmbedderChangesBesideDecisions) {
  auto embedder = embedder::Embedder::load((fs::path(fixture_dir()) / "embedder").string(), 0);
  ASSERT_TRUE(embedder.ok()) << embedder.error().display();
  const std::vector<json::Value> all = states(3);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      DecideOptions o = options_;
      o.cache = t % 2 == 0;
      o.embed_shortlist = 2;
      int j = 0;
      while (!stop.load() || j < 2) {
        auto replies = decider_->decide_batch_text(all, questions_, o);
        if (!replies.ok() || parse(*replies).as_array().size() != all.size()) ++failures;
        ++j;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    decider_->forget();
    decider_->set_embedder(i % 2 == 0 ? *embedder : nullptr);
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}


// Examples learned in the model's own space reach the decision: votes and the experience report,
// the stored count in the cache key, the override by agreeing neighbors, and the pooled pre-pass
// row of a tournament.
TEST_F(Pipeline, LearnedExamplesVoteInThePooledSpace) {
  const json::Value q = parse(R"({"c": {"type": "choice", "instructions": "what is it",
                                        "criteria": ["red", "green", "blue"]}})");
  const json::Value state("a red thing");
  DecideOptions o;
  auto before = decide(state, q, o);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->get("answers")->get("c")->get("vond")->get("experience"), nullptr);

  std::vector<json::Value> states, labels;
  for (int i = 0; i < 8; ++i) {
    states.emplace_back("example state " + std::to_string(i));
    labels.push_back(parse(R"({"c": "blue"})"));
  }
  auto learned = decider_->learn(states, q, labels);
  ASSERT_TRUE(learned.ok()) << learned.error().display();

  // The stored count is part of the key: the earlier answer is not matched any more.
  auto after = decide(state, q, o);
  ASSERT_TRUE(after.ok());
  const json::Value& meta = *after->get("answers")->get("c")->get("vond");
  EXPECT_EQ(meta.get("cached")->as_bool(), false);
  const json::Value* report = meta.get("experience");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(json::to_string(*report->get("neighbors")), "8");
  EXPECT_EQ(json::to_string(*report->get("memory_top")), "2");
  EXPECT_EQ(json::to_string(*report->get("memory_top_p")), "1.0");
  EXPECT_EQ(json::to_string(*report->get("effective_weight")), "2.0");
  // With the memory off no votes are taken.
  DecideOptions off;
  off.experience_k = 0;
  auto replay = decide(state, q, off);
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay->get("answers")->get("c")->get("vond")->get("experience"), nullptr);

  // Eight agreeing neighbors with a perfect count-vote record override the model.
  o.experience_override_agree = 8;
  o.experience_override_min_trust = 0.0;
  auto overridden = decide(state, q, o);
  ASSERT_TRUE(overridden.ok());
  const json::Value& answer = *overridden->get("answers")->get("c");
  EXPECT_EQ(json::to_string(*answer.get("vond")->get("experience")->get("override")), "true");
  EXPECT_EQ(json::to_string(*answer.get("probabilities")), R"({"red":0.0,"green":0.0,"blue":1.0})");
  EXPECT_EQ(answer.get("choice")->as_string(), "blue");

  // A tournament with a memory gets one pooled pre-pass row in its first round.
  const json::Value t = parse(R"({"t": {"type": "choice", "instructions": "pick",
                                        "criteria": ["o0", "o1", "o2", "o3", "o4", "o5"]}})");
  std::vector<json::Value> tl;
  for (int i = 0; i < 8; ++i) tl.push_back(parse(R"({"t": "o4"})"));
  ASSERT_TRUE(decider_->learn(states, t, tl).ok());
  DecideOptions to;
  to.max_options_per_pass = 4;
  to.cache = false;
  const Stats s0 = decider_->stats();
  auto tour = decide(state, t, to);
  ASSERT_TRUE(tour.ok()) << tour.error().display();
  const Stats s1 = decider_->stats();
  EXPECT_EQ(s1.rows_scored - s0.rows_scored, 1u + 2u + 2u);  // pre-pass, two groups, final pair
  const json::Value& tmeta = *tour->get("answers")->get("t")->get("vond");
  ASSERT_NE(tmeta.get("experience"), nullptr);
  // The memory's favourite joins the finalists.
  bool has_o4 = false;
  for (const json::Value& label : tmeta.get("shortlist")->as_array()) has_o4 |= label.as_string() == "o4";
  EXPECT_TRUE(has_o4);
}

}  // namespace
}  // namespace selvarin::decide
