// The engine's configuration records: VondConfig (the `config_json` of the Engine constructor),
// LoadOptions (how a model directory is loaded) and the ClusterEngine choice.
//
// Readers are lenient about members (all optional with defaults, unknown members skipped, any
// order; a positional array form binds elements in declaration order) and strict about JSON types;
// every failure is CoreError::Json with the JSON reader's message. Configuration text carries
// positions (" at line L column C"); LoadOptions::from_value reads a parsed value and has none.
//
// Thread safety: plain values; the configuration is read before the engine exists and never
// changes afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "density/policy.h"
#include "graph/cluster_engine.h"
#include "json/record.h"
#include "json/value.h"

namespace selvarin::engine {

// Deterministic = 0 ("deterministic"), FastMemory = 1 ("fast_memory"); declared beside the graph
// builder that acts on it.
using ClusterEngine = graph::ClusterEngine;

struct LoadOptions {
  std::string model_file = "model.onnx";  // the keth model's file inside its directory
  std::uint64_t intra_threads = 0;         // 0: the runtime's own choice; at most 256 (kMaxIntraThreads)
  std::optional<std::string> ort_dylib;    // path of the ONNX Runtime library (first load only)
  std::uint64_t max_rows_per_pass = 8;     // keth input rows per inference batch (0 counts as 1)

  // Reads the `options` argument of load_keth / load_embedder (any JSON kind; null fails).
  static Result<LoadOptions> from_value(const json::Value& v);
  static const json::Record<LoadOptions>& record();

  friend bool operator==(const LoadOptions&, const LoadOptions&) = default;
};

struct VondConfig {
  density::DensityPolicy density;
  ClusterEngine cluster_engine = ClusterEngine::Deterministic;
  bool auto_density = true;
  std::optional<std::string> keth_dir;
  std::optional<std::string> embedder_dir;
  float dense_min_similarity = 0.35f;
  bool fuzzy_requires_dense = false;
  std::optional<LoadOptions> keth;  // absent: the default LoadOptions for both loads

  // Reads a configuration text that is not blank.
  static Result<VondConfig> from_json(std::string_view text);
  static const json::Record<VondConfig>& record();

  friend bool operator==(const VondConfig&, const VondConfig&) = default;
};

// Reads the configuration text: empty or only Unicode White_Space gives the defaults; any other
// text is read whole, untrimmed, by VondConfig::from_json.
Result<VondConfig> read_config_text(std::string_view text);

}  // namespace selvarin::engine

namespace selvarin::json {
template <>
struct EnumNames<graph::ClusterEngine> {
  static std::span<const std::string_view> names();
};
}  // namespace selvarin::json
