#include "system1/decide/decider.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "keth_test_support.h"
#include "system1/embedder/embedder.h"

namespace selvarin::decide {
namespace {

TEST(DeciderRecords, ToJson) {
  Stats s{1, 2, 3, 4, 5};
  EXPECT_EQ(json::to_string(s.to_json()),
            R"({"decisions":1,"cache_hits":2,"rows_scored":3,"forward_rounds":4,"script_gated":5})");
  Selection sel{0.75, 12, 0.5, 8, 0.2};
  EXPECT_EQ(json::to_string(sel.to_json()),
            R"({"keth_accuracy":0.75,"keth_cases":12,"memory_loo_accuracy":0.5,"memory_k":8,"memory_temperature":0.2})");
}

TEST(CheckedLock, BrokenAfterAnAbnormalExit) {
  CheckedLock<std::shared_mutex> lock("t");
  { auto g = lock.shared(); }
  { auto g = lock.exclusive(); }
  try {
    auto g = lock.exclusive();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW(lock.shared(), InvariantError);
  EXPECT_THROW(lock.exclusive(), InvariantError);
}

class DeciderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!keth_test::ort_library()) GTEST_SKIP() << "no onnxruntime library in the fixtures";
    auto model = runtime::KethModel::load((keth_test::fixtures() / "keth").string(), keth_test::load_options());
    ASSERT_TRUE(model.ok()) << model.error().display();
    decider_ = std::make_shared<Decider>(std::move(model).value());
  }
  std::shared_ptr<Decider> decider_;
};

TEST_F(DeciderFixture, NewDeciderIsEmpty) {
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
  decider_->set_embedder(tiny);
  EXPECT_EQ(decider_->embedder(), tiny);
  EXPECT_EQ(decider_->memory_space(), "text");
  EXPECT_EQ(decider_->memory_key("d"), "text|d");
  decider_->set_embedder(nullptr);
  EXPECT_EQ(decider_->memory_space(), "pooled");
}

TEST_F(DeciderFixture, ForgetKeepsCounters) {
  decider_->add_stats(Stats{3, 1, 2, 1, 0});
  decider_->add_stats(Stats{1, 0, 0, 0, 1});
  decider_->forget();
  decider_->forget();
  EXPECT_EQ(decider_->stats(), (Stats{4, 1, 2, 1, 1}));
  EXPECT_EQ(decider_->experience_cases(), 0u);
}

}  // namespace
}  // namespace selvarin::decide
