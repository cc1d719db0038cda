// Configuration records and the configuration text reader.
#include "engine/config.h"

#include <array>

namespace selvarin::json {
std::span<const std::string_view> EnumNames<graph::ClusterEngine>::names() {
  static constexpr std::array<std::string_view, 2> kNames = {"deterministic", "fast_memory"};
  return kNames;
}
}  // namespace selvarin::json

namespace selvarin::engine {

namespace {

// Decodes one UTF-8 character at `i`; returns false on an invalid sequence.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  if (c < 0x80) {
    cp = c;
    n = 1;
  } else if (c >= 0xC2 && c < 0xE0) {
    cp = c & 0x1F;
    n = 2;
  } else if (c >= 0xE0 && c < 0xF0) {
    cp = c & 0x0F;
    n = 3;
  } else if (c >= 0xF0 && c < 0xF5) {
    cp = c & 0x07;
    n = 4;
  } else {
    return false;
  }
  if (s.size() - i < n) return false;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += n;
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when `text` holds only characters with the Unicode White_Space property (or nothing).
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    if (!next_code_point(text, i, cp) || !is_white_space(cp)) return false;
  }
  return true;
}

}  // namespace

const json::Record<LoadOptions>& LoadOptions::record() {
  using L = LoadOptions;
  static const json::Record<L> rec("LoadOptions", {
      json::field("model_file", &L::model_file),
      json::field("intra_threads", &L::intra_threads),
      json::field("ort_dylib", &L::ort_dylib),
      json::field("max_rows_per_pass", &L::max_rows_per_pass),
  });
  return rec;
}

Result<LoadOptions> LoadOptions::from_value(const json::Value& v) {
  auto r = json::read_value(v, record(), json::NullWord::Null);
  if (!r) return Unexpected{CoreError::json(r.error().display())};
  return std::move(r).value();
}

const json::Record<VondConfig>& VondConfig::record() {
  using C = VondConfig;
  static const json::Record<C> rec("VondConfig", {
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
  auto r = json::read_text(text, record(), json::NullWord::Null);
  if (!r) return Unexpected{CoreError::json(r.error().display())};
  return std::move(r).value();
}

Result<VondConfig> read_config_text(std::string_view text) {
  if (is_blank(text)) return VondConfig{};
  return VondConfig::from_json(text);
}

}  // namespace selvarin::engine
