// `restore` of arbitrary snapshot texts, given as the snapshot's value and as a string holding
// them. Properties: no crash; a failed restore leaves the memory exactly as it was; a string whose
// text reads as anything but an object is refused; an accepted snapshot serves every read, and its
// own snapshot restores to itself.
#include <string>

#include "engine_support.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

// A small memory that a failed restore must leave in place.
constexpr const char* kSeedDocument =
    R"({"format":"atf","text":"# Charge card [ID: charge_card]\n**Action:** Charge card\n**Data:** payments\n**Links:** refund\n"})";

// Restores `snapshot` (a JSON value's text) into a fresh engine holding the seed document;
// `refused`: the restore must fail.
void check_restore(const std::string& snapshot, const std::string& text, bool refused) {
  using namespace selvarin::fuzz;
  Engine engine = new_engine(R"({"auto_density": false})");
  must_answer(engine, "ingest", kSeedDocument);
  const std::string before = must_answer(engine, "snapshot", "").text;

  const CallOutcome out = must_answer(engine, "restore", R"({"snapshot":)" + snapshot + "}");
  if (refused && out.kind == CallOutcome::Kind::Reply) fail("a text holding no object was restored", text);
  if (out.kind != CallOutcome::Kind::Reply) {
    if (must_answer(engine, "snapshot", "").text != before) fail("a failed restore changed the memory", text);
    return;
  }

  for (const char* q : {R"({"q":"charge","k":5})", R"({"q":"a b c d","k":50})"}) {
    must_answer(engine, "query", q);
    must_answer(engine, "context", q);
  }
  must_answer(engine, "traverse", R"({"start":"charge_card","hops":3,"limit":20})");
  must_answer(engine, "fastmemory_search", R"({"q":"a"})");
  must_answer(engine, "density", "");
  must_answer(engine, "stats", "");
  check_snapshot_round_trip(must_answer(engine, "snapshot", "").text);
  must_answer(engine, "ensure_density", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(selvarin::fuzz::as_text(data, size));
  check_restore(text, text, false);
  std::string quoted;
  selvarin::json::write_string(text, quoted);
  const auto read = selvarin::json::parse(text);
  check_restore(quoted, text, read.ok() && !read.value().is_object());
  return 0;
}
