// The best (smallest) wall time of several runs of a callable, for the benchmark drivers.
#pragma once

#include <algorithm>
#include <chrono>

namespace selvarin::bench {

// Microseconds of the fastest of `rounds` calls of `f`.
template <class F>
double best_of_us(int rounds, F&& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto a = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
  }
  return best;
}

}  // namespace selvarin::bench
