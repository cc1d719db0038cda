// Query-against-rows dot products; the 32-bit form is the experience memory's `dot`, so every
// similarity of the decision side is computed by the same kernel.
#include "system1/decide/dense_dot.h"

#include <algorithm>

#include "system1/decide/experience.h"

namespace selvarin::decide {

std::vector<float> similarities(std::span<const float> query, std::span<const std::vector<float>> rows) {
  std::vector<float> out;
  out.reserve(rows.size());
  for (const std::vector<float>& row : rows) out.push_back(dot(query, row));
  return out;
}

std::vector<double> similarities_wide(std::span<const float> query, std::span<const std::vector<float>> rows) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (const std::vector<float>& row : rows) {
    const std::size_t m = std::min(query.size(), row.size());
    double s = 0.0;
    for (std::size_t i = 0; i < m; ++i) s += static_cast<double>(query[i]) * static_cast<double>(row[i]);
    out.push_back(s);
  }
  return out;
}

}  // namespace selvarin::decide
