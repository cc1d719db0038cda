/*
 * Checks the decider's records and its lock wrapper without a model, then a Decider built on the
 * fixture keth model. Stats and Selection write their fields under fixed JSON keys. A CheckedLock
 * broken by an exception thrown under its exclusive guard refuses both kinds of access afterwards.
 * The fixture tests load the model in SetUp and skip when the fixtures name no ONNX Runtime
 * library. They check the fresh state, how an embedder switches the memory space, and that forget
 * clears the learned per-question tables while counters and cached answers remain.
 */
#include "system1/decide/decider.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "keth_test_support.h"
#include "support/test_support.h"
#include "system1/embedder/embedder.h"

namespace selvarin::decide {
namespace {

using test_support::parse;

TEST(DeciderRecords, ToJson) {
  // The expected JSON pairs the five aggregate fields, in order, with 1 to 5: decisions,
  // cache_hits, rows_scored, forward_rounds, script_gated.
  Stats s{1, 2, 3, 4, 5};
  EXPECT_EQ(json::to_string(s.to_json()),
            R"({"decisions":1,"cache_hits":2,"rows_scored":3,"forward_rounds":4,"script_gated":5})");
  Selection sel{0.75, 12, 0.5, 8, 0.2};
  EXPECT_EQ(json::to_string(sel.to_json()),
            R"({"keth_accuracy":0.75,"keth_cases":12,"memory_loo_accuracy":0.5,"memory_k":8,"memory_temperature":0.2})");
}

// What CheckedLock adds to the poisonable lock: the decider's message, naming the lock.
TEST(CheckedLock, NamesTheDeciderLockOnceBroken) {
  CheckedLock<std::shared_mutex> lock("memories");
  // An exception that leaves the scope while the exclusive guard is held breaks the lock. It is
  // caught here so the broken lock can be tried next.
  try {
    auto g = lock.exclusive();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // Both a shared and an exclusive take must throw InvariantError naming the lock; reaching
  // ADD_FAILURE means one of them succeeded.
  for (bool shared : {true, false}) {
    try {
      if (shared) {
        auto g = lock.shared();
      } else {
        auto g = lock.exclusive();
      }
      ADD_FAILURE() << "a broken lock was taken";
    } catch (const InvariantError& e) {
      EXPECT_STREQ(e.what(), "decider lock poisoned: memories");
    }
  }
}

class DeciderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a runtime library named in the fixtures, each fixture test skips instead of failing.
    if (!keth_test::ort_library()) GTEST_SKIP() << "no onnxruntime library in the fixtures";
    auto model = runtime::KethModel::load((keth_test::fixtures() / "keth").string(), keth_test::load_options());
    ASSERT_TRUE(model.ok()) << model.error().display();
    decider_ = std::make_shared<Decider>(std::move(model).value());
  }
  std::shared_ptr<Decider> decider_;
};

TEST_F(DeciderFixture, NewDeciderIsEmpty) {
  // A fresh decider has zero stats, no experience cases and no embedder. Its memory space is
  // pooled, and memory_key prefixes a definition with the space and a bar.
  EXPECT_EQ(decider_->stats(), Stats{});
  EXPECT_EQ(decider_->experience_cases(), 0u);
  EXPECT_EQ(decider_->embedder(), nullptr);
  EXPECT_EQ(decider_->memory_space(), "pooled");
  EXPECT_EQ(decider_->memory_key("{\"type\": \"noul\"}"), "pooled|{\"type\": \"noul\"}");
  EXPECT_EQ(decider_->model().encoder_name(), "tiny-bert");
  EXPECT_EQ(decider_->model().max_len(), 64u);
}

TEST_F(DeciderFixture, EmbedderSwitchesTheMemorySpace) {
  // The tiny fixture embedder stands in for a sentence embedder (SetUp has started the runtime).
  auto loaded = embedder::Embedder::load((keth_test::fixtures() / "embedder").string(), 1);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const std::shared_ptr<embedder::Embedder> tiny = std::move(loaded).value();
  // Setting an embedder switches the memory space to text, and with it every memory key; clearing
  // it with nullptr returns to pooled.
  decider_->set_embedder(tiny);
  EXPECT_EQ(decider_->embedder(), tiny);
  EXPECT_EQ(decider_->memory_space(), "text");
  EXPECT_EQ(decider_->memory_key("d"), "text|d");
  decider_->set_embedder(nullptr);
  EXPECT_EQ(decider_->memory_space(), "pooled");
}

// `forget` empties the four per-question tables and nothing else: the counters and the cache stay,
// so an answer cached before any learning (its key counts 0 stored examples) is found again.
TEST_F(DeciderFixture, ForgetEmptiesTheTablesAndKeepsCountersAndCache) {
  const json::Value questions =
      parse(R"({"c": {"type": "choice", "instructions": "what is it", "criteria": ["red", "green"]}})");
  auto keyed = read_questions(questions);
  ASSERT_TRUE(keyed.ok());
  DecideOptions options;
  options.experience_auto_trust = true;
  options.experience_memory_first_margin = 0.0;  // any selection plans memory-first
  const json::Value state("is it red");
  // Whether the decision for state on these questions came from the cache. A failed reply counts
  // as not cached, after the EXPECT has recorded the failure.
  auto cached = [&] {
    auto reply = decider_->decide_text(state, questions, options);
    EXPECT_TRUE(reply.ok());
    return reply.ok() && parse(*reply).get("answers")->get("c")->get("vond")->get("cached")->as_bool();
  };
  // The first decision misses and stores its answer under a key that counts no stored examples.
  EXPECT_FALSE(cached());

  const std::vector<json::Value> states = {json::Value("a red ball"), json::Value("a red car"),
                                           json::Value("red paint"), json::Value("a red door")};
  const std::vector<json::Value> labels(4, parse(R"({"c": "red"})"));
  // Four states, all labeled red, are learned and then calibrated, filling the per-question tables
  // checked next.
  ASSERT_TRUE(decider_->learn(states, questions, labels).ok());
  ASSERT_TRUE(decider_->calibrate(states, questions, labels, 4).ok());
  const QuestionTables learned = decider_->question_tables(*keyed, options);
  ASSERT_TRUE(learned.question_memories[0]);
  EXPECT_EQ(learned.override_trusts[0], 1.0);  // every neighbor agrees
  EXPECT_TRUE(learned.memory_first_plans[0]);
  EXPECT_FALSE(cached());  // four stored examples change the key

  const Stats before = decider_->stats();
  decider_->forget();
  EXPECT_EQ(decider_->experience_cases(), 0u);
  EXPECT_EQ(decider_->stats(), before);
  const QuestionTables forgotten = decider_->question_tables(*keyed, options);
  EXPECT_FALSE(forgotten.question_memories[0]);
  EXPECT_EQ(forgotten.trust_weights[0], 0.0);  // auto-trust with no trust stored
  EXPECT_FALSE(forgotten.memory_first_plans[0]);
  EXPECT_EQ(forgotten.override_trusts[0], 0.0);
  // The key again counts no stored examples, so the answer stored by the first decision is found.
  // The cache_hits check shows this call was the only hit since before.
  EXPECT_TRUE(cached());
  EXPECT_EQ(decider_->stats().cache_hits, before.cache_hits + 1);
}

}  // namespace
}  // namespace selvarin::decide
