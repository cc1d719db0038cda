// The decision pipeline on the tiny fixture model from many threads: answers equal those of one
// thread, counters add up, and forget / embedder changes running beside the decisions do no harm.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "system1/decide/decider.h"
#include "system1/embedder/embedder.h"

namespace selvarin::decide {
namespace {

namespace fs = std::filesystem;

std::string fixture_text(const char* name) {
  std::ifstream in(fs::path(SELVARIN_DECIDE_FIXTURES) / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok());
  return std::move(v).value();
}

const char* kQuestions = R"({
  "c": {"type": "choice", "instructions": "what is it", "criteria": ["red", "green", "blue"]},
  "n": {"type": "noul", "instructions": "is it good"},
  "s": {"type": "score", "instructions": "how good", "criteria": ["bad", "ok", "good"]},
  "t": {"type": "choice", "instructions": "pick", "criteria": ["o0", "o1", "o2", "o3", "o4", "o5"]}})";

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = fixture_text("ort_library.txt");
    if (lib_.empty()) GTEST_SKIP() << "no onnxruntime library in the fixtures";
    runtime::KethLoadOptions o;
    o.ort_dylib = lib_;
    auto model = runtime::KethModel::load((fs::path(SELVARIN_DECIDE_FIXTURES) / "keth").string(), o);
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
    auto reply = decider_->decide(s, questions_, options_);
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    want.push_back(json::to_string(*reply));
  }
  const Stats once = decider_->stats();
  constexpr int kThreads = 8, kCalls = 8;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < kCalls; ++j) {
        auto reply = decider_->decide(all[static_cast<std::size_t>((t + j) % 4)], questions_, options_);
        got[t].push_back(reply.ok() ? json::to_string(*reply) : reply.error().display());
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
  auto embedder = embedder::Embedder::load((fs::path(SELVARIN_DECIDE_FIXTURES) / "embedder").string(), 0);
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
        auto replies = decider_->decide_batch(all, questions_, o);
        if (!replies.ok() || replies->size() != all.size()) ++failures;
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

}  // namespace
}  // namespace selvarin::decide
