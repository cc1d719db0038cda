// Loading the keth model directory and running batched inference.
//
// Loading follows a fixed order so that a broken directory always reports the same first problem:
// runtime outcome, configuration (read, then parsed), tokenizer, optional special-token names, the
// four token lookups, then the session. Temperatures are clamped once here, so every later use
// reads safe values.
//
// The forward pass sorts rows by length (stable) before cutting them into batches so that a batch
// pads little; outputs are put back at each row's input position. Every output tensor is checked
// against what the batch needs before it is read: a model export with a missing output, too few
// dimensions or too few values fails with a Model error instead of reading past its data. The
// session mutex is held for the run and the copying out of the batch's outputs; a run that fails
// by anything but running out of memory marks it poisoned, and later runs refuse to use it.
#include "system1/runtime/keth_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

#include "core/file.h"
#include "core/poisonable_lock.h"
#include "json/record.h"
#include "json/to_core.h"
#include "system1/runtime/keth_internal.h"
#include "system1/runtime/runtime.h"
#include "system1/runtime/session.h"
#include "system1/tokenizer/tokenizer.h"

namespace selvarin::runtime {
namespace {

// ---- reading files ----

// ---- RawCfg reader ----

// "u64" in messages, where a plain u64 member would say "usize".
json::Outcome read_u64_field(json::Source& src, std::uint64_t& out) {
  return json::read_unsigned(src, out, std::numeric_limits<std::uint64_t>::max(), "u64");
}

const json::Record<RawCfg>& raw_cfg_record() {
  // Never destroyed: calls may still run on other threads while static objects are torn down at exit.
  static const json::Record<RawCfg>& record = *new json::Record<RawCfg>(
      "RawCfg",
      {
          json::field("encoder", &RawCfg::encoder),
          json::custom_field<RawCfg>("max_len",
                                     [](json::Source& s, RawCfg& c) { return read_u64_field(s, c.max_len); }),
          json::custom_field<RawCfg>("head_max_len",
                                     [](json::Source& s, RawCfg& c) { return read_u64_field(s, c.head_max_len); }),
          json::field("temperature", &RawCfg::temperature),
          json::field("temperature_by_options", &RawCfg::temperature_by_options),
      });
  return record;
}

// Special-token names from "tokenizer_config.json": a member counts only when it is a string.
struct SpecialTokens {
  std::string cls = "[CLS]", sep = "[SEP]", mask = "[MASK]", pad = "[PAD]";
};

SpecialTokens read_special_tokens(const std::string& path) {
  SpecialTokens names;
  // The file is optional: one that cannot be read (a FIFO or device included) leaves the defaults.
  auto text = read_whole_file(path, kConfigFileLimit);
  if (!text) return names;
  auto parsed = json::parse(*text);
  if (!parsed) return names;
  const json::Object* object = parsed->if_object();
  if (object == nullptr) return names;
  auto take = [&](std::string_view member, std::string& slot) {
    const json::Value* v = object->find(member);
    if (v != nullptr && v->is_string()) slot = v->as_string();
  };
  take("cls_token", names.cls);
  take("sep_token", names.sep);
  take("mask_token", names.mask);
  take("pad_token", names.pad);
  return names;
}

bool contains_modernbert(std::string_view encoder) {
  // Full Unicode lower-casing maps no non-ASCII character onto the ASCII letters of "modernbert"
  // (only KELVIN SIGN → k and İ → i̇ reach ASCII at all), so ASCII lower-casing decides alike.
  std::string lowered(encoder);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find("modernbert") != std::string::npos;
}

CoreError broken_export(const std::string& what) { return CoreError::model("broken model export: " + what); }

}  // namespace

// ---- free functions ----

json::Result<RawCfg> RawCfg::from_json(std::string_view text) {
  return json::read_text(text, raw_cfg_record(), json::NullWord::Null);
}

double clamp_temperature(double t) {
  if (!std::isfinite(t)) return 1.0;
  return std::min(5.0, std::max(0.5, t));
}

std::vector<double> softmax_with_temperature(std::span<const float> logits, double temperature) {
  std::vector<double> z(logits.size());
  if (z.empty()) return z;
  double g = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < logits.size(); ++i) {
    z[i] = static_cast<double>(logits[i]) / temperature;
    if (!std::isnan(z[i]) && z[i] > g) g = z[i];
  }
  double s = 0.0;
  for (double& v : z) {
    v = std::exp(v - g);
    s += v;
  }
  for (double& v : z) v /= s;
  return z;
}

Result<std::uint32_t> token_id_or_error(const tokenizer::Tokenizer& tokenizer, std::string_view token) {
  std::optional<std::uint32_t> id = tokenizer.token_to_id(token);
  if (!id) return unexpected(CoreError::model("tokenizer has no " + std::string(token)));
  return *id;
}

// ---- KethEncoder ----

KethEncoder::KethEncoder(std::shared_ptr<const tokenizer::Tokenizer> tokenizer, std::string mask_token,
                         std::uint32_t cls_id, std::uint32_t sep_id, std::uint32_t mask_id, std::uint32_t pad_id)
    : tokenizer_(std::move(tokenizer)),
      mask_token_(std::move(mask_token)),
      cls_id_(cls_id),
      sep_id_(sep_id),
      mask_id_(mask_id),
      pad_id_(pad_id) {}

std::vector<std::uint32_t> KethEncoder::encode(std::string_view text) const {
  // Only the ids are needed: the ids-only call skips token texts, type ids and masks. It leaves
  // the vector empty when the text cannot be encoded.
  std::vector<std::uint32_t> ids;
  (void)tokenizer_->encode_ids(text, /*add_special_tokens=*/false, ids);
  return ids;
}

// ---- KethModel ----

struct KethModel::SessionSlot {
  explicit SessionSlot(Session s) : session(std::move(s)) {}
  PoisonableLock<std::mutex> lock{"session lock poisoned"};
  Session session;  // runs guarded by lock
};

KethModel::KethModel(KethModel&&) noexcept = default;
KethModel& KethModel::operator=(KethModel&&) noexcept = default;
KethModel::~KethModel() = default;

bool KethModel::has_pooled_output() const { return session_->session.has_output("pooled"); }

Result<KethModel> KethModel::load(const std::string& dir, const KethLoadOptions& options) {
  SELVARIN_TRY_VOID(ensure_onnx_runtime(options.ort_dylib));

  SELVARIN_TRY(std::string cfg_text, read_text_file(join_path(dir, "rl_agent_config.json"), kConfigFileLimit));
  SELVARIN_TRY(const RawCfg cfg, json::to_core(RawCfg::from_json(cfg_text)));

  auto loaded = tokenizer::Tokenizer::from_file(join_path(dir, "tokenizer.json"));
  if (!loaded) return unexpected(CoreError::model("tokenizer: " + loaded.error()));
  auto tok = std::make_shared<const tokenizer::Tokenizer>(std::move(loaded).value());

  const SpecialTokens names = read_special_tokens(join_path(dir, "tokenizer_config.json"));
  SELVARIN_TRY(const std::uint32_t cls_id, token_id_or_error(*tok, names.cls));
  SELVARIN_TRY(const std::uint32_t sep_id, token_id_or_error(*tok, names.sep));
  SELVARIN_TRY(const std::uint32_t mask_id, token_id_or_error(*tok, names.mask));
  SELVARIN_TRY(const std::uint32_t pad_id, token_id_or_error(*tok, names.pad));

  // The warm-up run's row: the three special tokens, the mask token marked, as a choice.
  const std::int64_t warm_ids[] = {cls_id, mask_id, sep_id}, warm_attention[] = {1, 1, 1};
  const std::int64_t warm_marker[] = {1}, warm_kind[] = {0};
  const std::uint8_t warm_marked[] = {1};
  const InputTensor warm_up[] = {
      InputTensor::int64("input_ids", {1, 3}, warm_ids),
      InputTensor::int64("attention_mask", {1, 3}, warm_attention),
      InputTensor::int64("marker_pos", {1, 1}, warm_marker),
      InputTensor::boolean("marker_mask", {1, 1}, warm_marked),
      InputTensor::int64("qtype", {1}, warm_kind),
  };
  SELVARIN_TRY(Session session, create_model_session(join_path(dir, options.model_file),
                                                     options.intra_threads, warm_up));

  KethModel model;
  for (std::size_t i = 0; i < 3; ++i) {
    model.default_temperature_[i] = i < cfg.temperature.size() ? clamp_temperature(cfg.temperature[i]) : 1.0;
  }
  for (const auto& [key, t] : cfg.temperature_by_options) model.temperature_by_options_[key] = clamp_temperature(t);
  model.english_only_ = contains_modernbert(cfg.encoder);
  model.rows_per_pass_ = options.max_rows_per_pass == 0 ? 1 : options.max_rows_per_pass;
  model.max_len_ = cfg.max_len;
  model.head_max_len_ = cfg.head_max_len;
  model.encoder_name_ = cfg.encoder;
  model.dir_ = dir;
  model.encoder_ = std::make_unique<KethEncoder>(std::move(tok), names.mask, cls_id, sep_id, mask_id, pad_id);
  model.session_ = std::make_unique<SessionSlot>(std::move(session));
  return model;
}

double KethModel::temperature_for(sequence::QuestionKind kind, std::size_t n) const {
  auto it = temperature_by_options_.find(detail::temperature_key(kind, n));
  if (it != temperature_by_options_.end()) return it->second;
  return default_temperature_[static_cast<std::size_t>(kind)];
}

Result<std::vector<KethOutput>> KethModel::forward(std::span<const sequence::KethInput* const> rows) const {
  std::vector<KethOutput> outputs(rows.size());
  if (rows.empty()) return outputs;
  SessionSlot& slot = *session_;
  if (!slot.session.has_output("logits")) return unexpected(broken_export("no output named \"logits\""));
  if (!slot.session.has_output("act_logits")) {
    return unexpected(broken_export("no output named \"act_logits\""));
  }
  const bool pooled = slot.session.has_output("pooled");
  std::vector<std::string> names = {"logits", "act_logits"};
  if (pooled) names.emplace_back("pooled");

  for (const std::vector<std::size_t>& batch : detail::plan_batches(rows, rows_per_pass_)) {
    const detail::BatchInputs in = detail::build_batch_inputs(rows, batch, encoder_->pad_id());
    const InputTensor tensors[] = {
        InputTensor::int64("input_ids", {in.batch, in.length}, in.input_ids),
        InputTensor::int64("attention_mask", {in.batch, in.length}, in.attention_mask),
        InputTensor::int64("marker_pos", {in.batch, in.markers}, in.marker_pos),
        InputTensor::boolean("marker_mask", {in.batch, in.markers}, in.marker_mask),
        InputTensor::int64("qtype", {in.batch}, in.qtype),
    };

    // One batch's run holds the session. Only the runtime's run and the copies of its outputs
    // happen under the lock, and neither changes the session, so running out of memory there
    // leaves it usable; any other exception marks it.
    std::optional<Result<std::vector<OutputTensor>>> ran =
        slot.lock.try_with_exclusive([&] { return slot.session.run(tensors, names); });
    if (!ran) return unexpected(CoreError::model("session lock poisoned"));
    if (!*ran) return unexpected(std::move(*ran).error());
    const std::vector<OutputTensor>& out = **ran;
    if (out.size() != names.size()) return unexpected(broken_export("the run returned too few outputs"));
    auto read = detail::read_batch_outputs(rows, batch, in, out[0], out[1], pooled ? &out[2] : nullptr);
    if (!read) return unexpected(std::move(read).error());
    for (std::size_t b = 0; b < batch.size(); ++b) outputs[batch[b]] = std::move((*read)[b]);
  }
  return outputs;
}

// ---- internals ----

namespace detail {

std::vector<std::vector<std::size_t>> plan_batches(std::span<const sequence::KethInput* const> rows,
                                                   std::uint64_t rows_per_pass) {
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rows[a]->ids.size() < rows[b]->ids.size(); });
  const std::size_t per = static_cast<std::size_t>(std::max<std::uint64_t>(rows_per_pass, 1));
  std::vector<std::vector<std::size_t>> batches;
  for (std::size_t start = 0; start < order.size(); start += std::min(per, order.size() - start)) {
    const std::size_t end = start + std::min(per, order.size() - start);
    batches.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(start),
                         order.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return batches;
}

BatchInputs build_batch_inputs(std::span<const sequence::KethInput* const> rows,
                               std::span<const std::size_t> batch, std::uint32_t pad_id) {
  BatchInputs in;
  std::size_t length = 0, markers = 1;
  for (std::size_t i : batch) {
    length = std::max(length, rows[i]->ids.size());
    markers = std::max(markers, rows[i]->markers.size());
  }
  const std::size_t count = batch.size();
  in.batch = static_cast<std::int64_t>(count);
  in.length = static_cast<std::int64_t>(length);
  in.markers = static_cast<std::int64_t>(markers);
  in.input_ids.assign(count * length, static_cast<std::int64_t>(pad_id));
  in.attention_mask.assign(count * length, 0);
  in.marker_pos.assign(count * markers, 0);
  in.marker_mask.assign(count * markers, 0);
  in.qtype.resize(count);
  for (std::size_t b = 0; b < count; ++b) {
    const sequence::KethInput& row = *rows[batch[b]];
    for (std::size_t t = 0; t < row.ids.size(); ++t) {
      in.input_ids[b * length + t] = row.ids[t];
      in.attention_mask[b * length + t] = 1;
    }
    for (std::size_t m = 0; m < row.markers.size(); ++m) {
      in.marker_pos[b * markers + m] = static_cast<std::int64_t>(row.markers[m]);
      in.marker_mask[b * markers + m] = 1;
    }
    in.qtype[b] = static_cast<std::int64_t>(row.kind);
  }
  return in;
}

Result<std::vector<KethOutput>> read_batch_outputs(std::span<const sequence::KethInput* const> rows,
                                                   std::span<const std::size_t> batch,
                                                   const BatchInputs& inputs, const OutputTensor& logits,
                                                   const OutputTensor& act_logits,
                                                   const OutputTensor* pooled) {
  const std::size_t count = batch.size();
  const auto m = static_cast<std::size_t>(inputs.markers);
  if (logits.values.size() / m < count) {
    return unexpected(broken_export("\"logits\" holds " + std::to_string(logits.values.size()) +
                                    " values; the batch needs " + std::to_string(count * m)));
  }
  if (act_logits.shape.size() < 2) {
    return unexpected(broken_export("\"act_logits\" has " + std::to_string(act_logits.shape.size()) +
                                    " dimensions; at least 2 are needed"));
  }
  const std::int64_t a_dim = act_logits.shape[1];
  if (a_dim <= 0) return unexpected(broken_export("\"act_logits\" has a second dimension of " + std::to_string(a_dim)));
  const auto a = static_cast<std::size_t>(a_dim);
  if (act_logits.values.size() / a < count) {
    return unexpected(broken_export("\"act_logits\" holds " + std::to_string(act_logits.values.size()) +
                                    " values; the batch needs " + std::to_string(count) + " rows of " +
                                    std::to_string(a)));
  }
  std::size_t h = 0;
  if (pooled != nullptr) {
    if (pooled->shape.size() < 2) {
      return unexpected(broken_export("\"pooled\" has " + std::to_string(pooled->shape.size()) +
                                      " dimensions; at least 2 are needed"));
    }
    if (pooled->shape[1] < 0) return unexpected(broken_export("\"pooled\" has a negative dimension"));
    h = static_cast<std::size_t>(pooled->shape[1]);
    if (h > 0 && pooled->values.size() / h < count) {
      return unexpected(broken_export("\"pooled\" holds " + std::to_string(pooled->values.size()) +
                                      " values; the batch needs " + std::to_string(count) + " rows of " +
                                      std::to_string(h)));
    }
  }

  std::vector<KethOutput> out(count);
  for (std::size_t b = 0; b < count; ++b) {
    const std::size_t n = rows[batch[b]]->markers.size();  // at most m by construction
    const float* lrow = logits.values.data() + b * m;
    out[b].logits.assign(lrow, lrow + n);
    const std::span<const float> act(act_logits.values.data() + b * a, a);
    out[b].act_probability = softmax_with_temperature(act, 1.0)[0];
    if (pooled != nullptr) {
      const float* prow = pooled->values.data() + b * h;
      out[b].pooled.emplace(prow, prow + h);
    }
  }
  return out;
}

std::string temperature_key(sequence::QuestionKind kind, std::size_t n) {
  const char* bucket = n <= 2 ? "2" : n <= 5 ? "3-5" : n <= 10 ? "6-10" : "11+";
  std::string key(sequence::kind_name(kind));
  key.push_back(':');
  key.append(bucket);
  return key;
}

}  // namespace detail
}  // namespace selvarin::runtime
