// Throughput of the JSON reader and the reply writer on one file.
//
// Usage: bench_json FILE [ROUNDS [OUT]]. Prints one JSON line with the best-of-ROUNDS rates in MB/s
// (megabytes of JSON text per second); bench/json_bench.py runs it beside orjson on the same file
// and prints the ratios. OUT, when given, receives the text written (to compare writers byte for
// byte).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  using clock = std::chrono::steady_clock;

  double best_parse = 1e30;
  selvarin::json::Value value;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = clock::now();
    auto r = selvarin::json::parse(text);
    auto t1 = clock::now();
    if (!r) {
      std::fprintf(stderr, "parse failed: %s\n", r.error().display().c_str());
      return 1;
    }
    best_parse = std::min(best_parse, std::chrono::duration<double>(t1 - t0).count());
    if (i == rounds - 1) value = std::move(r).value();
  }

  // The first round is reported on its own: the writer keeps its scratch buffer per thread, so
  // later rounds (like later replies of a long-lived engine) no longer touch fresh pages for it.
  double best_write = 1e30;
  double first_write = 0;
  std::size_t written = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = clock::now();
    std::string out = selvarin::json::to_string(value);
    auto t1 = clock::now();
    written = out.size();
    if (argc > 3 && i == rounds - 1) std::ofstream(argv[3], std::ios::binary) << out;
    const double t = std::chrono::duration<double>(t1 - t0).count();
    if (i == 0) first_write = t;
    best_write = std::min(best_write, t);
  }

  const double mb = static_cast<double>(text.size()) / 1e6;
  const double wmb = static_cast<double>(written) / 1e6;
  std::printf(
      "{\"bytes\": %zu, \"written_bytes\": %zu, \"parse_mb_s\": %.1f, \"write_mb_s\": %.1f, "
      "\"write_first_mb_s\": %.1f}\n",
      text.size(), written, mb / best_parse, wmb / best_write, wmb / first_write);
  return 0;
}
