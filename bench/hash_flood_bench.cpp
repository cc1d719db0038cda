// Hash flooding: parsing one JSON object whose keys all share one std::hash value, beside an object
// of as many ordinary keys of the same length.
//
// Usage: bench_hash_flood [KEYS]. Prints the seconds of each parse and their ratio (crafted over
// ordinary); with a seeded hash the ratio stays near 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "colliding_keys.h"
#include "json/reader.h"

namespace {

double parse_seconds(const std::vector<std::string>& keys) {
  std::string text = "{";
  for (const std::string& k : keys) text += "\"" + k + "\":0,";
  text.back() = '}';
  const auto t0 = std::chrono::steady_clock::now();
  auto parsed = selvarin::json::parse(text);
  const auto t1 = std::chrono::steady_clock::now();
  if (!parsed) {
    std::fprintf(stderr, "parse failed: %s\n", parsed.error().display().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::max(1L, std::atol(argv[1]))) : 200000;
  const std::vector<std::string> crafted = selvarin::testing::colliding_keys(n);
  std::vector<std::string> ordinary;
  for (std::size_t i = 0; i < n; ++i) {
    std::string k = "key-" + std::to_string(i);
    k.resize(16, '_');
    ordinary.push_back(std::move(k));
  }
  const double plain = parse_seconds(ordinary);
  const double flood = parse_seconds(crafted);
  std::printf("{\"keys\": %zu, \"ordinary_s\": %.4f, \"crafted_s\": %.4f, \"ratio\": %.2f}\n", n, plain, flood,
              flood / plain);
  return 0;
}
