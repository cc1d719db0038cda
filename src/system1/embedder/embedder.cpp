// The sentence embedder.
//
// Texts are encoded first, without any lock, so a tokenizer failure costs no model run. Sorting the
// texts by token count before cutting batches keeps the padding small: a batch is padded only to its
// own longest row, and rows of similar length share a batch. Padded positions hold 0 in all three
// inputs and have mask 0, so they never reach the average. The model's output is checked against
// the batch sent (shape [rows, tokens, H], H > 0, the values it holds) and against the hidden size
// of earlier outputs before any value is read, because the model file comes from outside.
//
// Pooling is done in 32-bit floats in a fixed order (token count as a float counter, per-component
// sums in position order, squared norm in component order) with two floors that turn a row without
// tokens into the zero vector instead of a division by zero.
#include "system1/embedder/embedder.h"


#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/file.h"
#include "json/record.h"
#include "json/to_core.h"
#include "system1/embedder/embedder_internal.h"
#include "system1/runtime/session.h"
#include "system1/tokenizer/tokenizer.h"

namespace selvarin::embedder {

namespace internal {

std::vector<std::vector<std::size_t>> plan_batches(std::span<const std::size_t> token_counts,
                                                   std::size_t batch_rows) {
  if (batch_rows == 0) batch_rows = 1;
  std::vector<std::size_t> order(token_counts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return token_counts[a] < token_counts[b]; });
  std::vector<std::vector<std::size_t>> batches;
  for (std::size_t start = 0; start < order.size(); start += batch_rows) {
    const std::size_t end = std::min(order.size(), start + batch_rows);
    batches.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(start),
                         order.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return batches;
}

void pool_row(std::span<const float> hidden, std::size_t tokens, std::span<float> out) {
  const std::size_t h_size = out.size();
  std::fill(out.begin(), out.end(), 0.0f);
  float count = 0.0f;
  for (std::size_t t = 0; t < tokens; ++t) {
    count += 1.0f;
    const float* row = hidden.data() + t * h_size;
    for (std::size_t h = 0; h < h_size; ++h) out[h] += row[h];
  }
  // Both floors take the larger value ignoring one that is not a number (fmax), so a NaN norm
  // still falls back to its floor.
  const float denominator = std::fmax(count, 1e-9f);
  float squares = 0.0f;
  for (std::size_t h = 0; h < h_size; ++h) {
    out[h] = out[h] / denominator;
    squares += out[h] * out[h];
  }
  const float norm = std::fmax(std::sqrt(squares), 1e-12f);
  for (std::size_t h = 0; h < h_size; ++h) out[h] = out[h] / norm;
}

}  // namespace internal

namespace {

constexpr const char* kOutputName = "last_hidden_state";

const json::Record<Cfg>& cfg_record() {
  // Never destroyed: calls may still run on other threads while static objects are torn down at exit.
  static const json::Record<Cfg>& record = *new json::Record<Cfg>(
      "Cfg", {json::custom_field<Cfg>(
                 "max_seq_length",
                 [](json::Source& src, Cfg& cfg) {
                   return json::read_unsigned(src, cfg.max_seq_length, std::numeric_limits<std::uint64_t>::max(),
                                              "u64");
                 },
                 /*required=*/true)});
  return record;
}

std::string shape_text(std::span<const std::int64_t> shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// The hidden size H of an output that must be [rows, positions, H] with H > 0 for the batch that
// was sent. A model may answer with any shape (transposed, doubled, another rank): anything else
// would be read as wrong vectors.
Result<std::size_t> hidden_size_of(const runtime::OutputTensor& hidden, std::size_t rows, std::size_t positions) {
  const std::span<const std::int64_t> shape = hidden.shape;
  const bool batch_matches = shape.size() == 3 && shape[0] >= 0 && static_cast<std::uint64_t>(shape[0]) == rows &&
                             shape[1] >= 0 && static_cast<std::uint64_t>(shape[1]) == positions && shape[2] > 0;
  if (!batch_matches) {
    return unexpected(CoreError::model("embedder output `last_hidden_state` has shape " + shape_text(shape) +
                                       " for a batch of " + std::to_string(rows) + " rows of " +
                                       std::to_string(positions) + " tokens (expected [" + std::to_string(rows) +
                                       ", " + std::to_string(positions) + ", H] with H > 0)"));
  }
  const auto h_size = static_cast<std::size_t>(shape[2]);
  std::size_t needed = 0;
  if (__builtin_mul_overflow(rows * positions, h_size, &needed) || hidden.values.size() != needed) {
    return unexpected(CoreError::model("embedder output `last_hidden_state` holds " +
                                       std::to_string(hidden.values.size()) + " values for shape " +
                                       shape_text(shape)));
  }
  return h_size;
}

}  // namespace

json::Result<Cfg> Cfg::from_json(std::string_view text) {
  return json::read_text(text, cfg_record(), json::NullWord::Null);
}

Embedder::Embedder(std::string dir, Cfg cfg, std::unique_ptr<tokenizer::Tokenizer> tokenizer,
                   std::unique_ptr<runtime::Session> session)
    : dir_(std::move(dir)), cfg_(cfg), tokenizer_(std::move(tokenizer)), session_(std::move(session)) {}

Embedder::~Embedder() = default;

Result<std::shared_ptr<Embedder>> Embedder::load(const std::string& dir, std::uint64_t intra_threads) {
  // The file is read as text: bytes that are not UTF-8 are a failure of the reading.
  SELVARIN_TRY(std::string config_text, read_text_file(join_path(dir, "embedder_config.json"), kConfigFileLimit));
  SELVARIN_TRY(const Cfg cfg, json::to_core(Cfg::from_json(config_text)));

  tokenizer::Result<tokenizer::Tokenizer> loaded = tokenizer::Tokenizer::from_file(join_path(dir, "tokenizer.json"));
  if (!loaded) return unexpected(CoreError::model("tokenizer: " + loaded.error()));
  auto tok = std::make_unique<tokenizer::Tokenizer>(std::move(loaded).value());
  tokenizer::TruncationParams truncation;
  truncation.max_length = static_cast<std::size_t>(cfg.max_seq_length);
  truncation.stride = 0;
  truncation.strategy = tokenizer::TruncationStrategy::LongestFirst;
  truncation.direction = tokenizer::TruncationDirection::Right;
  tok->set_truncation(truncation);
  tok->no_padding();

  // The warm-up run's row: one token, the first of the vocabulary.
  const std::int64_t warm_id[] = {0}, warm_attention[] = {1}, warm_type[] = {0};
  const runtime::InputTensor warm_up[] = {runtime::InputTensor::int64("input_ids", {1, 1}, warm_id),
                                          runtime::InputTensor::int64("attention_mask", {1, 1}, warm_attention),
                                          runtime::InputTensor::int64("token_type_ids", {1, 1}, warm_type)};
  SELVARIN_TRY(runtime::Session session,
               runtime::create_model_session(join_path(dir, "model.onnx"), intra_threads, warm_up));
  auto owned_session = std::make_unique<runtime::Session>(std::move(session));
  return std::shared_ptr<Embedder>(new Embedder(dir, cfg, std::move(tok), std::move(owned_session)));
}

Result<std::vector<std::vector<float>>> Embedder::embed(std::span<const std::string> texts) const {
  std::vector<std::vector<float>> result;
  if (texts.empty()) return result;

  // 1. Encode every text, in order; the first failure ends the call.
  // The tokenizer leaves a text whole when the length is below the number of special tokens its
  // template adds (0 or 1 for a template of two); the bound holds for every length, special tokens
  // included, cut from the end.
  const std::size_t max_tokens =
      static_cast<std::size_t>(std::min<std::uint64_t>(cfg_.max_seq_length, std::numeric_limits<std::size_t>::max()));
  std::vector<tokenizer::Encoding> encodings;
  encodings.reserve(texts.size());
  for (const std::string& text : texts) {
    tokenizer::Result<tokenizer::Encoding> enc = tokenizer_->encode(text, /*add_special_tokens=*/true);
    if (!enc) return unexpected(CoreError::model("tokenize: " + enc.error()));
    if (enc->ids.size() > max_tokens) enc->ids.resize(max_tokens);
    if (enc->type_ids.size() > max_tokens) enc->type_ids.resize(max_tokens);
    encodings.push_back(std::move(enc).value());
  }
  std::vector<std::size_t> counts(encodings.size());
  for (std::size_t i = 0; i < encodings.size(); ++i) counts[i] = encodings[i].ids.size();

  if (!session_->has_output(kOutputName)) {
    return unexpected(CoreError::model("embedder model has no output `last_hidden_state`"));
  }
  const std::string output_names[] = {kOutputName};
  result.resize(texts.size());

  for (const std::vector<std::size_t>& batch : internal::plan_batches(counts)) {
    const std::size_t rows = batch.size();
    std::size_t positions = 1;
    for (std::size_t i : batch) positions = std::max(positions, counts[i]);

    // 2. Inputs padded with zeros to the batch's own longest row.
    const std::size_t cells = rows * positions;
    std::vector<std::int64_t> ids(cells, 0), mask(cells, 0), types(cells, 0);
    for (std::size_t b = 0; b < rows; ++b) {
      const tokenizer::Encoding& enc = encodings[batch[b]];
      std::int64_t* id_row = ids.data() + b * positions;
      std::int64_t* mask_row = mask.data() + b * positions;
      std::int64_t* type_row = types.data() + b * positions;
      for (std::size_t t = 0; t < enc.ids.size(); ++t) {
        id_row[t] = enc.ids[t];
        mask_row[t] = 1;
        type_row[t] = t < enc.type_ids.size() ? enc.type_ids[t] : 0;
      }
    }
    const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(positions)};
    const runtime::InputTensor inputs[] = {runtime::InputTensor::int64("input_ids", shape, ids),
                                           runtime::InputTensor::int64("attention_mask", shape, mask),
                                           runtime::InputTensor::int64("token_type_ids", shape, types)};

    // 3. Run under the session mutex, and check the hidden size against the earlier outputs'
    // there. Running out of memory in the run leaves the session and the recorded size as they
    // were (the size is written last, by a step that cannot fail), so the lock stays usable; any
    // other exception marks it, and every later call refuses to use the embedder.
    std::optional<Result<runtime::OutputTensor>> ran =
        session_lock_.try_with_exclusive([&]() -> Result<runtime::OutputTensor> {
          Result<std::vector<runtime::OutputTensor>> run = session_->run(inputs, output_names);
          if (!run) return unexpected(std::move(run).error());
          runtime::OutputTensor& out = run->front();
          SELVARIN_TRY(const std::size_t h_size, hidden_size_of(out, rows, positions));
          if (hidden_size_ != 0 && h_size != hidden_size_) {
            return unexpected(CoreError::model("embedder output `last_hidden_state` changed its hidden size from " +
                                               std::to_string(hidden_size_) + " to " + std::to_string(h_size)));
          }
          hidden_size_ = h_size;
          return std::move(out);
        });
    if (!ran) return unexpected(CoreError::model("embedder lock poisoned"));
    if (!*ran) return unexpected(std::move(*ran).error());
    const runtime::OutputTensor& hidden = **ran;
    const auto h_size = static_cast<std::size_t>(hidden.shape[2]);

    // 4. Pool each row, with the lock let go.
    const std::size_t row_stride = positions * h_size;
    for (std::size_t b = 0; b < rows; ++b) {
      std::vector<float> vector(h_size);
      internal::pool_row(std::span<const float>(hidden.values.data() + b * row_stride, row_stride),
                         counts[batch[b]], vector);
      result[batch[b]] = std::move(vector);
    }
  }
  return result;
}

}  // namespace selvarin::embedder
