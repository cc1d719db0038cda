// Shared helpers of the keth model tests: fixture paths, scratch model directories and a reference
// of the fixture network's closed formulas (see tools/fixture_models.py).
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "system1/runtime/keth_model.h"

namespace selvarin::keth_test {

namespace fs = std::filesystem;

inline fs::path fixtures() { return fs::path(test_support::fixture_dir()); }

// The tests' ONNX Runtime library as the load options take it: none when no library is known.
inline std::optional<std::string> ort_library() {
  std::string path = test_support::ort_library();
  if (path.empty()) return std::nullopt;
  return path;
}

inline runtime::KethLoadOptions load_options(std::uint64_t rows_per_pass = 8) {
  runtime::KethLoadOptions o;
  o.ort_dylib = ort_library();
  o.max_rows_per_pass = rows_per_pass;
  return o;
}

// A scratch copy of a fixture model directory; removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const char* source = "keth") {
    for (const auto& e : fs::directory_iterator(fixtures() / source)) fs::copy(e.path(), path() / e.path().filename());
  }
  fs::path path() const { return fs::path(dir_.path()); }
  std::string str() const { return dir_.path(); }
  void write(const char* name, std::string_view text) const { dir_.write(name, text); }
  void remove(const char* name) const { fs::remove(path() / name); }

 private:
  test_support::TempDir dir_;
};

inline constexpr int kVocab = 179;
inline constexpr int kHidden = 6;

inline float w_weight(std::int64_t v) { return static_cast<float>(std::sin(0.57 * static_cast<double>(v) + 0.2)); }
inline float k_weight(std::int64_t v, int h) {
  return static_cast<float>(std::cos(0.23 * static_cast<double>(v) + 0.71 * h + 0.3));
}
inline float a_weight(int h, int k) { return static_cast<float>(std::sin(1.1 * h + 2.0 * k + 0.4)); }

// The fixture network on one row (the row's own length as L; the marker is never the last token).
struct Reference {
  std::vector<float> logits;
  std::vector<float> pooled;
  double act_probability = 0.0;
};

inline Reference reference(const sequence::KethInput& row) {
  Reference r;
  const float q = static_cast<float>(static_cast<int>(row.kind));
  const std::size_t len = row.ids.size();
  for (std::size_t m : row.markers) {
    const std::size_t nxt = std::min(m + 1, len - 1);
    r.logits.push_back((w_weight(row.ids[nxt]) + q * 0.5f) + static_cast<float>(m) * 0.01f);
  }
  r.pooled.assign(kHidden, 0.0f);
  for (int h = 0; h < kHidden; ++h) {
    float s = 0.0f;
    for (auto id : row.ids) s += k_weight(id, h);
    r.pooled[h] = s / std::max(static_cast<float>(len), 1.0f);
  }
  double act[2];
  const float qk[2] = {0.3f, 0.0f};
  for (int k = 0; k < 2; ++k) {
    float s = 0.0f;
    for (int h = 0; h < kHidden; ++h) s += r.pooled[h] * a_weight(h, k);
    act[k] = s + q * qk[k];
  }
  const double g = std::max(act[0], act[1]);
  r.act_probability = std::exp(act[0] - g) / (std::exp(act[0] - g) + std::exp(act[1] - g));
  return r;
}

}  // namespace selvarin::keth_test
