// Ingestion of arbitrary documents in every format. The first byte chooses the format (low two
// bits: auto, atf, entity_tags, text) and whether the rest goes through `ingest` or, cut at each
// 0x1E byte into several documents, through `ingest_batch`. Texts reach the engine as they would
// from Python: valid UTF-8 only. Properties: no crash, and the memory left behind reads back from
// its snapshot to the same snapshot; queries on it answer.
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include "core/utf8.h"

#include "engine/engine.h"
#include "fuzz_support.h"
#include "json/writer.h"

namespace {

using selvarin::engine::CallOutcome;
using selvarin::engine::Engine;

constexpr const char* kFormats[] = {"auto", "atf", "entity_tags", "text"};

std::string json_text(std::string_view s) {
  std::string out;
  selvarin::json::write_string(s, out);
  return out;
}

CallOutcome must_answer(Engine& engine, std::string_view method, const std::string& args) {
  CallOutcome out = engine.call_json(method, args);
  if (out.kind == CallOutcome::Kind::Panic) selvarin::fuzz::fail("panic", out.text);
  return out;
}

}  // namespace

// One thread: the pool's idle workers would cost more than the small inputs' work, and coverage
// stays a function of the input alone.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace selvarin;
  if (size == 0) return 0;
  const std::string_view format = kFormats[data[0] & 3];
  const bool batch = (data[0] & 4) != 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  if (!is_valid_utf8(text)) return 0;

  auto created = Engine::create(data[0] & 8 ? R"({"auto_density": false})" : "");
  if (!created) fuzz::fail("engine construction failed");
  Engine engine = std::move(created).value();

  if (batch) {
    std::string docs = "[";
    std::size_t start = 0;
    for (;;) {
      const std::size_t cut = text.find('\x1e', start);
      if (docs.size() > 1) docs += ',';
      docs += R"({"format":")" + std::string(format) + R"(","source":"fuzz","text":)" +
              json_text(text.substr(start, cut == text.npos ? text.npos : cut - start)) + "}";
      if (cut == text.npos) break;
      start = cut + 1;
    }
    must_answer(engine, "ingest_batch", R"({"docs":)" + docs + "]}");
  } else {
    must_answer(engine, "ingest", R"({"format":")" + std::string(format) + R"(","text":)" + json_text(text) + "}");
  }

  const std::string probe = json_text(text.substr(0, 24));
  must_answer(engine, "query", R"({"k":5,"q":)" + probe + "}");
  must_answer(engine, "context", R"({"k":3,"max_chars":500,"q":)" + probe + "}");
  must_answer(engine, "fastmemory_search", R"({"q":)" + probe + "}");
  must_answer(engine, "density", "");

  const CallOutcome snap = must_answer(engine, "snapshot", "");
  if (snap.kind != CallOutcome::Kind::Reply) fuzz::fail("snapshot failed", snap.text);
  auto other = Engine::create(R"({"auto_density": false})");
  if (!other) fuzz::fail("engine construction failed");
  const CallOutcome restored = must_answer(*other, "restore", R"({"snapshot":)" + snap.text + "}");
  if (restored.kind != CallOutcome::Kind::Reply) fuzz::fail("a snapshot does not restore", restored.text);
  const CallOutcome again = must_answer(*other, "snapshot", "");
  if (again.text != snap.text) fuzz::fail("a restored snapshot differs", snap.text + "\n" + again.text);
  return 0;
}
