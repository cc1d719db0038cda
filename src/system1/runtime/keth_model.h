// KethModel: the loaded decision model (tokenizer, special tokens, limits, temperatures and the
// ONNX Runtime session) and its batched forward pass.
//
// `KethModel::load` reads a model directory in a fixed order, the first failure ending the load:
// the process's ONNX Runtime outcome, "rl_agent_config.json" (io, then json errors), "tokenizer.json"
// ("tokenizer: {}"), the optional "tokenizer_config.json" (its failures are ignored), the four
// special-token lookups ("tokenizer has no {}"), then the session of the model file (warmed up on a
// row of the special tokens, whose outcome is dropped). The model is immutable afterwards.
//
// `forward` sorts rows by length (stable), runs them in batches of `rows_per_pass` under the session
// mutex and returns one `KethOutput` per row, in input order. Output tensors are checked against the
// batch's needs before anything is read, so a broken export fails with a Model error. Answers are
// not made here: the decision side turns outputs into answers, `predict`'s included.
//
// Thread safety: every const member may be called from any number of threads at once; the session
// mutex serialises model runs batch by batch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "json/reader.h"
#include "json/value.h"
#include "system1/sequence/model_input.h"
#include "system1/sequence/question.h"
#include "system1/sequence/text_encoder.h"

namespace selvarin::tokenizer {
class Tokenizer;
}

namespace selvarin::runtime {

class Session;

// The members of the engine's load options that the keth loader reads.
struct KethLoadOptions {
  std::string model_file = "model.onnx";
  std::uint64_t intra_threads = 0;  // 0: the runtime chooses
  std::optional<std::string> ort_dylib;
  std::uint64_t max_rows_per_pass = 8;  // 0 counts as 1
};

// The contents of "rl_agent_config.json".
struct RawCfg {
  std::string encoder;
  std::uint64_t max_len = 512;
  std::uint64_t head_max_len = 192;
  std::vector<double> temperature;
  // Later values of a repeated key replace earlier ones.
  std::map<std::string, double> temperature_by_options;

  // Object form (unknown keys skipped, a key twice → "duplicate field `k`") or array form of up to
  // five values in field order; type errors expect "struct RawCfg".
  static json::Result<RawCfg> from_json(std::string_view text);
};

// [0.5, 5.0]; a value that is not finite gives 1.0.
double clamp_temperature(double t);

// z_i = x_i / T; e_i = exp(z_i - max z) (NaN ignored for the max); e_i / Σ e (index order).
std::vector<double> softmax_with_temperature(std::span<const float> logits, double temperature);

// The tokenizer of a keth model directory with its resolved special tokens.
class KethEncoder final : public sequence::TextEncoder {
 public:
  KethEncoder(std::shared_ptr<const tokenizer::Tokenizer> tokenizer, std::string mask_token,
              std::uint32_t cls_id, std::uint32_t sep_id, std::uint32_t mask_id, std::uint32_t pad_id);

  // The tokenizer's ids with special tokens off; a tokenizer failure gives an empty list.
  std::vector<std::uint32_t> encode(std::string_view text) const override;
  std::uint32_t cls_id() const override { return cls_id_; }
  std::uint32_t sep_id() const override { return sep_id_; }
  std::uint32_t mask_id() const override { return mask_id_; }
  std::uint32_t pad_id() const override { return pad_id_; }
  std::string_view mask_token() const override { return mask_token_; }

 private:
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer_;
  std::string mask_token_;
  std::uint32_t cls_id_, sep_id_, mask_id_, pad_id_;
};

// One row's model output.
struct KethOutput {
  std::vector<float> logits;                 // one per marker, in presentation order
  std::optional<std::vector<float>> pooled;  // present when the model exports "pooled"
  double act_probability = 0.0;              // first probability of the act head
};

// The id of `token` in the tokenizer (added tokens included), or Model "tokenizer has no {token}".
Result<std::uint32_t> token_id_or_error(const tokenizer::Tokenizer& tokenizer, std::string_view token);

class KethModel {
 public:
  static Result<KethModel> load(const std::string& dir, const KethLoadOptions& options);

  KethModel(KethModel&&) noexcept;
  KethModel& operator=(KethModel&&) noexcept;
  ~KethModel();

  // Runs `rows` and returns their outputs in the same order; fails with a Model error (a runtime
  // failure, "session lock poisoned", or a broken export).
  // Locks: the session mutex, once per batch, held from the run until the batch's outputs are
  // copied; inside it only the session's run: its runner's hand-over and the runtime's exit gate.
  Result<std::vector<KethOutput>> forward(std::span<const sequence::KethInput* const> rows) const;

  // The per-option-count temperature "{kind}:{bucket}" when configured, else the kind's default.
  double temperature_for(sequence::QuestionKind kind, std::size_t n) const;

  // The encoder and the two length limits every row of this model is built with.
  sequence::KethShape shape() const { return {*encoder_, max_len_, head_max_len_}; }
  const KethEncoder& encoder() const { return *encoder_; }
  const std::string& encoder_name() const { return encoder_name_; }
  const std::string& dir() const { return dir_; }
  std::uint64_t max_len() const { return max_len_; }
  std::uint64_t head_max_len() const { return head_max_len_; }
  const std::array<double, 3>& default_temperature() const { return default_temperature_; }
  const std::map<std::string, double>& temperature_by_options() const { return temperature_by_options_; }
  std::uint64_t rows_per_pass() const { return rows_per_pass_; }
  bool english_only() const { return english_only_; }
  bool has_pooled_output() const;

 private:
  struct SessionSlot;
  KethModel() = default;

  std::unique_ptr<KethEncoder> encoder_;
  std::string encoder_name_;
  std::string dir_;
  std::map<std::string, double> temperature_by_options_;
  std::unique_ptr<SessionSlot> session_;
  std::uint64_t max_len_ = 512;
  std::uint64_t head_max_len_ = 192;
  std::array<double, 3> default_temperature_{1.0, 1.0, 1.0};
  std::uint64_t rows_per_pass_ = 1;
  bool english_only_ = false;
};

}  // namespace selvarin::runtime
