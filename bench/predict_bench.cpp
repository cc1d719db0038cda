// predict on the keth fixture model: the engine's whole path (question parsing, row building,
// batching, the runs, answers) against its forward pass alone on the same prepared rows.
//
//   bench_predict KETH_DIR ORT_LIBRARY CALLS BATCHES_OUT [INTRA_THREADS]
//
// Prints one JSON object with the timings; writes the batches exactly as the engine feeds them to
// the runtime (BATCHES_OUT, JSON) so that predict_compare.py can run the same inputs through
// onnxruntime from Python in the same run.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "system1/decide/decider.h"
#include "system1/runtime/keth_internal.h"
#include "system1/runtime/keth_model.h"
#include "system1/sequence/model_input.h"

using namespace selvarin;

namespace {

const char* kQuestions = R"({
  "pick": {"type": "choice", "instructions": "which option is best for the user",
           "criteria": {"red": "a red one", "green": "the green one", "blue": "blue", "none": null}},
  "rate": {"type": "score", "instructions": "how good is the answer", "criteria": ["bad", "good", "best"]},
  "done": {"type": "noul", "instructions": "is the task done"},
  "next": {"type": "choice", "instructions": "what should the agent do next",
           "criteria": ["run", "stop", "wait", "go", "read", "write", "open", "close"]},
  "fine": {"type": "noul", "instructions": "was there an error", "criteria": {"true": "an error was seen"}},
  "size": {"type": "score", "instructions": "how many files", "criteria": ["one", "two", "three", "four", "five"]},
  "mood": {"type": "choice", "instructions": "how does the user feel", "criteria": ["good", "bad"]},
  "open": {"type": "noul", "instructions": "is the file open"}
})";

const char* kState = R"([{"role": "user", "content": "hello agent, read the file and write the answer"},
  {"role": "agent", "content": "the file is open; one error in the red task, the green task is done"},
  {"role": "user", "content": "good, stop the red task and run the blue one, then close the file"}])";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: bench_predict KETH_DIR ORT_LIBRARY CALLS BATCHES_OUT [INTRA_THREADS]\n");
    return 2;
  }
  runtime::KethLoadOptions options;
  options.ort_dylib = argv[2];
  if (argc == 6) options.intra_threads = std::stoull(argv[5]);
  auto loaded = runtime::KethModel::load(argv[1], options);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().display().c_str());
    return 1;
  }
  // `predict` is served by the Decider; the forward pass is the model's own.
  const decide::Decider decider(std::move(loaded).value());
  const runtime::KethModel* model = &decider.model();
  const int calls = std::stoi(argv[3]);
  const json::Value questions = std::move(json::parse(kQuestions)).value();
  const json::Value state = std::move(json::parse(kState)).value();

  // The rows predict builds, prepared once for the forward-only measurement.
  std::vector<sequence::KethInput> rows;
  for (const auto& [id, def] : questions.as_object()) {
    auto q = sequence::Question::parse(id, def);
    rows.push_back(sequence::build_model_input(model->shape(), state, *q, std::nullopt, state.is_array()));
  }
  std::vector<const sequence::KethInput*> refs;
  for (const auto& r : rows) refs.push_back(&r);

  for (int i = 0; i < 20; ++i) {
    if (!decider.predict(state, questions) || !model->forward(refs)) return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!decider.predict(state, questions)) return 1;
  }
  const double predict_s = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!model->forward(refs)) return 1;
  }
  const double forward_s = seconds_since(t0);
  // Question parsing and row building alone (no model run), as predict does them.
  t0 = std::chrono::steady_clock::now();
  std::size_t built = 0;
  for (int i = 0; i < calls; ++i) {
    const std::vector<std::uint32_t> item = sequence::encode_item(model->encoder(), state);
    sequence::EncodeMemo memo(model->encoder());
    for (const auto& [id, def] : questions.as_object()) {
      auto q = sequence::Question::parse(id, def);
      built += sequence::build_model_input(model->shape(), item, sequence::encode_question(memo, *q), std::nullopt,
                                           true).ids.size();
    }
  }
  const double build_s = seconds_since(t0);

  // The batches as the engine runs them.
  json::Array batches;
  for (const auto& batch : runtime::detail::plan_batches(refs, model->rows_per_pass())) {
    const auto in = runtime::detail::build_batch_inputs(refs, batch, model->encoder().pad_id());
    json::Object b;
    auto ints = [](const std::vector<std::int64_t>& v) {
      json::Array a;
      for (auto x : v) a.push_back(json::Value(static_cast<long long>(x)));
      return json::Value(std::move(a));
    };
    b.push_unique("B", json::Value(static_cast<long long>(in.batch)));
    b.push_unique("L", json::Value(static_cast<long long>(in.length)));
    b.push_unique("M", json::Value(static_cast<long long>(in.markers)));
    b.push_unique("input_ids", ints(in.input_ids));
    b.push_unique("attention_mask", ints(in.attention_mask));
    b.push_unique("marker_pos", ints(in.marker_pos));
    json::Array mask;
    for (auto x : in.marker_mask) mask.push_back(json::Value(x != 0));
    b.push_unique("marker_mask", json::Value(std::move(mask)));
    b.push_unique("qtype", ints(in.qtype));
    batches.push_back(json::Value(std::move(b)));
  }
  std::ofstream(argv[4]) << json::to_string(json::Value(std::move(batches)));

  std::printf("{\"rows_per_call\": %zu, \"calls\": %d, \"predict_s\": %.6f, \"forward_s\": %.6f, "
              "\"build_s\": %.6f, \"ids\": %zu}\n",
              rows.size(), calls, predict_s, forward_s, build_s, built);
  return 0;
}
