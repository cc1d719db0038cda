// bench_tokenizer: encoding throughput of our tokenizer on one tokenizer.json and a text file.
//
//   bench_tokenizer TOKENIZER_JSON TEXTS_JSONL [--min-seconds S] [--threads T]
//
// TEXTS_JSONL holds one JSON string per line. The tokenizer encodes every text with special tokens,
// with truncation and padding switched off, first on one thread, then with the ids-only call
// (encode_ids) on one thread, then as a batch over T threads (oneTBB, T = hardware threads by
// default). Prints one JSON object:
// {"texts":N,"bytes":B,"tokens":K,"single_seconds":s1,"single_rounds":r1,"batch_seconds":s2,
//  "batch_rounds":r2,"ids_seconds":s3,"ids_rounds":r3,"threads":T}. bench/tokenizer_bench.py runs
// it beside the reference package.
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "system1/tokenizer/tokenizer.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_tokenizer TOKENIZER_JSON TEXTS_JSONL [--min-seconds S] [--threads T]\n");
    return 64;
  }
  double min_seconds = 2.0;
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--min-seconds") min_seconds = std::atof(argv[i + 1]);
    if (a == "--threads") threads = std::atoi(argv[i + 1]);
  }
  auto loaded = selvarin::tokenizer::Tokenizer::from_file(argv[1]);
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
    return 2;
  }
  selvarin::tokenizer::Tokenizer tok = std::move(*loaded);
  tok.no_truncation();
  tok.no_padding();

  std::vector<std::string> texts;
  std::ifstream in(argv[2]);
  std::string line;
  std::size_t bytes = 0;
  while (std::getline(in, line)) {
    auto v = selvarin::json::parse(line);
    if (!v || !v->is_string()) continue;
    bytes += v->as_string().size();
    texts.push_back(v->as_string());
  }

  std::size_t tokens = 0;
  for (const std::string& t : texts) {  // warm-up, and the token count of one round
    auto e = tok.encode(t, true);
    if (e) tokens += e->ids.size();
  }

  int single_rounds = 0;
  const double s0 = now();
  double single = 0;
  do {
    for (const std::string& t : texts) {
      auto e = tok.encode(t, true);
      if (!e) return 3;
    }
    ++single_rounds;
    single = now() - s0;
  } while (single < min_seconds);

  // The ids-only call on one thread, reusing one output vector as a hot caller does.
  int ids_rounds = 0;
  std::vector<std::uint32_t> ids;
  const double i0 = now();
  double ids_time = 0;
  do {
    for (const std::string& t : texts) {
      if (!tok.encode_ids(t, true, ids)) return 3;
    }
    ++ids_rounds;
    ids_time = now() - i0;
  } while (ids_time < min_seconds);

  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  std::vector<std::size_t> counts(texts.size());
  int batch_rounds = 0;
  const double b0 = now();
  double batch = 0;
  do {
    tbb::parallel_for(std::size_t{0}, texts.size(), [&](std::size_t i) {
      auto e = tok.encode(texts[i], true);
      counts[i] = e ? e->ids.size() : 0;
    });
    ++batch_rounds;
    batch = now() - b0;
  } while (batch < min_seconds);

  std::printf(
      "{\"texts\":%zu,\"bytes\":%zu,\"tokens\":%zu,\"single_seconds\":%.6f,\"single_rounds\":%d,"
      "\"batch_seconds\":%.6f,\"batch_rounds\":%d,\"ids_seconds\":%.6f,\"ids_rounds\":%d,\"threads\":%d}\n",
      texts.size(), bytes, tokens, single, single_rounds, batch, batch_rounds, ids_time, ids_rounds, threads);
  return 0;
}
