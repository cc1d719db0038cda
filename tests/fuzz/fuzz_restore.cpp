// `restore` of arbitrary snapshot texts. Properties: no crash; a failed restore leaves the memory
// exactly as it was; an accepted snapshot serves every read, and its own snapshot restores to
// itself.
#include <string>

#include <tbb/global_control.h>

#include "engine/engine.h"
#include "fuzz_support.h"

namespace {

using selvarin::engine::CallOutcome;
using selvarin::engine::Engine;

CallOutcome must_answer(Engine& engine, std::string_view method, const std::string& args) {
  CallOutcome out = engine.call_json(method, args);
  if (out.kind == CallOutcome::Kind::Panic) selvarin::fuzz::fail("panic", out.text);
  return out;
}

// A small memory that a failed restore must leave in place.
constexpr const char* kSeedDocument =
    R"({"format":"atf","text":"# Charge card [ID: charge_card]\n**Action:** Charge card\n**Data:** payments\n**Links:** refund\n"})";

}  // namespace

// One thread: the pool's idle workers would cost more than the small inputs' work, and coverage
// stays a function of the input alone.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace selvarin;
  const std::string text(fuzz::as_text(data, size));
  auto created = Engine::create(R"({"auto_density": false})");
  if (!created) fuzz::fail("engine construction failed");
  Engine engine = std::move(created).value();
  must_answer(engine, "ingest", kSeedDocument);
  const std::string before = must_answer(engine, "snapshot", "").text;

  const CallOutcome out = must_answer(engine, "restore", R"({"snapshot":)" + text + "}");
  if (out.kind != CallOutcome::Kind::Reply) {
    const std::string after = must_answer(engine, "snapshot", "").text;
    if (after != before) fuzz::fail("a failed restore changed the memory", text);
    return 0;
  }

  for (const char* q : {R"({"q":"charge","k":5})", R"({"q":"a b c d","k":50})"}) {
    must_answer(engine, "query", q);
    must_answer(engine, "context", q);
  }
  must_answer(engine, "traverse", R"({"start":"charge_card","hops":3,"limit":20})");
  must_answer(engine, "fastmemory_search", R"({"q":"a"})");
  must_answer(engine, "density", "");
  must_answer(engine, "stats", "");
  const CallOutcome snap = must_answer(engine, "snapshot", "");
  auto other = Engine::create(R"({"auto_density": false})");
  if (!other) fuzz::fail("engine construction failed");
  const CallOutcome restored = must_answer(*other, "restore", R"({"snapshot":)" + snap.text + "}");
  if (restored.kind != CallOutcome::Kind::Reply) fuzz::fail("a written snapshot does not restore", snap.text);
  if (must_answer(*other, "snapshot", "").text != snap.text) fuzz::fail("a restored snapshot differs", snap.text);
  must_answer(engine, "ensure_density", "");
  return 0;
}
