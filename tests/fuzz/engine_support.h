// Shared by the fuzz targets that drive a whole engine through `call_json`. Include it from one
// source file per target: it defines the target's LLVMFuzzerInitialize.
#pragma once

#include <tbb/global_control.h>

#include <string>
#include <string_view>

#include "engine/engine.h"
#include "fuzz_support.h"

namespace selvarin::fuzz {

using engine::CallOutcome;
using engine::Engine;

inline Engine new_engine(const char* config) {
  auto created = Engine::create(config);
  if (!created) fail("engine construction failed");
  return std::move(created).value();
}

// The outcome of a call, which may be an error but never a panic.
inline CallOutcome must_answer(Engine& engine, std::string_view method, const std::string& args) {
  CallOutcome out = engine.call_json(method, args);
  if (out.kind == CallOutcome::Kind::Panic) fail("panic", out.text);
  return out;
}

// A snapshot written by the engine restores into a fresh engine, whose snapshot is the same text.
inline void check_snapshot_round_trip(const std::string& snapshot) {
  Engine other = new_engine(R"({"auto_density": false})");
  const CallOutcome restored = must_answer(other, "restore", R"({"snapshot":)" + snapshot + "}");
  if (restored.kind != CallOutcome::Kind::Reply) fail("a written snapshot does not restore", restored.text);
  const CallOutcome again = must_answer(other, "snapshot", "");
  if (again.text != snapshot) fail("a restored snapshot differs", snapshot + "\n" + again.text);
}

}  // namespace selvarin::fuzz

// One thread: the pool's idle workers would cost more than the small inputs' work, and coverage
// stays a function of the input alone.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  return 0;
}
