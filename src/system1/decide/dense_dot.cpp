// Query-against-rows dot products through the shared exact kernel: sums start at zero and run in
// component order, so the numbers equal the plain loops bit for bit.
#include "system1/decide/dense_dot.h"

#include "numeric/dot.h"

namespace selvarin::decide {

std::vector<float> similarities(std::span<const float> query, std::span<const std::vector<float>> rows) {
  std::vector<float> out(rows.size());
  numeric::dot_each(query, rows, 0.0f, out);
  return out;
}

std::vector<double> similarities_wide(std::span<const float> query, std::span<const std::vector<float>> rows) {
  std::vector<double> out(rows.size());
  numeric::dot_each64(query, rows, 0.0, out);
  return out;
}

}  // namespace selvarin::decide
