// Configuration records and the configuration text reader.
#include "engine/config.h"

#include <array>

#include "core/utf8.h"
#include "json/to_core.h"
#include "system1/runtime/session.h"

namespace selvarin::json {
std::span<const std::string_view> EnumNames<graph::ClusterEngine>::names() {
  static constexpr std::array<std::string_view, 2> kNames = {"deterministic", "fast_memory"};
  return kNames;
}
}  // namespace selvarin::json

namespace selvarin::engine {

namespace {

// True when `text` holds only characters with the Unicode White_Space property (or nothing).
bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Any unsigned count is read as usual ("usize" in its messages), then held to the sessions' bound:
// the runtime would try to start every one of the threads.
json::Outcome read_intra_threads(json::Source& src, LoadOptions& options) {
  std::uint64_t count = 0;
  SELVARIN_TRY_VOID(json::read_unsigned(src, count));
  if (count > runtime::kMaxIntraThreads) {
    return Unexpected{src.invalid_value(json::Value(count), "an intra-op thread count of at most " +
                                                                std::to_string(runtime::kMaxIntraThreads))};
  }
  options.intra_threads = count;
  return {};
}

}  // namespace

const json::Record<LoadOptions>& LoadOptions::record() {
  using L = LoadOptions;
  // Never destroyed: calls may still run on other threads while static objects are torn down at exit.
  static const json::Record<L>& rec = *new json::Record<L>("LoadOptions", {
      json::field("model_file", &L::model_file),
      json::custom_field<L>("intra_threads", read_intra_threads),
      json::field("ort_dylib", &L::ort_dylib),
      json::field("max_rows_per_pass", &L::max_rows_per_pass),
  });
  return rec;
}

Result<LoadOptions> LoadOptions::from_value(const json::Value& v) {
  return json::to_core(json::read_value(v, record(), json::NullWord::Null));
}

const json::Record<VondConfig>& VondConfig::record() {
  using C = VondConfig;
  // Never destroyed: calls may still run on other threads while static objects are torn down at exit.
  static const json::Record<C>& rec = *new json::Record<C>("VondConfig", {
      json::field("density", &C::density),
      json::field("cluster_engine", &C::cluster_engine),
      json::field("auto_density", &C::auto_density),
      json::field("keth_dir", &C::keth_dir),
      json::field("embedder_dir", &C::embedder_dir),
      json::field("dense_min_similarity", &C::dense_min_similarity),
      json::field("fuzzy_requires_dense", &C::fuzzy_requires_dense),
      json::field("keth", &C::keth),
  });
  return rec;
}

Result<VondConfig> VondConfig::from_json(std::string_view text) {
  return json::to_core(json::read_text(text, record(), json::NullWord::Null));
}

Result<VondConfig> read_config_text(std::string_view text) {
  if (is_blank(text)) return VondConfig{};
  return VondConfig::from_json(text);
}

}  // namespace selvarin::engine
