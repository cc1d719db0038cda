// Test support for the whole-engine differential tests: calls through `Engine::call_json`, the
// generated model fixtures, and a comparison of replies that allows a stated float tolerance.
#pragma once

#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "json/reader.h"
#include "support/failing_allocator.h"
#include "json/value.h"
#include "json/writer.h"
#include "support/test_support.h"

namespace selvarin::engine::sequences {

using Kind = CallOutcome::Kind;

struct Call {
  std::string method;
  std::string args;
};

using test_support::fixture_dir;
using test_support::load_args;
using test_support::ort_library;

inline std::string json_string(std::string_view s) {
  std::string out;
  json::write_string(s, out);
  return out;
}

// The number of sequences a test runs: SELVARIN_SEQUENCE_RUNS, else `fallback`.
inline std::uint64_t sequence_runs(std::uint64_t fallback) {
  const char* env = std::getenv("SELVARIN_SEQUENCE_RUNS");
  if (env == nullptr || *env == '\0') return fallback;
  return std::strtoull(env, nullptr, 10);
}

// Whether to run sequence `seed`: SELVARIN_SEQUENCE_SEED, when set, picks one (to replay a failure);
// else SELVARIN_SEQUENCE_SHARD=i/n picks the seeds equal to i modulo n, so that n processes share
// one run (`make sequences`). A shard that names no valid part of the seeds leaves them all in.
inline bool seed_selected(std::uint64_t seed) {
  const char* env = std::getenv("SELVARIN_SEQUENCE_SEED");
  if (env != nullptr && *env != '\0') return std::strtoull(env, nullptr, 10) == seed;
  const char* shard = std::getenv("SELVARIN_SEQUENCE_SHARD");
  if (shard == nullptr || *shard == '\0') return true;
  char* end = nullptr;
  const std::uint64_t index = std::strtoull(shard, &end, 10);
  const std::uint64_t count = *end == '/' ? std::strtoull(end + 1, nullptr, 10) : 0;
  return index >= count || seed % count == index;
}

// The first difference between two JSON values, as "path: got X, want Y"; empty when they agree.
// Orders, texts, integers and kinds must be equal; two floats may differ by `tolerance` relative
// to the larger magnitude (at least 1). Null stands for a non-finite float and equals only null.
inline std::string difference(const json::Value& got, const json::Value& want, double tolerance,
                              const std::string& path = "$") {
  auto shown = [](const json::Value& v) { return json::to_string(v).substr(0, 200); };
  auto mismatch = [&] { return path + ": got " + shown(got) + ", want " + shown(want); };
  if (got.kind() != want.kind()) return mismatch();  // a float never stands for an integer
  switch (got.kind()) {
    case json::Kind::Float: {
      const double a = got.as_f64(), b = want.as_f64();
      const double scale = std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
      return std::fabs(a - b) <= tolerance * scale ? "" : mismatch();
    }
    case json::Kind::Array: {
      const json::Array& a = got.as_array();
      const json::Array& b = want.as_array();
      if (a.size() != b.size()) return path + ": " + std::to_string(a.size()) + " elements, want " +
                                        std::to_string(b.size()) + " (" + mismatch() + ")";
      for (std::size_t i = 0; i < a.size(); ++i) {
        std::string d = difference(a[i], b[i], tolerance, path + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      return "";
    }
    case json::Kind::Object: {
      const json::Object& a = got.as_object();
      const json::Object& b = want.as_object();
      for (std::size_t i = 0; i < a.size() || i < b.size(); ++i) {
        if (i == a.size()) return path + ": member " + b[i].first + " missing";
        if (i == b.size()) return path + ": member " + a[i].first + " not expected";
        if (a[i].first != b[i].first) return path + ": member " + a[i].first + ", want " + b[i].first;
        std::string d = difference(a[i].second, b[i].second, tolerance, path + "." + a[i].first);
        if (!d.empty()) return d;
      }
      return "";
    }
    default:
      return got == want ? "" : mismatch();
  }
}

// The outcome of one call as "<kind> <text>", for comparing whole answers.
inline std::string outcome_text(const CallOutcome& o) {
  return std::to_string(static_cast<int>(o.kind)) + " " + o.text;
}

// The first read whose answers differ between two engines (beyond `tolerance`); empty when all
// agree. Replies are compared as JSON values, failures by their text.
inline std::string first_read_difference(Engine& got, Engine& want, const std::vector<Call>& reads,
                                         double tolerance) {
  for (const Call& r : reads) {
    const CallOutcome a = got.call_json(r.method, r.args);
    const CallOutcome b = want.call_json(r.method, r.args);
    const std::string where = r.method + " " + r.args;
    if (a.kind != Kind::Reply || b.kind != Kind::Reply) {
      if (outcome_text(a) != outcome_text(b)) return where + ": got " + outcome_text(a) + ", want " + outcome_text(b);
      continue;
    }
    auto va = json::parse(a.text);
    auto vb = json::parse(b.text);
    if (!va.ok() || !vb.ok()) return where + ": a reply that is not JSON";
    std::string d = difference(va.value(), vb.value(), tolerance);
    if (!d.empty()) return where + ": " + d;
  }
  return "";
}

// A small random vocabulary the fixture models' tokenizers know, so texts embed to varied vectors.
inline const std::vector<std::string>& words() {
  static const std::vector<std::string> w = {
      "read",  "write", "open",  "close", "error", "memory", "agent", "task",  "run",  "stop", "go",
      "wait",  "red",   "green", "blue",  "file",  "answer", "state", "user",  "item", "good", "bad",
      "best",  "one",   "two",   "three", "four",  "five",   "done",  "world", "hello"};
  return w;
}

inline std::string random_words(std::mt19937_64& rng, std::size_t lo, std::size_t hi) {
  std::uniform_int_distribution<std::size_t> count(lo, hi);
  std::uniform_int_distribution<std::size_t> pick(0, words().size() - 1);
  std::string out;
  for (std::size_t i = count(rng); i > 0; --i) {
    if (!out.empty()) out += ' ';
    out += words()[pick(rng)];
  }
  return out;
}

inline bool chance(std::mt19937_64& rng, double p) { return std::bernoulli_distribution(p)(rng); }

inline std::string pick(std::mt19937_64& rng, const std::vector<std::string>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

inline std::string embedder_dir() { return fixture_dir() + "/embedder"; }

// The fixture embedder with another `max_seq_length`: a second embedder whose vectors differ for
// texts longer than that.
inline std::string embedder_with_input_length(int max_len) {
  namespace fs = std::filesystem;
  const fs::path out =
      fs::temp_directory_path() / ("selvarin_embedder_" + std::to_string(max_len) + "_" + std::to_string(::getpid()));
  fs::create_directories(out);
  for (const char* name : {"model.onnx", "tokenizer.json"}) {
    fs::copy_file(fs::path(embedder_dir()) / name, out / name, fs::copy_options::overwrite_existing);
  }
  std::ofstream(out / "embedder_config.json") << "{\"max_seq_length\": " << max_len << "}";
  return out.string();
}

// A point at which to fail an allocation: log-uniform over 1 to 20000, so small calls and large ones
// both meet their failure.
inline std::uint64_t random_failure_point(std::mt19937_64& rng) {
  return static_cast<std::uint64_t>(std::exp(std::uniform_real_distribution<double>(0.0, std::log(20000.0))(rng)));
}

// What calls with an injected allocation failure came to over a test: reported, so that a change
// that makes them miss (every failure absorbed, or none reached) shows.
struct InjectionTally {
  std::uint64_t out_of_memory = 0, absorbed = 0, not_reached = 0;

  // `c` on `engine` with its `fail_at`-th allocation failing; `note` is told what came of it.
  template <class Note>
  CallOutcome call(Engine& engine, const Call& c, std::uint64_t fail_at, Note&& note) {
    std::optional<CallOutcome> outcome;
    outcome.emplace();  // the test itself allocates nothing while the failure is armed
    // The engine's parallel loops run on this thread alone for this call (in an arena without
    // workers): how a loop is cut into chunks, and so which allocation is the `fail_at`-th, then
    // follows from the call alone and not from how the pool's threads were scheduled, and a seed
    // replays with the same failures.
    tbb::task_arena serial(1, 1);
    serial.initialize();
    failing_allocator::arm(fail_at);
    serial.execute([&] { *outcome = engine.call_json(c.method, c.args); });
    failing_allocator::disarm();
    const bool fired = failing_allocator::fired();
    const bool failed = outcome->kind != CallOutcome::Kind::Reply;
    note(failed ? "  -> ran out of memory" : fired ? "  -> absorbed the failure" : "  -> never reached it");
    ++(failed ? out_of_memory : fired ? absorbed : not_reached);
    return std::move(*outcome);
  }

  void report(const char* calls) const {
    std::printf("[ injected ] %llu %s ran out of memory, %llu absorbed a failed allocation, %llu never reached it\n",
                static_cast<unsigned long long>(out_of_memory), calls, static_cast<unsigned long long>(absorbed),
                static_cast<unsigned long long>(not_reached));
  }
};

}  // namespace selvarin::engine::sequences
