// The sentence embedder on the generated fixture model, whose hidden state follows a closed formula
// (tools/fixture_models.py), so every vector is predicted here from the token ids alone.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "memory/store.h"
#include "support/test_support.h"
#include "system1/embedder/embedder.h"
#include "system1/embedder/embedder_internal.h"
#include "system1/runtime/runtime.h"
#include "system1/tokenizer/tokenizer.h"

namespace selvarin::embedder {
namespace {

constexpr int kHidden = 8;

using test_support::fixture_dir;
using test_support::ort_library;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A model directory in `dir`: the fixture tokenizer, `model` (a path under the fixture directory)
// as "model.onnx", and the given `max_seq_length`.
void write_model_dir(const TempDir& dir, const std::string& model, std::uint64_t max_seq_length = 32) {
  write_file(dir.file("embedder_config.json"), "{\"max_seq_length\": " + std::to_string(max_seq_length) + "}");
  std::filesystem::copy_file(fixture_dir() + "/embedder/tokenizer.json", dir.file("tokenizer.json"));
  std::filesystem::copy_file(fixture_dir() + "/" + model, dir.file("model.onnx"));
}

// The fixture model's pooled, normalised vector for one row of token ids (type ids all 0), in
// 64-bit arithmetic.
std::vector<double> expected_vector(const std::vector<std::uint32_t>& ids) {
  std::vector<double> mean(kHidden, 0.0);
  for (std::uint32_t id : ids) {
    for (int h = 0; h < kHidden; ++h) {
      const float e = static_cast<float>(std::sin(0.37 * id + 0.91 * h + 0.5));
      const float wm = static_cast<float>(0.1 * (h + 1) - 0.4);
      mean[h] += static_cast<double>(e) + static_cast<double>(wm);
    }
  }
  double norm = 0.0;
  for (double& m : mean) {
    m /= ids.empty() ? 1.0 : static_cast<double>(ids.size());
    norm += m * m;
  }
  norm = std::sqrt(norm);
  for (double& m : mean) m = norm > 0.0 ? m / norm : 0.0;
  return mean;
}

class EmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ort_library().empty()) << "no ONNX Runtime library known";
    auto ready = runtime::ensure_onnx_runtime(ort_library());
    ASSERT_TRUE(ready) << ready.error().display();
    auto tok = tokenizer::Tokenizer::from_file(fixture_dir() + "/embedder/tokenizer.json");
    ASSERT_TRUE(tok) << tok.error();
    tokenizer_ = std::make_unique<tokenizer::Tokenizer>(std::move(tok).value());
    tokenizer_->set_truncation(32);
  }

  static std::shared_ptr<Embedder> load(const std::string& dir) {
    auto e = Embedder::load(dir, 0);
    if (!e) throw std::runtime_error(e.error().display());
    return std::move(e).value();
  }

  std::vector<std::uint32_t> ids(const std::string& text) const {
    return tokenizer_->encode(text, true).value().ids;
  }

  void expect_matches_formula(const std::vector<float>& got, const std::string& text) const {
    const std::vector<double> want = expected_vector(ids(text));
    ASSERT_EQ(got.size(), want.size()) << text;
    for (std::size_t h = 0; h < want.size(); ++h) EXPECT_NEAR(got[h], want[h], 2e-6) << text << " h " << h;
  }

  // A copy of the fixture directory, with the tokenizer's post-processor removed so that an empty
  // text has no tokens at all.
  void write_dir_without_specials(const TempDir& dir) const {
    const std::string src = fixture_dir() + "/embedder/";
    json::Value tok = json::parse(read_file(src + "tokenizer.json")).value();
    tok.as_object().set("post_processor", json::Value());
    write_file(dir.file("tokenizer.json"), json::to_string(tok));
    write_file(dir.file("embedder_config.json"), read_file(src + "embedder_config.json"));
    std::filesystem::copy_file(src + "model.onnx", dir.file("model.onnx"));
  }

  std::unique_ptr<tokenizer::Tokenizer> tokenizer_;
};

// ---- Cfg ----------------------------------------------------------------------------------------

TEST(Cfg, Reader) {
  struct Row {
    std::string text;
    std::uint64_t value;  // when `error` is empty
    std::string error;
  };
  const std::vector<Row> rows = {
      {R"({"max_seq_length": 256})", 256, ""},
      {R"({"do_lower_case": false, "max_seq_length": 7, "x": {"y": [1, null]}})", 7, ""},
      {"[128]", 128, ""},
      {" \n{\"max_seq_length\": 0}\t\r\n", 0, ""},
      {"{}", 0, "missing field `max_seq_length` at line 1 column 2"},
      {"[]", 0, "invalid length 0, expected struct Cfg with 1 element at line 1 column 2"},
      {R"({"max_seq_length": 1, "max_seq_length": 2})", 0, "duplicate field `max_seq_length` at line 1 column 39"},
      {R"({"max_seq_length": null})", 0, "invalid type: null, expected u64 at line 1 column 23"},
      {R"({"max_seq_length": "256"})", 0, "invalid type: string \"256\", expected u64 at line 1 column 24"},
      {R"({"max_seq_length": 1.5})", 0, "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {R"({"max_seq_length": -1})", 0, "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {"256", 0, "invalid type: integer `256`, expected struct Cfg at line 1 column 3"},
      {R"({"max_seq_length": 3} x)", 0, "trailing characters at line 1 column 23"},
      {"[3, 4]", 0, "trailing characters at line 1 column 5"},
  };
  for (const Row& row : rows) {
    json::Result<Cfg> got = Cfg::from_json(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << row.text << ": " << got.error().display();
      EXPECT_EQ(got->max_seq_length, row.value) << row.text;
    } else {
      ASSERT_FALSE(got) << row.text;
      EXPECT_EQ(got.error().display(), row.error) << row.text;
    }
  }
}

// ---- batching and pooling -----------------------------------------------------------------------

TEST(Batches, SortedByTokenCountStablyAndCutAt64) {
  using Plan = std::vector<std::vector<std::size_t>>;
  EXPECT_EQ(internal::plan_batches(std::vector<std::size_t>{5, 3, 5}), (Plan{{1, 0, 2}}));
  EXPECT_EQ(internal::plan_batches(std::vector<std::size_t>{}), Plan{});

  std::vector<std::size_t> equal(65, 4);
  Plan plan = internal::plan_batches(equal);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].size(), 64u);
  EXPECT_EQ(plan[1], std::vector<std::size_t>{64});
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(plan[0][i], i);

  // Descending counts come back ascending; the longest text is alone in the second batch.
  std::vector<std::size_t> descending;
  for (std::size_t i = 0; i < 65; ++i) descending.push_back(100 - i);
  plan = internal::plan_batches(descending);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].front(), 64u);
  EXPECT_EQ(plan[1], std::vector<std::size_t>{0});
}

TEST(Pooling, MeanOverTokensThenUnitLength) {
  struct Row {
    const char* name;
    std::vector<float> hidden;  // positions × H
    std::size_t tokens;
    std::vector<float> want;
  };
  const std::vector<Row> rows = {
      {"one token", {3, 4}, 1, {0.6f, 0.8f}},
      {"padding is ignored", {1, 0, 3, 0, 9, 9}, 2, {1, 0}},
      {"no tokens gives zeros", {5, 5}, 0, {0, 0}},
      {"zero mean gives zeros", {0, 0, 0, 0}, 2, {0, 0}},
      {"negative components", {-2, 0, 0, 0}, 1, {-1, 0}},
      // 1 + 1e8 rounds to 1e8 in 32-bit floats, so summing in position order loses the 1; any other
      // order or a wider accumulator would keep it and give (1).
      {"sums in position order in 32-bit floats", {1.0f, 1e8f, -1e8f}, 3, {0}},
      // A norm below 1e-12 is floored, not used: the vector is scaled by 1e12 only.
      {"norm floor", {1e-13f, 0}, 1, {1e-13f / 1e-12f, 0}},
  };
  for (const Row& row : rows) {
    std::vector<float> out(row.want.size(), 42.0f);
    internal::pool_row(row.hidden, row.tokens, out);
    for (std::size_t h = 0; h < out.size(); ++h) EXPECT_FLOAT_EQ(out[h], row.want[h]) << row.name << " h " << h;
  }

  // A hidden value that is not a number makes the norm NaN; the floor still applies (the larger of
  // NaN and the floor is the floor), so only the NaN component is lost.
  std::vector<float> out(2);
  internal::pool_row(std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 0.5f}, 1, out);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_FLOAT_EQ(out[1], 0.5f / 1e-12f);
}

// ---- the embedder on the fixture model ----------------------------------------------------------

TEST_F(EmbedderTest, VectorsFollowTheModelInInputOrder) {
  auto embedder = load(fixture_dir() + "/embedder");
  EXPECT_EQ(embedder->dir(), fixture_dir() + "/embedder");
  EXPECT_EQ(embedder->cfg().max_seq_length, 32u);
  // 5, 3 and 5 tokens: run as 3, 5, 5, returned as given.
  const std::vector<std::string> texts = {"hello world read", "hello", "write read open"};
  ASSERT_EQ(ids(texts[0]).size(), 5u);
  ASSERT_EQ(ids(texts[1]).size(), 3u);
  auto got = embedder->embed(texts);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    expect_matches_formula((*got)[i], texts[i]);
    double norm = 0.0;
    for (float v : (*got)[i]) norm += static_cast<double>(v) * v;
    EXPECT_NEAR(norm, 1.0, 1e-6) << texts[i];
  }
}

TEST_F(EmbedderTest, SixtyFiveTextsOfMixedLengthsKeepTheirOrder) {
  auto embedder = load(fixture_dir() + "/embedder");
  const std::vector<std::string> words = {"hello", "world", "read", "write", "open", "close", "agent", "memory"};
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 65; ++i) {
    std::string t;
    for (std::size_t w = 0; w < (i * 7) % 13; ++w) t += words[(i + w) % words.size()] + " ";
    texts.push_back(t);
  }
  auto got = embedder->embed(texts);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 65u);
  for (std::size_t i = 0; i < texts.size(); ++i) expect_matches_formula((*got)[i], texts[i]);
}

TEST_F(EmbedderTest, EmptyListNeedsNoModel) {
  // The model of this directory cannot produce a usable output, so any run would fail.
  TempDir dir;
  write_model_dir(dir, "broken/embedder_rank2.onnx");
  auto embedder = load(dir.path());
  auto got = embedder->embed({});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->empty());
}

TEST_F(EmbedderTest, LongTextIsEmbeddedFromItsFirstTokens) {
  auto embedder = load(fixture_dir() + "/embedder");
  std::string long_text, kept;
  for (int i = 0; i < 40; ++i) long_text += (i < 30 ? "hello " : "world ");
  for (int i = 0; i < 30; ++i) kept += "hello ";
  ASSERT_EQ(ids(long_text).size(), 32u);
  auto got = embedder->embed(std::vector<std::string>{long_text, kept});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ((*got)[0], (*got)[1]);
}

TEST_F(EmbedderTest, LengthsBelowTheSpecialTokensTruncateToo) {
  // The template adds two tokens: bounds of 0 and 1 still cut, from the end, special tokens
  // included; from 2 on the text is cut between them.
  const std::vector<std::string> texts = {"hello world read", "write"};
  for (std::size_t max : {0, 1, 2, 3}) {
    TempDir dir;
    write_model_dir(dir, "embedder/model.onnx", max);
    auto got = load(dir.path())->embed(texts);
    ASSERT_TRUE(got) << got.error().display();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::vector<std::uint32_t> kept = ids(texts[i]);  // cls, the text, sep
      if (kept.size() > max && max >= 2) {
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(max) - 1, kept.end() - 1);
      } else if (kept.size() > max) {
        kept.resize(max);
      }
      const std::vector<double> want = expected_vector(kept);
      ASSERT_EQ((*got)[i].size(), want.size());
      for (std::size_t h = 0; h < want.size(); ++h) EXPECT_NEAR((*got)[i][h], want[h], 2e-6) << max << " " << i;
    }
  }
}

TEST_F(EmbedderTest, OutputsThatDoNotFitTheBatchFailTheCall) {
  // The batch is two rows of four tokens ("hello world" with cls and sep; "read" padded).
  const std::vector<std::string> texts = {"hello world", "read"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"transposed", "has shape [4, 2, 8] for a batch of 2 rows of 4 tokens"},
      {"double_batch", "has shape [4, 4, 8]"},
      {"double_length", "has shape [2, 8, 8]"},
      {"rank4", "has shape [1, 2, 4, 8]"},
      {"empty_hidden", "has shape [2, 4, 0]"},
      {"rank2", "has shape [2, 4]"},
  };
  for (const auto& [model, message] : cases) {
    TempDir dir;
    write_model_dir(dir, "broken/embedder_" + model + ".onnx");
    auto got = load(dir.path())->embed(texts);
    ASSERT_FALSE(got) << model;
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Model) << model;
    EXPECT_NE(got.error().text().find(message), std::string::npos) << model << ": " << got.error().text();
  }
}

TEST_F(EmbedderTest, HiddenSizeThatChangesBetweenCallsFails) {
  // This model's hidden size is the batch's token count: 4, then 3.
  TempDir dir;
  write_model_dir(dir, "broken/embedder_hidden_is_length.onnx");
  auto embedder = load(dir.path());
  auto first = embedder->embed(std::vector<std::string>{"hello world"});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ((*first)[0].size(), 4u);
  auto again = embedder->embed(std::vector<std::string>{"hello world", "read"});
  ASSERT_TRUE(again) << again.error().display();
  auto other = embedder->embed(std::vector<std::string>{"read"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(),
            "model error: embedder output `last_hidden_state` changed its hidden size from 4 to 3");
  // Within one call too: batches of different lengths give different sizes.
  auto load_fresh = load(dir.path());
  std::vector<std::string> many(70, "read");  // two batches: 64 rows of 3 tokens, then 4 tokens
  many.push_back("hello world");
  auto mixed = load_fresh->embed(many);
  ASSERT_FALSE(mixed);
  EXPECT_NE(mixed.error().text().find("changed its hidden size from 3 to 4"), std::string::npos)
      << mixed.error().text();
}

TEST_F(EmbedderTest, TextsWithoutTokensGetZeroVectors) {
  TempDir dir;
  write_dir_without_specials(dir);
  auto embedder = load(dir.path());
  const std::vector<float> zeros(kHidden, 0.0f);

  auto mixed = embedder->embed(std::vector<std::string>{"", "hello world", "  "});
  ASSERT_TRUE(mixed) << mixed.error().display();
  EXPECT_EQ((*mixed)[0], zeros);
  EXPECT_EQ((*mixed)[2], zeros);
  std::vector<double> want = expected_vector({154, 155});
  for (int h = 0; h < kHidden; ++h) EXPECT_NEAR((*mixed)[1][h], want[h], 2e-6);

  // A batch of texts without tokens still runs (with one position).
  auto only_empty = embedder->embed(std::vector<std::string>{"", ""});
  ASSERT_TRUE(only_empty) << only_empty.error().display();
  EXPECT_EQ(*only_empty, (std::vector<std::vector<float>>{zeros, zeros}));
}

TEST_F(EmbedderTest, TokenizerSettingsOfTheDescriptionAreReplaced) {
  // A description that pads every text to 16 tokens and truncates at 4: the embedder pads nothing
  // (padding tokens would enter the average) and truncates at `max_seq_length` (32) instead.
  TempDir dir;
  const std::string src = fixture_dir() + "/embedder/";
  json::Value tok = json::parse(read_file(src + "tokenizer.json")).value();
  tok.as_object().set("padding", json::parse(R"({"strategy": {"Fixed": 16}, "direction": "Right",
      "pad_to_multiple_of": null, "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"})").value());
  tok.as_object().set("truncation", json::parse(R"({"direction": "Right", "max_length": 4,
      "strategy": "LongestFirst", "stride": 0})").value());
  write_file(dir.file("tokenizer.json"), json::to_string(tok));
  write_file(dir.file("embedder_config.json"), read_file(src + "embedder_config.json"));
  std::filesystem::copy_file(src + "model.onnx", dir.file("model.onnx"));

  auto embedder = load(dir.path());
  const std::vector<std::string> texts = {"hello", "hello world read write open close agent"};
  auto got = embedder->embed(texts);
  ASSERT_TRUE(got) << got.error().display();
  for (std::size_t i = 0; i < texts.size(); ++i) expect_matches_formula((*got)[i], texts[i]);
}

TEST_F(EmbedderTest, TokenizerFailureEndsTheCall) {
  auto embedder = load(fixture_dir() + "/embedder");
  auto got = embedder->embed(std::vector<std::string>{"hello", "bad \xff byte"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Model);
  EXPECT_EQ(got.error().text().rfind("tokenize: ", 0), 0u) << got.error().text();
}

TEST_F(EmbedderTest, ModelsWithoutAUsableOutputFailTheCall) {
  for (const char* model : {"embedder_rank2.onnx", "int64_output.onnx", "../keth/model.onnx"}) {
    TempDir dir;
    write_model_dir(dir, std::string("broken/") + model);
    auto embedder = load(dir.path());
    auto got = embedder->embed(std::vector<std::string>{"hello world", "read"});
    ASSERT_FALSE(got) << model;
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Model) << model;
    // A failed run does not mark the embedder: the next call fails the same way, not as poisoned.
    auto again = embedder->embed(std::vector<std::string>{"hello"});
    ASSERT_FALSE(again) << model;
    EXPECT_NE(again.error().text(), "embedder lock poisoned") << model;
  }
}

TEST_F(EmbedderTest, LoadFailuresInStepOrder) {
  const std::string good = fixture_dir() + "/embedder/";
  struct Row {
    const char* name;
    const char* config;  // null: no config file
    bool tokenizer;
    bool model;
    std::string want_prefix;
  };
  const std::vector<Row> rows = {
      {"no config", nullptr, true, true, "io error: No such file or directory (os error 2)"},
      {"empty config", "{}", true, true, "json error: missing field `max_seq_length` at line 1 column 2"},
      {"config beats tokenizer", "{", false, false, "json error: EOF while parsing an object at line 1 column 1"},
      // The file is read as UTF-8 text first: bytes that are not UTF-8 fail the reading, not the
      // JSON reader, even inside a member the reader would skip.
      {"config not UTF-8", "{\"note\": \"caf\xe9\", \"max_seq_length\": 8}", false, false,
       "io error: stream did not contain valid UTF-8"},
      {"surrogate", "{\"max_seq_length\": 8} \xed\xa0\x80", false, false,
       "io error: stream did not contain valid UTF-8"},
      {"overlong", "{\"max_seq_length\": 8, \"x\": \"\xc0\xaf\"}", false, false,
       "io error: stream did not contain valid UTF-8"},
      {"above U+10FFFF", "{\"max_seq_length\": 8, \"x\": \"\xf4\x90\x80\x80\"}", false, false,
       "io error: stream did not contain valid UTF-8"},
      {"cut sequence", "{\"max_seq_length\": 8, \"x\": \"\xe6\x9d\"}", false, false,
       "io error: stream did not contain valid UTF-8"},
      // Well-formed multi-byte text passes the reading; the missing tokenizer is the next failure.
      {"UTF-8 config", "{\"note\": \"caf\xc3\xa9 \xe6\x9d\xb1 \xf0\x9f\x9a\x80\", \"max_seq_length\": 8}", false,
       false, "model error: tokenizer: "},
      {"no tokenizer", R"({"max_seq_length": 8})", false, true, "model error: tokenizer: "},
      {"no model", R"({"max_seq_length": 8})", true, false, "model error: "},
  };
  for (const Row& row : rows) {
    TempDir dir;
    if (row.config) write_file(dir.file("embedder_config.json"), row.config);
    if (row.tokenizer) std::filesystem::copy_file(good + "tokenizer.json", dir.file("tokenizer.json"));
    if (row.model) std::filesystem::copy_file(good + "model.onnx", dir.file("model.onnx"));
    auto got = Embedder::load(dir.path(), 0);
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error().display().rfind(row.want_prefix, 0), 0u) << row.name << ": " << got.error().display();
  }
  // The directory itself missing is the configuration file missing.
  auto missing = Embedder::load(fixture_dir() + "/no-such-dir", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "io error: No such file or directory (os error 2): " + fixture_dir() +
                                           "/no-such-dir/embedder_config.json");

  // A NUL byte in the directory must not cut the path short: "<dir>/embedder_config.json\0" would
  // otherwise open the real configuration file and fail later on the wrong file.
  const std::string cut = good + "embedder_config.json" + std::string(1, '\0');
  auto nul = Embedder::load(cut, 0);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), "io error: the path contains a NUL byte: " + cut + "/embedder_config.json");
}

TEST_F(EmbedderTest, ModelFileIsAlwaysModelOnnxAndThreadsAreTaken) {
  TempDir dir;
  write_file(dir.file("embedder_config.json"), R"({"max_seq_length": 32})");
  std::filesystem::copy_file(fixture_dir() + "/embedder/tokenizer.json", dir.file("tokenizer.json"));
  std::filesystem::copy_file(fixture_dir() + "/embedder/model.onnx", dir.file("other.onnx"));
  EXPECT_FALSE(Embedder::load(dir.path(), 0));
  std::filesystem::rename(dir.file("other.onnx"), dir.file("model.onnx"));
  auto two_threads = Embedder::load(dir.path() + "/", 2);  // a trailing separator is fine
  ASSERT_TRUE(two_threads) << two_threads.error().display();
  auto got = (*two_threads)->embed(std::vector<std::string>{"hello"});
  ASSERT_TRUE(got);
  expect_matches_formula((*got)[0], "hello");
}

TEST_F(EmbedderTest, ConcurrentCallsAgreeWithSerialOnes) {
  auto embedder = load(fixture_dir() + "/embedder");
  std::vector<std::vector<std::string>> lists;
  for (int t = 0; t < 8; ++t) {
    std::vector<std::string> texts;
    for (int i = 0; i < 70 + t; ++i) texts.push_back(std::string(static_cast<std::size_t>((i + t) % 9), 'a') + " read");
    lists.push_back(texts);
  }
  std::vector<std::vector<std::vector<float>>> serial, parallel(lists.size());
  for (const auto& l : lists) serial.push_back(embedder->embed(l).value());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < lists.size(); ++t) {
    threads.emplace_back([&, t] { parallel[t] = embedder->embed(lists[t]).value(); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(parallel, serial);
}

// ---- the store's dense refresh through the real embedder -----------------------------------------

// Forwards to the embedder and records the texts of every call.
class CountingEmbedder : public memory::TextEmbedder {
 public:
  explicit CountingEmbedder(std::shared_ptr<Embedder> inner) : inner_(std::move(inner)) {}
  Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) const override {
    calls.emplace_back(texts.begin(), texts.end());
    return inner_->embed(texts);
  }
  mutable std::vector<std::vector<std::string>> calls;

 private:
  std::shared_ptr<Embedder> inner_;
};

std::string record(const std::string& id, const std::string& action, const std::string& logic) {
  return "# Record [ID: " + id + "]\n**Action:** " + action + "\n**Data:** ledger\n**Logic:** " + logic + "\n";
}

TEST_F(EmbedderTest, StoreRefreshEmbedsOnlyChangedFunctionsInOneCall) {
  auto embedder = load(fixture_dir() + "/embedder");
  auto counting = std::make_shared<CountingEmbedder>(embedder);
  memory::Store store;
  store.set_embedder(counting);
  EXPECT_TRUE(counting->calls.empty());  // nothing to embed yet

  auto ingest = [&store](const std::string& text) {
    std::vector<ingest::IngestDocument> docs{{text, ingest::Format::Atf, "doc"}};
    ASSERT_TRUE(store.ingest_many(docs).ok());
  };
  const std::string a = record("read_file", "read a file", "open then read");
  const std::string b = record("write_file", "write a file", "open then write");
  ingest(a + "\n" + b);
  ASSERT_EQ(counting->calls.size(), 1u);
  EXPECT_EQ(counting->calls[0].size(), 2u);

  std::size_t functions = 0;
  for (const auto& node : store.graph().nodes) functions += node.level == graph::NodeLevel::Function ? 1 : 0;
  ASSERT_EQ(store.dense().size(), functions);
  for (const auto& row : store.dense()) {
    const auto& node = store.graph().nodes[row.node];
    EXPECT_EQ(node.level, graph::NodeLevel::Function);
    auto alone = embedder->embed(std::vector<std::string>{memory::node_dense_text(node)});
    EXPECT_EQ(row.vector, alone.value()[0]) << node.id;
  }

  ingest(a + "\n" + b);
  EXPECT_EQ(counting->calls.size(), 1u) << "an identical ingestion embeds nothing";

  ingest(record("write_file", "write a file", "open then write then close"));
  ASSERT_EQ(counting->calls.size(), 2u);
  ASSERT_EQ(counting->calls[1].size(), 1u);
  EXPECT_NE(counting->calls[1][0].find("close"), std::string::npos);
  EXPECT_EQ(store.dense().size(), functions);
}

}  // namespace
}  // namespace selvarin::embedder
