// Every sequence of writes reads like a fresh build.
//
// Seeded random sequences of the write methods (ingest in every format, redefinitions included,
// ingest_batch, ensure_density and the automatic density pass, restore, clear, attaching and
// replacing the embedder) and of writes that fail (refused arguments, broken model directories,
// an allocation failure injected at a random allocation) run on an engine with the fixture
// embedder. After each sequence every read must answer as a fresh engine restored from the final
// snapshot with the same embedder does: orders, texts and counts exactly, floats within
// kTolerance (the embedder sees other batches in the two engines). A failed write must leave the
// snapshot and the statistics exactly as they were, on the spot.
//
// A second property: documents ingested one by one read as the same documents ingested in one
// `ingest_batch`.
//
// SELVARIN_SEQUENCE_RUNS sets the number of sequences (CI runs a longer seeded set);
// SELVARIN_SEQUENCE_SEED runs one of them alone, with the same calls and injected failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sequence_support.h"
#include "support/failing_allocator.h"

namespace selvarin::engine::sequences {
namespace {

// Vectors of one text may differ in their last bits between batches of different shape.
constexpr double kTolerance = 1e-5;

// The records' ids: a small pool, so documents redefine records held from earlier writes.
const std::vector<std::string>& record_ids() {
  static const std::vector<std::string> ids = {"read_file", "write_file", "open_memory", "close_task", "run_agent",
                                               "stop_agent", "wait_task",  "green_state", "blue_answer"};
  return ids;
}

std::string atf_document(std::mt19937_64& rng) {
  std::string doc;
  for (std::size_t n = std::uniform_int_distribution<std::size_t>(1, 3)(rng); n > 0; --n) {
    const std::string id = pick(rng, record_ids());
    doc += "# " + random_words(rng, 1, 3) + " [ID: " + id + "]\n";
    doc += "**Action:** " + random_words(rng, 2, 5) + "\n";
    if (chance(rng, 0.7)) doc += "**Input:** " + random_words(rng, 1, 2) + "\n";
    if (chance(rng, 0.8)) doc += "**Logic:** " + random_words(rng, 3, 8) + "\n";
    if (chance(rng, 0.8)) {
      doc += "**Data_Connections:** " + (chance(rng, 0.5) ? pick(rng, record_ids()) : pick(rng, words()) + "_store");
      if (chance(rng, 0.5)) doc += ", " + pick(rng, words()) + "_log";
      doc += "\n";
    }
    if (chance(rng, 0.5)) doc += std::string("**Access:** ") + (chance(rng, 0.5) ? "public" : "internal") + "\n";
    if (chance(rng, 0.5)) doc += "**Events:** on_" + pick(rng, words()) + "\n";
  }
  return doc;
}

std::string prose_document(std::mt19937_64& rng) {
  std::string doc;
  for (std::size_t n = std::uniform_int_distribution<std::size_t>(1, 4)(rng); n > 0; --n) {
    doc += random_words(rng, 4, 9) + ". ";
    if (chance(rng, 0.3)) doc += "\n\n";
  }
  return doc;
}

std::string tags_document(std::mt19937_64& rng) {
  const std::string a = pick(rng, record_ids()), b = pick(rng, record_ids());
  return "(Component " + pick(rng, words()) + "_service)\n(Function " + a + ") " + random_words(rng, 2, 5) +
         " and calls (Function " + b + ").\n\n(Function " + b + ") " + random_words(rng, 2, 6) + ".\n";
}

struct Document {
  std::string text;
  std::string format;
};

Document random_document(std::mt19937_64& rng) {
  switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
    case 0:
      return {atf_document(rng), "atf"};
    case 1:
      return {prose_document(rng), "text"};
    case 2:
      return {tags_document(rng), "entity_tags"};
    default:
      return {atf_document(rng), "auto"};  // the format told from the text
  }
}

std::string ingest_args(const Document& d) {
  return "{\"text\":" + json_string(d.text) + ",\"format\":\"" + d.format + "\"}";
}

std::string batch_args(const std::vector<Document>& docs) {
  std::string out = "{\"docs\":[";
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"text\":" + json_string(docs[i].text) + ",\"format\":\"" + docs[i].format + "\",\"source\":\"d" +
           std::to_string(i) + "\"}";
  }
  return out + "]}";
}

// The reads compared after every sequence: queries that end in each stage (exact, substring, stem,
// fuzzy, dense, hub) with and without a lexical match for the dense side to fuse with.
const std::vector<Call>& reads() {
  static const std::vector<Call> calls = {
      {"snapshot", ""},
      {"stats", ""},
      {"query", R"({"q":"read the file"})"},
      {"query", R"({"q":"agent","k":10})"},
      {"query", R"({"q":"runs waiting tasks","k":3})"},
      {"query", R"({"q":"opne memroy"})"},
      {"query", R"({"q":"blue seven hello","k":8})"},
      {"query", R"({"q":"zebra quantum"})"},
      {"query", R"({"q":"read_file"})"},
      {"context", R"({"q":"write error state","max_chars":600})"},
      {"context", R"({"q":"green world"})"},
      {"traverse", R"({"start":"read_file","hops":2})"},
      {"traverse", R"({"start":"agent","hops":3,"limit":12})"},
      {"density", ""},
      {"fastmemory_search", R"({"q":"file"})"},
      {"fastmemory_search", R"({"q":"blue answer"})"},
      {"embed_text", R"({"texts":["read the file","item four task wait two answer","zebra"]})"},
  };
  return calls;
}

// The replaced embedder: the fixture model with a shorter input, so its vectors differ.
std::string other_embedder_dir() {
  static const std::string dir = embedder_with_input_length(6);
  return dir;
}

std::optional<Engine> new_engine(const std::string& config) {
  Result<Engine> built = Engine::create(config);
  if (!built.ok()) {
    ADD_FAILURE() << config << ": " << built.error().display();
    return std::nullopt;
  }
  return std::optional<Engine>(std::move(built).value());
}

InjectionTally g_tally;  // over all sequences

// What a failed write must not move.
std::string fingerprint(Engine& engine) {
  return outcome_text(engine.call_json("snapshot", "")) + "\n" + outcome_text(engine.call_json("stats", ""));
}

// One random sequence and its check against a fresh engine restored from its snapshot.
class Sequence {
 public:
  explicit Sequence(std::uint64_t seed) : seed_(seed), rng_(seed) {
    config_ = std::string("{\"auto_density\":") + (chance(rng_, 0.5) ? "true" : "false") +
              (chance(rng_, 0.25) ? ",\"cluster_engine\":\"fast_memory\"" : "") + "}";
  }

  void run(std::size_t steps) {
    std::optional<Engine> built = new_engine(config_);
    ASSERT_TRUE(built);
    engine_.emplace(std::move(*built));
    // Most sequences start with the embedder attached; the others attach it, if at all, later.
    if (chance(rng_, 0.8)) attach(embedder_dir());
    for (std::size_t i = 0; i < steps && !::testing::Test::HasFatalFailure(); ++i) step();
  }

  // The sequence engine against a fresh engine restored from its final snapshot.
  void check() {
    const CallOutcome snap = engine_->call_json("snapshot", "");
    ASSERT_EQ(snap.kind, Kind::Reply) << snap.text;
    std::optional<Engine> fresh = new_engine(config_);
    ASSERT_TRUE(fresh);
    const std::string restore = "{\"snapshot\":" + snap.text + "}";
    // Both orders: the embedder attached to the restored memory, and the memory restored under it.
    const bool embedder_first = seed_ % 2 == 0;
    if (embedder_ && embedder_first) expect_reply(*fresh, {"load_embedder", load_args(*embedder_)});
    expect_reply(*fresh, {"restore", restore});
    if (embedder_ && !embedder_first) expect_reply(*fresh, {"load_embedder", load_args(*embedder_)});
    EXPECT_EQ(first_read_difference(*engine_, *fresh, reads(), kTolerance), "")
        << "seed " << seed_ << ", config " << config_ << "\n" << log_;
  }

 private:
  void note(const std::string& what) { log_ += "  " + what + "\n"; }

  CallOutcome call(const Call& c) {
    note(c.method + " " + c.args.substr(0, 160));
    return engine_->call_json(c.method, c.args);
  }

  void expect_reply(Engine& engine, const Call& c) {
    const CallOutcome o = engine.call_json(c.method, c.args);
    ASSERT_EQ(o.kind, Kind::Reply) << c.method << ": " << o.text;
  }

  void attach(const std::string& dir) {
    const CallOutcome o = call({"load_embedder", load_args(dir)});
    ASSERT_EQ(o.kind, Kind::Reply) << o.text;
    embedder_ = dir;
  }

  Call random_write() {
    switch (std::uniform_int_distribution<int>(0, 9)(rng_)) {
      case 0:
      case 1:
      case 2:
        return {"ingest", ingest_args(random_document(rng_))};
      case 3:
      case 4: {
        std::vector<Document> docs;
        for (std::size_t n = std::uniform_int_distribution<std::size_t>(0, 4)(rng_); n > 0; --n) {
          docs.push_back(random_document(rng_));
        }
        return {"ingest_batch", batch_args(docs)};
      }
      case 5:
        return {"ensure_density", ""};
      case 6:
        if (!snapshots_.empty()) return {"restore", "{\"snapshot\":" + pick(rng_, snapshots_) + "}"};
        return {"restore", R"({"snapshot":{"version":1,"atfs":[],"links":[],"texts":{},"concepts":[]}})"};
      case 7:
        return {"clear", ""};
      default:
        return {"ingest", ingest_args(random_document(rng_))};
    }
  }

  // A write that must fail and change nothing.
  Call refused_write() {
    switch (std::uniform_int_distribution<int>(0, 4)(rng_)) {
      case 0:
        return {"ingest", R"({"text":"a b c","format":"xml"})"};
      case 1:
        return {"ingest_batch", "{\"docs\":[" + std::string("{\"text\":") + json_string(atf_document(rng_)) +
                                    "},{\"format\":\"atf\"}]}"};
      case 2:
        return {"restore", R"({"snapshot":{"version":1,"atfs":[],"texts":["a"]}})"};
      case 3:
        return {"load_embedder", load_args(fixture_dir() + "/no_such_embedder")};
      default:
        return {"restore", R"({"snapshot":{"version":1,"atfs":[{"id":7}],"links":[],"texts":{},"concepts":[]}})"};
    }
  }

  void step() {
    const int what = std::uniform_int_distribution<int>(0, 19)(rng_);
    if (what < 12) {
      const CallOutcome o = call(random_write());
      ASSERT_EQ(o.kind, Kind::Reply) << o.text << "\n" << log_;
    } else if (what < 14) {
      attach(chance(rng_, 0.5) ? embedder_dir() : other_embedder_dir());
    } else if (what < 16) {
      const std::string before = fingerprint(*engine_);
      const CallOutcome o = call(refused_write());
      ASSERT_EQ(o.kind, Kind::Error) << o.text << "\n" << log_;
      ASSERT_EQ(fingerprint(*engine_), before) << "a refused write changed the memory\n" << log_;
    } else if (what < 18) {
      failing_write();
    } else {
      const CallOutcome snap = engine_->call_json("snapshot", "");
      ASSERT_EQ(snap.kind, Kind::Reply);
      snapshots_.push_back(snap.text);
    }
  }

  // A write whose n-th allocation fails, n drawn at random: it must fail as running out of memory
  // and change nothing, or, when the failure never came or was absorbed, succeed.
  void failing_write() {
    const Call c = chance(rng_, 0.15) ? Call{"load_embedder", load_args(chance(rng_, 0.5) ? embedder_dir()
                                                                                            : other_embedder_dir())}
                                      : random_write();
    const std::uint64_t fail_at = random_failure_point(rng_);
    const std::string before = fingerprint(*engine_);
    note("(allocation " + std::to_string(fail_at) + " fails) " + c.method + " " + c.args.substr(0, 160));
    const CallOutcome o = g_tally.call(*engine_, c, fail_at, [this](const std::string& what) { note(what); });
    if (o.kind == Kind::Reply) {
      if (c.method == "load_embedder") embedder_ = load_dir(c.args);
      return;
    }
    ASSERT_EQ(o.kind, Kind::OutOfMemory) << o.text << "\n" << log_;
    ASSERT_EQ(fingerprint(*engine_), before) << "a write that ran out of memory changed the memory\n" << log_;
  }

  static std::string load_dir(const std::string& args) {
    auto v = json::parse(args);
    return v.ok() ? v.value().get("dir")->as_string() : "";
  }

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  std::string config_;
  std::optional<Engine> engine_;
  std::optional<std::string> embedder_;  // the directory of the embedder attached last, if any
  std::vector<std::string> snapshots_;   // snapshots taken along the way, for later restores
  std::string log_;                      // the calls made, for the failure message
};

TEST(WriteSequences, EverySequenceReadsLikeAFreshEngineRestoredFromItsSnapshot) {
  // ONNX Runtime's allocator does not survive a failed allocation of its own (it can end the
  // process later), so the failures are injected into the engine's own allocations only.
  failing_allocator::spare_library("onnxruntime");
  // What is built once per process (the pool, patterns, tables) is built before any failure is
  // injected: a failure there is not a failure of a write.
  {
    std::optional<Engine> warm = new_engine("");
    ASSERT_TRUE(warm);
    std::mt19937_64 rng(0);
    for (int i = 0; i < 8; ++i) warm->call_json("ingest", ingest_args(random_document(rng)));
    for (const Call& r : reads()) warm->call_json(r.method, r.args);
  }
  const std::uint64_t runs = sequence_runs(64);
  for (std::uint64_t seed = 1; seed <= runs; ++seed) {
    if (!seed_selected(seed)) continue;
    Sequence s(seed);
    s.run(14);
    if (HasFatalFailure()) return;
    s.check();
    if (HasFailure()) return;
  }
  g_tally.report("writes");
}

TEST(WriteSequences, OneByOneReadsLikeOneBatch) {
  const std::uint64_t runs = sequence_runs(64);
  for (std::uint64_t seed = 1; seed <= runs; ++seed) {
    if (!seed_selected(seed)) continue;
    std::mt19937_64 rng(seed * 7919);
    std::vector<Document> docs;
    for (std::size_t n = std::uniform_int_distribution<std::size_t>(1, 8)(rng); n > 0; --n) {
      docs.push_back(random_document(rng));
    }
    std::optional<Engine> one = new_engine(R"({"auto_density":false})");
    std::optional<Engine> batch = new_engine(R"({"auto_density":false})");
    ASSERT_TRUE(one && batch);
    for (Engine* e : {&*one, &*batch}) {
      ASSERT_EQ(e->call_json("load_embedder", load_args(embedder_dir())).kind, Kind::Reply);
    }
    for (std::size_t i = 0; i < docs.size(); ++i) {
      // The batch names its documents d0, d1, ...; so do the single ingests.
      const std::string args = "{\"text\":" + json_string(docs[i].text) + ",\"format\":\"" + docs[i].format +
                               "\",\"source\":\"d" + std::to_string(i) + "\"}";
      ASSERT_EQ(one->call_json("ingest", args).kind, Kind::Reply);
    }
    ASSERT_EQ(batch->call_json("ingest_batch", batch_args(docs)).kind, Kind::Reply);
    EXPECT_EQ(first_read_difference(*one, *batch, reads(), kTolerance), "") << "seed " << seed;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace selvarin::engine::sequences
