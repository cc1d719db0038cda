// The dot products of the decision side, computed by the shared exact dense kernel.
//
// `similarities` gives the 32-bit dot product of one query with each row (common leading
// components, products summed in component order from zero); `similarities_wide` the same with the
// components widened to 64-bit and summed in 64-bit. Both are exact functions of their inputs.
//
// Thread safety: pure functions.
#pragma once

#include <span>
#include <vector>

namespace selvarin::decide {

std::vector<float> similarities(std::span<const float> query, std::span<const std::vector<float>> rows);
std::vector<double> similarities_wide(std::span<const float> query, std::span<const std::vector<float>> rows);

}  // namespace selvarin::decide
