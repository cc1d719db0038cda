// Sessions through our layer on the generated models. The models' weights follow closed formulas
// (tools/fixture_models.py), recomputed here, so every output value is predicted exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "system1/runtime/runtime.h"
#include "system1/runtime/session.h"
#include "test_support.h"

namespace selvarin::runtime {
namespace {

// Hidden widths of the two fixture models' outputs. The tests check them as the last dimension of
// last_hidden_state and of pooled, so they must match the widths the fixtures were generated with.
constexpr int kEmbedH = 8;
constexpr int kKethH = 6;

// Each weight term is computed in double and rounded to float before it is combined, so the
// expected sums are formed in float like the model's output and stay within the 1e-5 tolerance.
float f32(double x) { return static_cast<float>(x); }

// Finds the key in fixtures.json and parses the number after its 13 characters (two quotes,
// vocab_size and the colon). A missing key yields 0, which fails SetUp's check that the size is
// above 100.
std::int64_t vocab_size() {
  std::string json = testing::read_file(testing::model_path("fixtures.json"));
  std::size_t at = json.find("\"vocab_size\":");
  return at == std::string::npos ? 0 : std::stoll(json.substr(at + 13));
}

class SessionTest : public ::testing::Test {
 protected:
  // Every test needs the runtime library loaded first. A failed load stops the test with the
  // error's display text rather than failing later inside a session call.
  void SetUp() override {
    ASSERT_FALSE(testing::ort_library().empty()) << "no ONNX Runtime library known";
    auto s = ensure_onnx_runtime(testing::ort_library());
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_GT(vocab_size(), 100);
  }

  // Turns a failed creation into an exception so tests can hold a Session directly. threads is the
  // intra-op count; 0 leaves it to the runtime.
  static Session open(const std::string& relative, std::uint64_t threads = 0) {
    auto s = create_model_session(testing::model_path(relative), threads);
    if (!s) throw std::runtime_error(s.error().display());
    return std::move(s).value();
  }
};

// Embedder inputs of two rows of four positions.
struct EmbedderBatch {
  // Row 0 is fully attended. Row 1's last position is padding with mask 0, so the mask term drops
  // out of its expected value.
  std::vector<std::int64_t> ids{2, 50, 60, 3, 2, 170, 3, 0};
  std::vector<std::int64_t> mask{1, 1, 1, 1, 1, 1, 1, 0};
  std::vector<std::int64_t> types{0, 0, 1, 1, 0, 1, 0, 0};
  std::vector<InputTensor> inputs() const {
    return {InputTensor::int64("input_ids", {2, 4}, ids),
            InputTensor::int64("attention_mask", {2, 4}, mask),
            InputTensor::int64("token_type_ids", {2, 4}, types)};
  }
};

TEST_F(SessionTest, EmbedderOutputFollowsItsFormula) {
  Session session = open("embedder/model.onnx");
  EXPECT_EQ(session.input_names(),
            (std::vector<std::string>{"input_ids", "attention_mask", "token_type_ids"}));
  EXPECT_EQ(session.output_names(), std::vector<std::string>{"last_hidden_state"});

  EmbedderBatch batch;
  auto inputs = batch.inputs();
  std::vector<std::string> wanted{"last_hidden_state"};
  auto out = session.run(inputs, wanted);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->size(), 1u);
  const OutputTensor& hidden = (*out)[0];
  ASSERT_EQ(hidden.shape, (std::vector<std::int64_t>{2, 4, kEmbedH}));
  ASSERT_EQ(hidden.values.size(), 2u * 4 * kEmbedH);
  // p walks the 2 × 4 positions flattened row by row, matching the output's layout of p * kEmbedH
  // + h.
  for (int p = 0; p < 8; ++p) {
    for (int h = 0; h < kEmbedH; ++h) {
      // Worked example: position 0 has id 2, type 0 and mask 1, so at h 0 the expected value is
      // sin(1.24) + (0.1 - 0.4) ≈ 0.9458 - 0.3 = 0.6458.
      float e = f32(std::sin(0.37 * batch.ids[p] + 0.91 * h + 0.5));
      float wt = f32(0.25 * std::cos(0.5 * h));
      float wm = f32(0.1 * (h + 1) - 0.4);
      // The additions are grouped in the order the formula adds them, since float addition is not
      // associative and the tolerance is tight.
      float expected = (e + static_cast<float>(batch.types[p]) * wt) +
                       static_cast<float>(batch.mask[p]) * wm;
      EXPECT_NEAR(hidden.values[p * kEmbedH + h], expected, 1e-5) << "position " << p << " h " << h;
    }
  }
}

// Keth inputs as laid out for the model: ids and mask are B × L, marker positions and their
// boolean mask are B × M, and qtype has one value per row.
struct KethBatch {
  // Row 0: [CLS] w [MASK] w [MASK] w [SEP]; row 1 shorter, padded, one marker.
  std::vector<std::int64_t> ids{2, 120, 4, 130, 4, 140, 3, 2, 150, 4, 160, 3, 0, 0};
  std::vector<std::int64_t> mask{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0};
  std::vector<std::int64_t> pos{2, 4, 6, 3, 0, 0};  // row 0's last marker sits at the end of the row
  std::vector<std::uint8_t> marker_mask{1, 1, 1, 1, 0, 0};
  std::vector<std::int64_t> qtype{0, 2};
  static constexpr int B = 2, L = 7, M = 3;
  std::vector<InputTensor> inputs() const {
    return {InputTensor::int64("input_ids", {B, L}, ids),
            InputTensor::int64("attention_mask", {B, L}, mask),
            InputTensor::int64("marker_pos", {B, M}, pos),
            InputTensor::boolean("marker_mask", {B, M}, marker_mask),
            InputTensor::int64("qtype", {B}, qtype)};
  }
};

TEST_F(SessionTest, KethOutputsFollowTheirFormulas) {
  Session session = open("keth/model.onnx");
  EXPECT_EQ(session.input_names(), (std::vector<std::string>{"input_ids", "attention_mask",
                                                             "marker_pos", "marker_mask", "qtype"}));
  EXPECT_TRUE(session.has_output("pooled"));
  KethBatch k;
  auto inputs = k.inputs();
  std::vector<std::string> wanted{"logits", "act_logits", "pooled"};
  auto out = session.run(inputs, wanted);
  ASSERT_TRUE(out) << out.error().display();
  const OutputTensor& logits = (*out)[0];
  const OutputTensor& act = (*out)[1];
  const OutputTensor& pooled = (*out)[2];
  ASSERT_EQ(logits.shape, (std::vector<std::int64_t>{k.B, k.M}));
  ASSERT_EQ(act.shape, (std::vector<std::int64_t>{k.B, 2}));
  ASSERT_EQ(pooled.shape, (std::vector<std::int64_t>{k.B, kKethH}));

  for (int b = 0; b < k.B; ++b) {
    std::vector<float> pool(kKethH, 0.0f);
    float count = 0.0f;
    for (int t = 0; t < k.L; ++t) {
      float m = static_cast<float>(k.mask[b * k.L + t]);
      count += m;
      for (int h = 0; h < kKethH; ++h) {
        pool[h] += f32(std::cos(0.23 * k.ids[b * k.L + t] + 0.71 * h + 0.3)) * m;
      }
    }
    for (int h = 0; h < kKethH; ++h) {
      // Pooling is a masked mean: row 0 divides by 7 and row 1 by 5. The floor of 1 keeps an
      // all-padding row from dividing by zero.
      pool[h] /= std::max(count, 1.0f);
      EXPECT_NEAR(pooled.values[b * kKethH + h], pool[h], 1e-5) << "row " << b << " h " << h;
    }
    // Each action logit is the pooled vector dotted with a sine weight column. Only column 0 adds
    // 0.3 × qtype.
    for (int j = 0; j < 2; ++j) {
      float lin = 0.0f;
      for (int h = 0; h < kKethH; ++h) lin += pool[h] * f32(std::sin(1.1 * h + 2.0 * j + 0.4));
      float expected = lin + static_cast<float>(k.qtype[b]) * (j == 0 ? 0.3f : 0.0f);
      EXPECT_NEAR(act.values[b * 2 + j], expected, 1e-5) << "row " << b << " act " << j;
    }
    // A marker's logit reads the id just after its position, clamped to the row's last slot. Row
    // 0's marker at 6 therefore reads position 6 itself, the separator id 3. Markers whose mask is
    // 0 (row 1's last two) expect the fixed value -1000.
    for (int m = 0; m < k.M; ++m) {
      std::int64_t p = k.pos[b * k.M + m];
      std::int64_t next_id = k.ids[b * k.L + std::min<std::int64_t>(p + 1, k.L - 1)];
      float expected = k.marker_mask[b * k.M + m]
                           ? (f32(std::sin(0.57 * next_id + 0.2)) +
                              static_cast<float>(k.qtype[b]) * 0.5f) +
                                 static_cast<float>(p) * 0.01f
                           : -1000.0f;
      EXPECT_NEAR(logits.values[b * k.M + m], expected, 1e-5) << "row " << b << " marker " << m;
    }
  }
}

// The fixture without pooled must still answer a subset run. Asking the full model for act_logits
// first and comparing its first result with the other model's only output shows that results come
// back in the requested order.
TEST_F(SessionTest, OptionalOutputAndSubsetRuns) {
  Session nopool = open("keth_nopool/model.onnx");
  EXPECT_EQ(nopool.output_names(), (std::vector<std::string>{"logits", "act_logits"}));
  EXPECT_FALSE(nopool.has_output("pooled"));

  Session full = open("keth/model.onnx");
  KethBatch k;
  auto inputs = k.inputs();
  std::vector<std::string> both{"act_logits", "logits"};
  std::vector<std::string> act_only{"act_logits"};
  auto a = full.run(inputs, both);
  auto b = nopool.run(inputs, act_only);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)[0].values, (*b)[0].values);  // requested order is kept
  EXPECT_EQ((*a)[1].shape, (std::vector<std::int64_t>{k.B, k.M}));
}

// Every failing run, whether caught by the runtime or by the layer's own input checks, must
// surface as a Model error with a non-empty text.
TEST_F(SessionTest, RunFailuresAreModelErrors) {
  Session keth = open("keth/model.onnx");
  Session int_model = open("broken/int64_output.onnx");
  KethBatch good;
  std::vector<std::string> logits{"logits"};

  struct Case {
    const char* what;
    std::function<void(KethBatch&, std::vector<InputTensor>&)> mutate;
    const Session* session;
    std::vector<std::string> outputs;
    std::string text;  // exact text, or empty: any runtime message containing `contains`
    std::string contains;
  };
  std::vector<Case> cases = {
      {"unknown input name", [](KethBatch&, auto& in) { in[4].name = "no_such_input"; }, &keth,
       logits, "", "no_such_input"},
      {"unknown output", [](KethBatch&, auto&) {}, &keth, {"nothing_here"}, "", "nothing_here"},
      {"id outside the vocabulary", [](KethBatch& k, auto& in) {
         // An id far beyond the vocabulary size read in SetUp. With both text fields empty, any
         // non-empty runtime message passes, since find("") matches at 0.
         k.ids[1] = 100000;
         in[0] = InputTensor::int64("input_ids", {k.B, k.L}, k.ids);
       }, &keth, logits, "", ""},
      {"missing required input", [](KethBatch&, auto& in) { in.pop_back(); }, &keth, logits, "", ""},
      {"buffer shorter than the shape", [](KethBatch& k, auto& in) {
         // Shape {2, 8} needs 16 values but the buffer holds 14, so the layer rejects the input
         // before the run.
         in[0] = InputTensor::int64("input_ids", {k.B, k.L + 1}, k.ids);
       }, &keth, logits, "input `input_ids` does not match its shape", ""},
      {"buffer longer than the shape", [](KethBatch& k, auto& in) {
         // Shape {2, 6} needs 12 values against the buffer's 14; a longer buffer is rejected too.
         in[0] = InputTensor::int64("input_ids", {k.B, k.L - 1}, k.ids);
       }, &keth, logits, "input `input_ids` does not match its shape", ""},
      {"negative dimension", [](KethBatch& k, auto& in) {
         // {-2} is checked as a shape mismatch, not read as a length.
         in[4] = InputTensor::int64("qtype", {-2}, k.qtype);
       }, &keth, logits, "input `qtype` does not match its shape", ""},
      {"bool byte other than 0 and 1", [](KethBatch& k, auto& in) {
         // Boolean bytes must be exactly 0 or 1; a 2 is rejected with the input named.
         k.marker_mask[2] = 2;
         in[3] = InputTensor::boolean("marker_mask", {k.B, k.M}, k.marker_mask);
       }, &keth, logits, "input `marker_mask` holds a non-boolean byte", ""},
      {"output of another element type", [](KethBatch& k, auto& in) {
         in = {InputTensor::int64("input_ids", {k.B, k.L}, k.ids)};
       }, &int_model, logits, "output `logits` has element type 7, expected 32-bit float", ""},
  };
  for (Case& c : cases) {
    // Each case mutates a fresh copy of the good batch, so one case's change cannot leak into the
    // next.
    KethBatch k = good;
    auto inputs = k.inputs();
    c.mutate(k, inputs);
    auto r = c.session->run(inputs, c.outputs);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Model) << c.what;
    // An exact text is compared whole; otherwise only the substring in contains is required.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.what;
    } else {
      EXPECT_FALSE(r.error().text().empty()) << c.what;
      EXPECT_NE(r.error().text().find(c.contains), std::string::npos) << c.what << ": "
                                                                     << r.error().text();
    }
  }
  // The session is still usable after failed runs.
  KethBatch k;
  auto inputs = k.inputs();
  EXPECT_TRUE(keth.run(inputs, logits));
}

TEST_F(SessionTest, CreationFailures) {
  testing::TempDir dir;
  dir.write("junk.onnx", "this is not a protobuf model");
  const std::string missing = dir.file("missing.onnx");
  auto r = create_model_session(missing, 0);
  ASSERT_FALSE(r);
  // A missing file gives an exact message with the path in backquotes, unlike the junk file and
  // the directory below, which only need a non-empty Model error.
  EXPECT_EQ(r.error(), CoreError::model("File at `" + missing + "` does not exist"));

  for (const std::string& path : {dir.file("junk.onnx"), dir.path()}) {
    auto bad = create_model_session(path, 0);
    ASSERT_FALSE(bad) << path;
    EXPECT_EQ(bad.error().kind(), CoreError::Kind::Model) << path;
    EXPECT_FALSE(bad.error().text().empty()) << path;
  }
}

TEST_F(SessionTest, IntraThreadCounts) {
  // 0 leaves the count to the runtime; other values up to the bound are passed on.
  for (std::uint64_t threads : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, kMaxIntraThreads}) {
    auto s = create_model_session(testing::model_path("embedder/model.onnx"), threads);
    EXPECT_TRUE(s) << threads << ": " << (s ? "" : s.error().display());
  }
}

// Six threads run one shared session ten times each against a single-threaded reference.
TEST_F(SessionTest, ConcurrentRunsAgree) {
  Session session = open("embedder/model.onnx");
  EmbedderBatch batch;
  auto inputs = batch.inputs();
  std::vector<std::string> wanted{"last_hidden_state"};
  auto reference = session.run(inputs, wanted);
  ASSERT_TRUE(reference);
  std::vector<std::vector<float>> results(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = session.run(inputs, wanted);
        // Only successful runs are stored, so a failed run leaves that slot empty and fails the
        // comparison below.
        if (r) results[t] = (*r)[0].values;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, (*reference)[0].values);
}

// A process forked after the session was made runs it on the calling thread, releases it and
// exits normally, also when the parent's session has intra-op threads, which the child has not (the
// C library frees the stacks of the threads a fork left behind beyond its stack cache, descriptors
// included, so joining eight of them reads freed memory).
TEST_F(SessionTest, AForkedChildRunsReleasesAndExits) {
  // Eight intra-op threads is the case where the child, which lacks those threads, must release
  // the session without joining them.
  for (std::uint64_t threads : {std::uint64_t{1}, std::uint64_t{8}}) {
    Session session = open("embedder/model.onnx", threads);
    EmbedderBatch batch;
    auto inputs = batch.inputs();
    std::vector<std::string> wanted{"last_hidden_state"};
    auto reference = session.run(inputs, wanted);
    ASSERT_TRUE(reference);
    // The lambda runs in a forked child. in_child reports how the child ended, for example "exit
    // 0".
    const std::string ended = test_support::in_child([&] {
      auto ran = session.run(inputs, wanted);
      const bool same = ran && (*ran)[0].values == (*reference)[0].values;
      { Session released = std::move(session); }
      return same ? 0 : 1;
    });
    EXPECT_EQ(ended, "exit 0") << threads << " intra-op threads";
  }
}

// Once the process has begun to exit, no call enters the runtime: loads and runs fail with a Model
// error, and a release is skipped (the runtime may be half destroyed by then). In a child, since
// the closing is for good.
TEST_F(SessionTest, AfterTheRuntimeClosesForExitCallsFailAndReleasesAreSkipped) {
  Session session = open("embedder/model.onnx", 1);
  EmbedderBatch batch;
  auto inputs = batch.inputs();
  std::vector<std::string> wanted{"last_hidden_state"};
  ASSERT_TRUE(session.run(inputs, wanted));
  // The closing is done in a child because it is permanent and would break every later test in
  // this process.
  const std::string ended = test_support::in_child([&] {
    close_onnx_runtime_for_exit();
    const CoreError exiting = CoreError::model("ONNX Runtime is no longer available: the process is exiting");
    auto ran = session.run(inputs, wanted);
    auto made = create_model_session(testing::model_path("embedder/model.onnx"), 1);
    { Session released = std::move(session); }
    // Distinct exit codes tell which call entered the runtime: 1 for the run, 2 for the creation.
    if (ran || ran.error() != exiting) return 1;
    if (made || made.error() != exiting) return 2;
    return 0;
  });
  EXPECT_EQ(ended, "exit 0") << "exit 1: a run entered the runtime; exit 2: a creation did";
}

}  // namespace
}  // namespace selvarin::runtime
