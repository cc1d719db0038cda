/*
 * Tests the keth model runtime in two layers. The first half drives its pure helpers with tables
 * of inputs and expected results: config parsing, temperature clamping and keys, softmax, batch
 * planning, batch tensor building and output checking. The second half loads fixture model
 * directories with a real ONNX Runtime library and compares forward results with the closed
 * formulas in keth_test_support, skipping when no library is known. ScratchDir gives each of those
 * rows a private copy of a fixture directory, so a row can rewrite or delete files without
 * affecting the others.
 */
#include "system1/runtime/keth_model.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "keth_test_support.h"
#include "system1/runtime/keth_internal.h"

namespace selvarin::runtime {
namespace {

using keth_test::ScratchDir;
using sequence::KethInput;
using sequence::QuestionKind;

// Non-finite inputs for the temperature clamp: each one must fall back to 1.0, not to a bound.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Both config shapes are accepted: an object with named fields, or an array read by position as
// encoder, max_len, head_max_len, temperature, temperature_by_options. Fields left out keep
// max_len 512 and head_max_len 192.
TEST(RawCfg, ReadsValues) {
  struct Row {
    const char* text;
    const char* encoder;
    std::uint64_t max_len, head_max_len;
    std::vector<double> temperature;
    std::map<std::string, double> by_options;
  };
  // Row two shows that unknown keys and their nested values are skipped. Row three shows that a
  // repeated key inside temperature_by_options keeps the last value (3), unlike a repeated
  // top-level field, which Errors rejects.
  const Row rows[] = {
      {"{}", "", 512, 192, {}, {}},
      {" {\"max_seq_length\": 256, \"other\": {\"x\": [1, {}]}} \n", "", 512, 192, {}, {}},
      {R"({"encoder": "e", "max_len": 64, "head_max_len": 0, "temperature": [1, 2.5, -3], "temperature_by_options": {"choice:2": 2, "choice:2": 3}})",
       "e", 64, 0, {1, 2.5, -3}, {{"choice:2", 3}}},
      {R"(["e", 10])", "e", 10, 192, {}, {}},
      {R"(["e", 10, 20, [0.7], {"a": 1}])", "e", 10, 20, {0.7}, {{"a", 1}}},
      {"[]", "", 512, 192, {}, {}},
  };
  for (const Row& r : rows) {
    auto cfg = RawCfg::from_json(r.text);
    ASSERT_TRUE(cfg.ok()) << r.text << ": " << cfg.error().display();
    EXPECT_EQ(cfg->encoder, r.encoder) << r.text;
    EXPECT_EQ(cfg->max_len, r.max_len) << r.text;
    EXPECT_EQ(cfg->head_max_len, r.head_max_len) << r.text;
    EXPECT_EQ(cfg->temperature, r.temperature) << r.text;
    EXPECT_EQ(cfg->temperature_by_options, r.by_options) << r.text;
  }
}

// Each row pairs bad config text with the start of the error that from_json must report.
TEST(RawCfg, Errors) {
  struct Row {
    const char* text;
    const char* message;  // the start of the reader's message
  };
  // A sixth array element counts as trailing characters, because the positional form has exactly
  // five slots.
  const Row rows[] = {
      {R"({"max_len": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_len": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"max_len": null})", "invalid type: null, expected u64"},
      {R"({"encoder": "a", "encoder": "b"})", "duplicate field `encoder`"},
      {R"({"encoder": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"temperature": "x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"temperature": [1, "x"]})", "invalid type: string \"x\", expected f64"},
      {R"({"temperature_by_options": [1]})", "invalid type: sequence, expected a map"},
      {R"({"temperature_by_options": {"a": null}})", "invalid type: null, expected f64"},
      {R"("text")", "invalid type: string \"text\", expected struct RawCfg"},
      {"null", "invalid type: null, expected struct RawCfg"},
      {R"(["e", 1, 2, [], {}, 6])", "trailing characters"},
      {"{} x", "trailing characters"},
      {"{", "EOF while parsing an object"},
  };
  for (const Row& r : rows) {
    auto cfg = RawCfg::from_json(r.text);
    ASSERT_FALSE(cfg.ok()) << r.text;
    // rfind(message, 0) == 0 is a prefix check, so the rows need not spell out the position suffix
    // the reader may add.
    EXPECT_EQ(cfg.error().display().rfind(r.message, 0), 0u) << r.text << " gave " << cfg.error().display();
  }
}

// Expected results: values are bounded to [0.5, 5.0], so 0.0 and -2.0 become 0.5 and 7.5 becomes
// 5.0. NaN and both infinities become 1.0.
TEST(Temperature, Clamp) {
  const std::pair<double, double> rows[] = {{0.0, 0.5}, {7.5, 5.0}, {0.5, 0.5}, {5.0, 5.0}, {1.3, 1.3},
                                            {-2.0, 0.5}, {kNaN, 1.0}, {kInf, 1.0}, {-kInf, 1.0}};
  for (auto [in, out] : rows) EXPECT_EQ(clamp_temperature(in), out) << in;
}

// The key is the kind's prefix plus a bucket of the option count. 0 to 2 options map to ":2", 3 to
// 5 to ":3-5", 6 to 10 to ":6-10", and 11 or more to ":11+".
TEST(Temperature, Keys) {
  struct Row {
    QuestionKind kind;
    std::size_t n;
    const char* key;
  };
  const Row rows[] = {{QuestionKind::Choice, 0, "choice:2"}, {QuestionKind::Choice, 1, "choice:2"},
                      {QuestionKind::Noul, 2, "noul:2"},     {QuestionKind::Choice, 3, "choice:3-5"},
                      {QuestionKind::Choice, 4, "choice:3-5"}, {QuestionKind::Score, 5, "score:3-5"},
                      {QuestionKind::Score, 6, "score:6-10"},  {QuestionKind::Score, 10, "score:6-10"},
                      {QuestionKind::Choice, 11, "choice:11+"}, {QuestionKind::Choice, 500, "choice:11+"}};
  for (const Row& r : rows) EXPECT_EQ(detail::temperature_key(r.kind, r.n), r.key) << r.key;
}

TEST(Softmax, Table) {
  struct Row {
    std::vector<float> logits;
    double t;
    std::vector<double> expected;
  };
  // With t = 1, logits {1, 2, 3} give e^-2, e^-1 and 1 over their sum, about 0.090, 0.245 and
  // 0.665. With t = 2, the logits become {0.5, 1, 1.5} first. The {1000, 0} row at t = 0.5 scales
  // to 2000, so the expected {1, 0} requires a result that does not overflow to inf over inf.
  const Row rows[] = {
      {{1, 2, 3}, 1.0, {0.0900306, 0.2447285, 0.6652410}},
      {{1, 2, 3}, 2.0, {0.1863237, 0.3071959, 0.5064804}},
      {{0, 0}, 1.0, {0.5, 0.5}},
      {{1000, 0}, 0.5, {1.0, 0.0}},
      {{}, 1.0, {}},
  };
  for (const Row& r : rows) {
    auto p = softmax_with_temperature(r.logits, r.t);
    ASSERT_EQ(p.size(), r.expected.size());
    for (std::size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(p[i], r.expected[i], 1e-6) << i;
  }
  // A NaN logit must spread to every probability rather than be dropped or treated as zero.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (double p : softmax_with_temperature(std::vector<float>{1, nan, 3}, 1.0)) EXPECT_TRUE(std::isnan(p));
}

// Builds a row with ids 10, 11, … and markers at positions 1 … markers, in identity order. A
// marker count of 0 leaves the row unmarked.
KethInput make_row(std::size_t ids, std::size_t markers, QuestionKind kind = QuestionKind::Choice) {
  KethInput row;
  for (std::size_t i = 0; i < ids; ++i) row.ids.push_back(static_cast<std::uint32_t>(10 + i));
  for (std::size_t m = 0; m < markers; ++m) row.markers.push_back(m + 1);
  row.order = sequence::identity_order(markers);
  row.kind = kind;
  return row;
}

// The expected batches show rows ordered by id length, with equal lengths kept in input order,
// then cut into chunks of per_pass. For {5, 3, 9} and 2 that gives {1, 0} and {2}. A per_pass of 0
// behaves like 1.
TEST(Forward, BatchPlan) {
  struct Row {
    std::vector<std::size_t> lengths;
    std::uint64_t per_pass;
    std::vector<std::vector<std::size_t>> batches;
  };
  const Row rows[] = {
      {{5, 3, 9}, 2, {{1, 0}, {2}}},
      {{5, 3, 9}, 0, {{1}, {0}, {2}}},
      {{4, 4, 2, 4}, 3, {{2, 0, 1}, {3}}},
      {{4, 4, 2, 4}, 8, {{2, 0, 1, 3}}},
      {{}, 8, {}},
  };
  for (const Row& r : rows) {
    std::vector<KethInput> inputs;
    for (auto n : r.lengths) inputs.push_back(make_row(n, 0));
    std::vector<const KethInput*> refs;
    for (auto& i : inputs) refs.push_back(&i);
    // The batches are lists of input indices, not copies, so the caller can put each output back
    // at its row's position.
    EXPECT_EQ(detail::plan_batches(refs, r.per_pass), r.batches) << r.lengths.size() << " rows, " << r.per_pass;
  }
}

// Batch {1, 0} puts row b (5 ids, no markers) before row a (3 ids, markers 1 and 2).
TEST(Forward, BatchInputs) {
  KethInput a = make_row(3, 2, QuestionKind::Score), b = make_row(5, 0, QuestionKind::Noul);
  std::vector<const KethInput*> rows = {&a, &b};
  const std::size_t batch[] = {1, 0};
  // The last argument is the pad id. Every row is padded to the longest row (5), so a's 3 ids get
  // two 7s.
  detail::BatchInputs in = detail::build_batch_inputs(rows, batch, 7);
  EXPECT_EQ(in.batch, 2);
  EXPECT_EQ(in.length, 5);
  EXPECT_EQ(in.markers, 2);
  EXPECT_EQ(in.input_ids, (std::vector<std::int64_t>{10, 11, 12, 13, 14, 10, 11, 12, 7, 7}));
  // Padding positions get a 0 in the attention mask, and real ids get a 1.
  EXPECT_EQ(in.attention_mask, (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
  // M is the largest marker count in the batch (2). Row b has no markers, so both of its slots are
  // position 0 with a false mask, while row a's slots hold its markers 1 and 2.
  EXPECT_EQ(in.marker_pos, (std::vector<std::int64_t>{0, 0, 1, 2}));
  EXPECT_EQ(in.marker_mask, (std::vector<std::uint8_t>{0, 0, 1, 1}));
  // Question kinds go in as integers in batch order: Noul for b as 2, Score for a as 1.
  EXPECT_EQ(in.qtype, (std::vector<std::int64_t>{2, 1}));

  // No markers anywhere: M stays 1 with a zero position and a false mask.
  const std::size_t only_b[] = {1};
  detail::BatchInputs none = detail::build_batch_inputs(rows, only_b, 0);
  EXPECT_EQ(none.markers, 1);
  EXPECT_EQ(none.marker_pos, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(none.marker_mask, (std::vector<std::uint8_t>{0}));
}

// B = 2 and M = 2, so logits need at least 4 values. The act head must be rank 2 with a non-zero
// width and at least B rows. A pooled output, when present, must be rank 2 with at least B rows.
TEST(Forward, BrokenExportsAreErrors) {
  KethInput a = make_row(4, 2), b = make_row(4, 1);
  std::vector<const KethInput*> rows = {&a, &b};
  const std::size_t batch[] = {0, 1};
  detail::BatchInputs in = detail::build_batch_inputs(rows, batch, 0);  // B = 2, M = 2
  auto tensor = [](std::vector<std::int64_t> shape, std::size_t n) {
    OutputTensor t;
    t.shape = std::move(shape);
    t.values.assign(n, 0.5f);
    return t;
  };
  // Pooled width 6 matches kHidden in the test support.
  const OutputTensor good_logits = tensor({2, 2}, 4), good_act = tensor({2, 2}, 4), good_pool = tensor({2, 6}, 12);
  struct Row {
    const char* label;
    OutputTensor logits, act;
    std::optional<OutputTensor> pooled;
    bool ok;
  };
  // The accepted rows show that only the value count of logits matters, not its shape, and that
  // extra act columns are allowed. A pooled width of 0 is also accepted.
  const Row cases[] = {
      {"all good", good_logits, good_act, good_pool, true},
      {"no pooled", good_logits, good_act, std::nullopt, true},
      {"logits flat but long enough", tensor({4}, 4), good_act, std::nullopt, true},
      {"logits too short", tensor({2, 1}, 3), good_act, std::nullopt, false},
      {"logits empty", tensor({0}, 0), good_act, std::nullopt, false},
      {"act rank 1", good_logits, tensor({2}, 2), std::nullopt, false},
      {"act width 0", good_logits, tensor({2, 0}, 0), std::nullopt, false},
      {"act too short", good_logits, tensor({1, 2}, 2), std::nullopt, false},
      {"act wide", good_logits, tensor({2, 3}, 6), std::nullopt, true},
      {"pooled rank 1", good_logits, good_act, tensor({12}, 12), false},
      {"pooled too short", good_logits, good_act, tensor({1, 6}, 6), false},
      {"pooled width 0", good_logits, good_act, tensor({2, 0}, 0), true},
  };
  for (const Row& c : cases) {
    // A missing pooled output is passed as a null pointer; the outputs then carry no pooled value.
    auto r = detail::read_batch_outputs(rows, batch, in, c.logits, c.act, c.pooled ? &*c.pooled : nullptr);
    EXPECT_EQ(r.ok(), c.ok) << c.label;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Model) << c.label;
    } else {
      // Row a has two markers and keeps two logits. Row b has one marker and keeps one, so the
      // padded marker slot is dropped.
      EXPECT_EQ((*r)[0].logits.size(), 2u) << c.label;
      EXPECT_EQ((*r)[1].logits.size(), 1u) << c.label;
      EXPECT_EQ((*r)[1].pooled.has_value(), c.pooled.has_value()) << c.label;
    }
  }
}

// ---- with the fixture model and the real runtime ----

class KethFixture : public ::testing::Test {
 protected:
  // Runs before each fixture test; with no runtime library the whole test is skipped rather than
  // failed.
  void SetUp() override {
    if (!keth_test::ort_library()) GTEST_SKIP() << "no onnxruntime library in the fixtures";
  }
};

// An empty config object must produce every default, and the fixture tokenizer must supply the
// special-token ids checked below.
TEST_F(KethFixture, LoadDefaults) {
  ScratchDir dir;
  dir.write("rl_agent_config.json", "{}");
  auto model = KethModel::load(dir.str(), keth_test::load_options());
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_EQ(model->encoder_name(), "");
  EXPECT_EQ(model->dir(), dir.str());
  EXPECT_EQ(model->max_len(), 512u);
  EXPECT_EQ(model->head_max_len(), 192u);
  EXPECT_EQ(model->default_temperature(), (std::array<double, 3>{1.0, 1.0, 1.0}));
  EXPECT_TRUE(model->temperature_by_options().empty());
  EXPECT_FALSE(model->english_only());
  // Comes from the load options (8 by default in keth_test_support), not from the config file.
  EXPECT_EQ(model->rows_per_pass(), 8u);
  const KethEncoder& enc = model->encoder();
  EXPECT_EQ(enc.cls_id(), 2u);
  EXPECT_EQ(enc.sep_id(), 3u);
  EXPECT_EQ(enc.mask_id(), 4u);
  EXPECT_EQ(enc.pad_id(), 0u);
  EXPECT_EQ(enc.mask_token(), "[MASK]");
  // Special tokens off: no cls/sep around the text, nothing for an empty text.
  EXPECT_EQ(enc.encode("choice question: which option is best"),
            (std::vector<std::uint32_t>{132, 131, 56, 125, 135, 111, 158}));
  EXPECT_TRUE(enc.encode("").empty());
  // The encoder passes the mask text through; removing it is the row builder's job.
  EXPECT_EQ(enc.encode("[MASK]"), (std::vector<std::uint32_t>{4}));
  // Text the tokenizer refuses (not UTF-8) gives an empty list, not an error.
  EXPECT_TRUE(enc.encode("\xff\xfe").empty());
  EXPECT_TRUE(model->has_pooled_output());
}

// In each row, the temperature array is clamped element by element. Missing entries stay 1.0 and
// entries past the third are ignored. Override values are clamped too (0.3 to 0.5, 6 to 5.0), and
// unknown keys such as "foo" are kept.
TEST_F(KethFixture, LoadSettings) {
  struct Row {
    const char* config;
    std::uint64_t rows_per_pass;
    std::array<double, 3> temperatures;
    std::map<std::string, double> by_options;
    bool english_only;
  };
  // The english_only rows show a case-insensitive match on the encoder name: both spellings of
  // modernbert set it, and "bert-base" does not.
  const Row rows[] = {
      {R"({"temperature": [0.1, 9.0]})", 8, {0.5, 5.0, 1.0}, {}, false},
      {R"({"temperature": [2, 3, 4, 9]})", 8, {2.0, 3.0, 4.0}, {}, false},
      {R"({"temperature_by_options": {"choice:2": 0.3, "score:11+": 6, "foo": 1.5}})", 0, {1, 1, 1},
       {{"choice:2", 0.5}, {"score:11+", 5.0}, {"foo", 1.5}}, false},
      {R"({"encoder": "ModernBert-Large"})", 3, {1, 1, 1}, {}, true},
      {R"({"encoder": "answerdotai/MODERNBERT-base"})", 8, {1, 1, 1}, {}, true},
      {R"({"encoder": "bert-base"})", 8, {1, 1, 1}, {}, false},
  };
  for (const Row& r : rows) {
    ScratchDir dir;
    dir.write("rl_agent_config.json", r.config);
    auto model = KethModel::load(dir.str(), keth_test::load_options(r.rows_per_pass));
    ASSERT_TRUE(model.ok()) << r.config << ": " << model.error().display();
    // A rows_per_pass of 0 in the options is raised to 1.
    EXPECT_EQ(model->rows_per_pass(), r.rows_per_pass == 0 ? 1u : r.rows_per_pass) << r.config;
    EXPECT_EQ(model->default_temperature(), r.temperatures) << r.config;
    EXPECT_EQ(model->temperature_by_options(), r.by_options) << r.config;
    EXPECT_EQ(model->english_only(), r.english_only) << r.config;
  }

  ScratchDir dir;
  dir.write("rl_agent_config.json", R"({"temperature": [1.5, 2.5, 3.5], "temperature_by_options": {"choice:3-5": 4}})");
  auto model = KethModel::load(dir.str(), keth_test::load_options());
  ASSERT_TRUE(model.ok());
  // (Choice, 4) maps to key "choice:3-5", which has an override (4.0). Without an override, the
  // default entry is chosen by kind: Choice uses index 0 (1.5), Score index 1 (2.5) and Noul index
  // 2 (3.5).
  EXPECT_EQ(model->temperature_for(QuestionKind::Choice, 4), 4.0);
  EXPECT_EQ(model->temperature_for(QuestionKind::Choice, 2), 1.5);
  EXPECT_EQ(model->temperature_for(QuestionKind::Score, 4), 2.5);
  EXPECT_EQ(model->temperature_for(QuestionKind::Noul, 2), 3.5);
}

// Each row breaks more than one file so that the reported error proves the check order. The agent
// config is checked first, then the tokenizer, then its special tokens, then the model file.
TEST_F(KethFixture, LoadFailuresInOrder) {
  struct Row {
    const char* label;
    std::function<void(const ScratchDir&)> prepare;
    std::string model_file;
    CoreError::Kind kind;
    std::string display_start;
  };
  // In the special-token rows, "[S]" is reported although "[P]" is also unknown, so sep is checked
  // before pad. An unknown mask token is reported even when the model file is also missing.
  const Row rows[] = {
      {"config missing (checked before the tokenizer)",
       [](const ScratchDir& d) { d.remove("rl_agent_config.json"); d.remove("tokenizer.json"); }, "model.onnx",
       CoreError::Kind::Io, "io error: No such file or directory"},
      {"config not UTF-8", [](const ScratchDir& d) { d.write("rl_agent_config.json", "{\"encoder\": \"\xff\"}"); },
       "model.onnx", CoreError::Kind::Io, "io error: stream did not contain valid UTF-8"},
      {"config malformed (checked before the tokenizer)",
       [](const ScratchDir& d) { d.write("rl_agent_config.json", R"({"encoder": "a", "encoder": "b"})"); d.remove("tokenizer.json"); },
       "model.onnx", CoreError::Kind::Json, "json error: duplicate field `encoder` at line 1 column"},
      {"config max_len null", [](const ScratchDir& d) { d.write("rl_agent_config.json", R"({"max_len": null})"); },
       "model.onnx", CoreError::Kind::Json, "json error: invalid type: null"},
      {"tokenizer missing (checked before the model file)",
       [](const ScratchDir& d) { d.remove("tokenizer.json"); d.remove("model.onnx"); }, "model.onnx",
       CoreError::Kind::Model, "model error: tokenizer: "},
      {"tokenizer broken", [](const ScratchDir& d) { d.write("tokenizer.json", "{"); }, "model.onnx",
       CoreError::Kind::Model, "model error: tokenizer: "},
      {"first unknown special token wins",
       [](const ScratchDir& d) { d.write("tokenizer_config.json", R"({"pad_token": "[P]", "sep_token": "[S]"})"); },
       "model.onnx", CoreError::Kind::Model, "model error: tokenizer has no [S]"},
      {"unknown mask token, model missing too",
       [](const ScratchDir& d) { d.write("tokenizer_config.json", R"({"mask_token": "<mask>"})"); d.remove("model.onnx"); },
       "model.onnx", CoreError::Kind::Model, "model error: tokenizer has no <mask>"},
      {"empty pad token text", [](const ScratchDir& d) { d.write("tokenizer_config.json", R"({"pad_token": ""})"); },
       "model.onnx", CoreError::Kind::Model, "model error: tokenizer has no "},
      {"model file missing", [](const ScratchDir& d) {}, "other.onnx", CoreError::Kind::Model,
       "model error: File at `"},
      {"model file not a model", [](const ScratchDir& d) { d.write("model.onnx", "not a model"); }, "model.onnx",
       CoreError::Kind::Model, "model error: "},
  };
  for (const Row& r : rows) {
    ScratchDir dir;
    r.prepare(dir);
    auto options = keth_test::load_options();
    options.model_file = r.model_file;
    auto model = KethModel::load(dir.str(), options);
    ASSERT_FALSE(model.ok()) << r.label;
    EXPECT_EQ(model.error().kind(), r.kind) << r.label;
    EXPECT_EQ(model.error().display().rfind(r.display_start, 0), 0u) << r.label << ": " << model.error().display();
  }
  // A directory that does not exist fails on the config read, so the error is Io.
  auto missing = KethModel::load("/nonexistent/keth", keth_test::load_options());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
}

// Each row sets mask_token and mask_id through tokenizer_config.json. Only a string mask_token
// that the vocabulary knows replaces the default. A missing file, an object value, a non-object
// top level or malformed JSON all keep "[MASK]" at id 4. An unrelated field of the wrong type
// (cls_token 7) is ignored.
TEST_F(KethFixture, TokenizerConfigVariants) {
  struct Row {
    const char* config;  // nullptr: no file
    std::string mask_token;
    std::uint32_t mask_id;
  };
  const Row rows[] = {
      {nullptr, "[MASK]", 4},
      {R"({"mask_token": {"content": "[CLS]"}})", "[MASK]", 4},
      {R"({"mask_token": "[CLS]", "cls_token": 7})", "[CLS]", 2},
      {R"(["[CLS]"])", "[MASK]", 4},
      {"{ not json", "[MASK]", 4},
      {R"({"mask_token": "red"})", "red", 160},
  };
  for (const Row& r : rows) {
    ScratchDir dir;
    if (r.config) dir.write("tokenizer_config.json", r.config);
    auto model = KethModel::load(dir.str(), keth_test::load_options());
    ASSERT_TRUE(model.ok()) << (r.config ? r.config : "none") << ": " << model.error().display();
    EXPECT_EQ(model->encoder().mask_token(), r.mask_token);
    EXPECT_EQ(model->encoder().mask_id(), r.mask_id);
  }
}

// Rows of several lengths through the real model, checked against the closed-form reference, with
// batches of several sizes: each output must land at its row's input position.
TEST_F(KethFixture, ForwardMatchesReferenceInInputOrder) {
  // Runs with a pooled fixture and one without. Per-pass sizes 1, 2, 3 and 8 force different
  // length-sorted batches and padding, so a misplaced output would fail against its row's
  // reference.
  for (const char* dirname : {"keth", "keth_nopool"}) {
    for (std::uint64_t per_pass : {1u, 2u, 3u, 8u}) {
      auto model = KethModel::load((keth_test::fixtures() / dirname).string(), keth_test::load_options(per_pass));
      ASSERT_TRUE(model.ok()) << model.error().display();
      std::vector<KethInput> inputs;
      const std::size_t lengths[] = {5, 3, 9, 3, 12, 1};
      const std::size_t markers[] = {2, 1, 4, 0, 3, 0};
      for (std::size_t i = 0; i < 6; ++i) {
        KethInput row;
        // Taking the result modulo 179 keeps every id inside the fixture vocabulary (kVocab).
        for (std::size_t t = 0; t < lengths[i]; ++t) row.ids.push_back(static_cast<std::uint32_t>((i * 31 + t * 7) % 179));
        // Markers sit at even positions below each row's length minus one, which reference()
        // assumes (the marker is never the last token).
        for (std::size_t m = 0; m < markers[i]; ++m) row.markers.push_back(m * 2);
        row.order = sequence::identity_order(markers[i]);
        // The casts cycle through question kinds 0, 1 and 2 across the six rows.
        row.kind = static_cast<QuestionKind>(i % 3);
        inputs.push_back(row);
      }
      std::vector<const KethInput*> refs;
      for (auto& r : inputs) refs.push_back(&r);
      auto out = model->forward(refs);
      ASSERT_TRUE(out.ok()) << out.error().display();
      ASSERT_EQ(out->size(), inputs.size());
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        const keth_test::Reference ref = keth_test::reference(inputs[i]);
        const std::string label = std::string(dirname) + " per_pass " + std::to_string(per_pass) + " row " + std::to_string(i);
        // Logits are compared exactly, while the act probability and pooled values use tolerances.
        EXPECT_EQ((*out)[i].logits, ref.logits) << label;
        EXPECT_NEAR((*out)[i].act_probability, ref.act_probability, 1e-6) << label;
        EXPECT_EQ((*out)[i].pooled.has_value(), std::string(dirname) == "keth") << label;
        if ((*out)[i].pooled) {
          ASSERT_EQ((*out)[i].pooled->size(), ref.pooled.size()) << label;
          for (std::size_t h = 0; h < ref.pooled.size(); ++h) EXPECT_NEAR((*(*out)[i].pooled)[h], ref.pooled[h], 1e-5) << label;
        }
      }
      // An empty list of rows returns an empty result without running the session.
      auto none = model->forward({});
      ASSERT_TRUE(none.ok());
      EXPECT_TRUE(none->empty());
    }
  }
}

// The broken export loads from an absolute model path while the directory is a scratch copy. The
// load succeeds, so the rank-1 act head is caught only by forward's output checks.
TEST_F(KethFixture, ForwardFailuresAreModelErrors) {
  // An act head of rank 1 is a broken export.
  ScratchDir dir;
  auto options = keth_test::load_options();
  options.model_file = (keth_test::fixtures() / "broken" / "keth_act_rank1.onnx").string();
  auto broken = KethModel::load(dir.str(), options);
  ASSERT_TRUE(broken.ok()) << broken.error().display();
  KethInput row = make_row(4, 1);
  const KethInput* refs[] = {&row};
  auto r = broken->forward(refs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Model);

  // Ids outside the vocabulary make the runtime fail; the error carries its message, and the
  // session stays usable for the next call.
  auto model = KethModel::load((keth_test::fixtures() / "keth").string(), keth_test::load_options());
  ASSERT_TRUE(model.ok());
  KethInput bad = make_row(4, 1);
  // Id 100000 is far outside the fixture vocabulary of 179, so the runtime itself rejects the run.
  bad.ids[2] = 100000;
  const KethInput* bad_refs[] = {&bad};
  auto failed = model->forward(bad_refs);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Model);
  EXPECT_FALSE(failed.error().text().empty());
  // Reuses the valid one-row input from above to show that the failed run left the session usable.
  auto again = model->forward(refs);
  EXPECT_TRUE(again.ok());

  // Rows without any id (a max_len of 0 builds them) give a batch of length 0: whatever the runtime
  // makes of it, the call returns in order.
  KethInput empty;
  const KethInput* empty_refs[] = {&empty, &empty};
  // Both rows have no ids, so the batch length is 0. The test accepts either a Model error or two
  // results in order.
  auto zero = model->forward(empty_refs);
  if (zero.ok()) {
    ASSERT_EQ(zero->size(), 2u);
    EXPECT_TRUE((*zero)[0].logits.empty());
  } else {
    EXPECT_EQ(zero.error().kind(), CoreError::Kind::Model);
  }
}

}  // namespace
}  // namespace selvarin::runtime
