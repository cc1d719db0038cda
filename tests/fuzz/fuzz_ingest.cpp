// Ingestion of arbitrary documents in every format. The first byte chooses the format (low two
// bits: auto, atf, entity_tags, text) and whether the rest goes through `ingest` or, cut at each
// 0x1E byte into several documents, through `ingest_batch`. Texts reach the engine as they would
// from Python: valid UTF-8 only. Properties: no crash, and the memory left behind reads back from
// its snapshot to the same snapshot; queries on it answer.
#include <string>

#include "core/utf8.h"
#include "engine_support.h"
#include "json/writer.h"

namespace {

constexpr const char* kFormats[] = {"auto", "atf", "entity_tags", "text"};

std::string json_text(std::string_view s) {
  std::string out;
  selvarin::json::write_string(s, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace selvarin::fuzz;
  if (size == 0) return 0;
  const std::string_view format = kFormats[data[0] & 3];
  const bool batch = (data[0] & 4) != 0;
  const std::string_view text = as_text(data + 1, size - 1);
  if (!selvarin::is_valid_utf8(text)) return 0;

  Engine engine = new_engine(data[0] & 8 ? R"({"auto_density": false})" : "");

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
  if (snap.kind != CallOutcome::Kind::Reply) fail("snapshot failed", snap.text);
  check_snapshot_round_trip(snap.text);
  return 0;
}
