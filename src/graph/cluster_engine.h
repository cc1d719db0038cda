// Which community detection the graph builder uses. Declared here, below the store and the
// engine configuration, because the store carries the choice and the builder acts on it.
#pragma once

#include <cstdint>
#include <string_view>

namespace selvarin::graph {

enum class ClusterEngine : std::uint8_t {
  Deterministic = 0,  // single-level Louvain communities; the default
  FastMemory = 1,     // fast-memory topology clustering
};

// The JSON name: "deterministic" or "fast_memory".
constexpr std::string_view cluster_engine_name(ClusterEngine e) noexcept {
  return e == ClusterEngine::FastMemory ? "fast_memory" : "deterministic";
}

}  // namespace selvarin::graph
