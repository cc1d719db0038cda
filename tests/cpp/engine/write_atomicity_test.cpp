// Every write is all-or-nothing, even when the allocator fails.
//
// This executable replaces the global allocation functions with counting ones that can be told to
// fail exactly the n-th allocation after they are armed (support/failing_allocator.h). For each
// write method the call is first run once to count its allocations, then once per allocation with
// that allocation failing; after each failure the call must report running out of memory and the
// engine must answer a fixed set of reads (snapshot, stats, queries, context, density, traversal,
// fast-memory search) exactly as before the call. The calls hand their replies to a sink that copies
// them, as the binding makes its str, so that allocation is failed too. The pool runs one thread so
// the n-th allocation is the same one every run.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "support/copying_sink.h"
#include "support/failing_allocator.h"

namespace selvarin::engine {
namespace {

using Kind = CallOutcome::Kind;

struct Call {
  const char* method;
  std::string args;
};

// A small memory: two described functions that call each other and a prose document.
const char* const kAtfDoc =
    "# Parse input [ID: parse_input]\n**Action:** parse the request body\n**Input:** raw bytes\n"
    "**Logic:** split fields and validate them\n**Data_Connections:** load_config, request\n"
    "**Access:** public\n**Events:** on_parse\n"
    "# Load config [ID: load_config]\n**Action:** read the settings file\n**Input:** path\n"
    "**Logic:** parse toml and merge defaults\n**Data_Connections:** settings\n**Access:** internal\n"
    "**Events:** on_load\n";
const char* const kProse =
    "Caching keeps hot pages in memory. Eviction removes the least recently used page first. "
    "A write-back cache flushes dirty pages on eviction.";

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

std::string ingest_args(std::string_view text, std::string_view format) {
  return "{\"text\":" + json_text(text) + ",\"format\":\"" + std::string(format) + "\"}";
}

// The reads whose answers must not move when a write fails.
const std::vector<Call>& reads() {
  static const std::vector<Call> calls = {
      {"snapshot", ""},
      {"stats", ""},
      {"query", R"({"q":"parse the request"})"},
      {"query", R"({"q":"eviction cache","k":3})"},
      {"query", R"({"q":"lod_config"})"},
      {"context", R"({"q":"settings file","max_chars":300})"},
      {"density", ""},
      {"traverse", R"({"start":"parse_input","hops":2})"},
      {"fastmemory_search", R"({"q":"config"})"},
  };
  return calls;
}

// The first read whose answer differs, shortened; empty when all agree.
std::string first_difference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] != want[i]) {
      return std::string(reads()[i].method) + " " + reads()[i].args + "\n  got:  " + got[i].substr(0, 400) +
             "\n  want: " + want[i].substr(0, 400);
    }
  }
  return got.size() == want.size() ? "" : "different number of reads";
}

std::vector<std::string> answers(Engine& engine) {
  std::vector<std::string> out;
  for (const Call& c : reads()) {
    CallOutcome o = engine.call_json(c.method, c.args);
    out.push_back(std::to_string(static_cast<int>(o.kind)) + " " + o.text);
  }
  return out;
}

struct WriteCase {
  const char* name;
  const char* config;
  std::vector<Call> setup;  // brings the engine to the state the write starts from
  Call write;
};

std::optional<Engine> fresh_engine(const WriteCase& c) {
  Result<Engine> built = Engine::create(c.config);
  EXPECT_TRUE(built.ok()) << c.name;
  if (!built.ok()) return std::nullopt;
  std::optional<Engine> engine(std::move(built).value());
  for (const Call& s : c.setup) {
    CallOutcome o = engine->call_json(s.method, s.args);
    EXPECT_EQ(o.kind, Kind::Reply) << c.name << ": setup " << s.method << ": " << o.text;
  }
  return engine;
}

CallOutcome run_armed(Engine& engine, const Call& call, std::uint64_t fail_at) {
  test_support::CopyingSink sink;
  failing_allocator::arm(fail_at);
  CallOutcome o = engine.call_json(call.method, call.args, &sink);
  failing_allocator::disarm();
  if (o.kind == Kind::Reply) {
    EXPECT_EQ(sink.takes, 1) << call.method;
    EXPECT_EQ(sink.text(), o.text) << call.method;
  }
  return o;
}

std::string snapshot_of_prose_memory() {
  Result<Engine> other = Engine::create(R"({"auto_density": false})");
  EXPECT_TRUE(other.ok());
  other->call_json("ingest", ingest_args(kProse, "text"));
  other->call_json("ingest", ingest_args("# Save file [ID: save_file]\n**Action:** write the cache to disk\n", "atf"));
  return R"({"snapshot":)" + other->call_json("snapshot", "").text + "}";
}

std::vector<WriteCase> cases() {
  const Call atf{"ingest", ingest_args(kAtfDoc, "atf")};
  const Call prose{"ingest", ingest_args(kProse, "text")};
  // Redefines parse_input (the held record must survive a failed redefinition) and adds one.
  const std::string redefine =
      R"({"docs":[{"text":)" +
      json_text("# Parse input [ID: parse_input]\n**Action:** decode the body\n**Data_Connections:** codec\n") +
      R"(,"format":"atf"},{"text":)" + json_text("Settings files hold the defaults of the loader.") +
      R"(,"format":"text","source":"notes"}]})";
  // Records with nothing to link to fail the density rules, so the pass has rounds to run.
  const Call lonely{"ingest", ingest_args("# Idle loop [ID: idle_loop]\n**Action:** spin the idle worker\n"
                                          "# Flush log [ID: flush_log]\n**Action:** write buffered log lines\n",
                                          "atf")};
  const char* tags =
      "(Component Server)\n(Block Http)\n(Function handle_request) reads the socket and calls "
      "(Function parse_input).\n\n(Function parse_input) splits the header lines.\n";
  return {
      {"ingest_atf", R"({"auto_density": false})", {prose}, atf},
      {"ingest_with_density_pass", "", {atf}, lonely},
      {"ingest_entity_tags", R"({"auto_density": false})", {atf}, {"ingest", ingest_args(tags, "entity_tags")}},
      {"ingest_batch_redefining", R"({"auto_density": false})", {atf, prose}, {"ingest_batch", redefine}},
      {"ingest_batch_with_density_pass", "", {atf, prose}, {"ingest_batch", redefine}},
      {"ensure_density", R"({"auto_density": false})", {atf, prose, lonely}, {"ensure_density", ""}},
      {"ingest_fast_memory", R"({"auto_density": false, "cluster_engine": "fast_memory"})", {prose}, atf},
      {"restore", R"({"auto_density": false})", {atf}, {"restore", snapshot_of_prose_memory()}},
      {"clear", R"({"auto_density": false})", {atf, prose}, {"clear", ""}},
  };
}

// Fails allocation 1, 1 + step, 1 + 2 step, ... of the write, one per run, checking each outcome.
// With `step` 1 on one thread every allocation is reached; with the pool the order of allocations
// varies from run to run, so a run in which the chosen allocation never came must simply succeed.
void sweep(const WriteCase& c, std::uint64_t step, std::uint64_t& points) {
  SCOPED_TRACE(c.name);
  // A first run warms once-initialised tables (patterns, Unicode data) so they are not counted.
  {
    std::optional<Engine> warm = fresh_engine(c);
    ASSERT_TRUE(warm);
    warm->call_json(c.write.method, c.write.args);
  }
  std::optional<Engine> counted = fresh_engine(c);
  ASSERT_TRUE(counted);
  const CallOutcome done = run_armed(*counted, c.write, 0);
  ASSERT_EQ(done.kind, Kind::Reply) << done.text;
  const std::uint64_t total = failing_allocator::seen();
  const std::vector<std::string> after = answers(*counted);
  ASSERT_GT(total, 0u);

  std::optional<std::vector<std::string>> before;
  for (std::uint64_t n = 1; n <= total; n += step) {
    std::optional<Engine> engine = fresh_engine(c);
    ASSERT_TRUE(engine);
    if (!before) before = answers(*engine);
    const CallOutcome o = run_armed(*engine, c.write, n);
    if (step == 1) {
      ASSERT_TRUE(failing_allocator::fired()) << "allocation " << n << " of " << total;
    }
    points += failing_allocator::fired() ? 1 : 0;
    if (o.kind == Kind::Reply) {
      // A failure the call absorbed must not change its effect.
      EXPECT_EQ(o.text, done.text) << "allocation " << n;
      EXPECT_EQ(first_difference(answers(*engine), after), "") << "allocation " << n;
    } else {
      EXPECT_EQ(o.kind, Kind::OutOfMemory) << "allocation " << n << ": " << o.text;
      EXPECT_EQ(first_difference(answers(*engine), *before), "") << "allocation " << n;
      // The engine is still fully usable: the same write now succeeds with the same effect.
      const CallOutcome again = engine->call_json(c.write.method, c.write.args);
      EXPECT_EQ(again.text, done.text) << "allocation " << n;
      EXPECT_EQ(first_difference(answers(*engine), after), "") << "allocation " << n;
    }
    if (::testing::Test::HasFailure()) return;
  }
  std::printf("[ sweep    ] %s: %llu allocations, every %llu failed once; reply %.160s\n", c.name,
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(step), done.text.c_str());
}

TEST(WriteAtomicity, AllocationFailureAtEveryAllocationLeavesTheEngineUnchanged) {
  // One thread: the same allocation has the same number in every run.
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  std::uint64_t points = 0;
  for (const WriteCase& c : cases()) {
    sweep(c, 1, points);
    if (HasFailure()) return;
  }
  std::printf("[ sweep    ] %llu injection points in all\n", static_cast<unsigned long long>(points));
}

// The same on the whole pool: failures now also come from chunks running on worker threads.
TEST(WriteAtomicity, AllocationFailuresOnPoolThreadsLeaveTheEngineUnchanged) {
  std::uint64_t points = 0;
  for (const WriteCase& c : cases()) {
    sweep(c, 7, points);
    if (HasFailure()) return;
  }
  std::printf("[ sweep    ] %llu injection points in all\n", static_cast<unsigned long long>(points));
}

}  // namespace
}  // namespace selvarin::engine
