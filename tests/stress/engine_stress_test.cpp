// Sixteen threads call every method of one engine at once, model loads and malformed calls
// included. Under ThreadSanitizer this is the check that the engine's locks cover its state; in
// every build it checks that mixed concurrent calls never panic, always answer well-formed JSON,
// and leave a memory that snapshots and restores to itself.
//
// SELVARIN_STRESS_ROUNDS (default 3) sets how many times each thread walks the whole call list.
// SELVARIN_TEST_POOL_THREADS caps the thread pool (support/pool_cap.h).
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/pool_cap.h"
#include "support/test_support.h"

namespace {

using selvarin::engine::CallOutcome;
using selvarin::engine::Engine;

constexpr int kThreads = 16;

using selvarin::test_support::fixture_dir;

std::string json_text(std::string_view s) {
  std::string out;
  selvarin::json::write_string(s, out);
  return out;
}

int rounds() {
  const char* env = std::getenv("SELVARIN_STRESS_ROUNDS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 3;
}

struct Call {
  std::string method;
  std::string args;
};

constexpr const char* kAtf =
    "# Charge card [ID: charge_card]\n**Action:** Charge card\n**Input:** order id, amount\n"
    "**Data:** payments\n**Links:** send_receipt\n**Logic:** retries the gateway call\n"
    "# Send receipt [ID: send_receipt]\n**Action:** Send receipt\n**Input:** order id, email\n"
    "**Data:** orders\n";
constexpr const char* kTags =
    "(Block Payments) The payment block.\n\n(Function refund) uses (Data ledger) to pay back.";
constexpr const char* kProse =
    "Alpha beta gamma. Delta epsilon. Zeta eta. Theta iota.\n\nKappa lambda mu, the ledger again.";
constexpr const char* kQuestions =
    R"({"pick":{"type":"choice","instructions":"which option is best","criteria":{"red":"a red one","green":null}},)"
    R"("rate":{"type":"score","instructions":"how good is it","criteria":["bad","good"]},)"
    R"("ok":{"type":"noul","instructions":"is the task done"}})";

// Every method at least once, with valid and invalid arguments, in an order each thread rotates.
std::vector<Call> call_list(const std::string& fixtures, const std::string& ort) {
  // The keth loads run their model on the calling thread, the embedder loads on the runtime's pool.
  const std::string options = R"(,"options":{"ort_dylib":)" + json_text(ort) + "}";
  const std::string inline_options = R"(,"options":{"intra_threads":1,"ort_dylib":)" + json_text(ort) + "}";
  const std::string keth = json_text(fixtures + "/keth");
  const std::string keth_nopool = json_text(fixtures + "/keth_nopool");
  const std::string embedder = json_text(fixtures + "/embedder");
  const std::string state = R"("state":{"user":"is the red one good","items":[1,2.5,null,true]})";
  return {
      {"ingest", R"({"text":)" + json_text(kAtf) + R"(,"format":"atf","source":"payments"})"},
      {"query", R"({"q":"charge the card","k":3})"},
      {"load_keth", R"({"dir":)" + keth + inline_options + "}"},
      {"ingest", R"({"text":)" + json_text(kTags) + R"(,"format":"entity_tags"})"},
      {"predict", "{" + state + R"(,"questions":)" + kQuestions + "}"},
      {"context", R"({"q":"ledger","k":2,"max_chars":300})"},
      {"load_embedder", R"({"dir":)" + embedder + options + "}"},
      {"embed_text", R"({"texts":["the red one","",  "ledger entries"]})"},
      {"ingest_batch", R"({"docs":[{"text":)" + json_text(kProse) +
                           R"(,"format":"text","source":"notes"},)"
                           R"({"text":)" +
                           json_text(kTags) + R"(,"format":"auto"}]})"},
      {"traverse", R"({"start":"charge_card","hops":2,"limit":10})"},
      {"fastmemory_search", R"({"q":"payments"})"},
      {"density", ""},
      {"ensure_density", ""},
      {"stats", ""},
      {"snapshot", ""},
      {"load_keth", R"({"dir":)" + keth_nopool + inline_options + "}"},
      {"forget", ""},
      {"decide_defaults", ""},
      {"decide", "{" + state + R"(,"questions":)" + kQuestions + "}"},
      {"decide_batch", R"({"states":["a"],"questions":)" + std::string(kQuestions) + "}"},
      {"decide_with_memory", "{" + state + R"(,"questions":)" + kQuestions + "}"},
      {"learn", R"({"states":["a"],"labels":[{"ok":true}],"questions":)" + std::string(kQuestions) + "}"},
      {"embed", R"({"states":["a"],"questions":)" + std::string(kQuestions) + "}"},
      {"restore", R"({"snapshot":{"version":1,"atfs":[],"links":[],"texts":{},"concepts":[]}})"},
      {"restore", R"({"snapshot":{"version":1,"atfs":"x"}})"},
      {"load_embedder", R"({"dir":)" + json_text(fixtures + "/missing") + options + "}"},
      {"query", R"({"q":1})"},
      {"ingest", R"({"text":"unterminated)"},
      {"no_such_method", "{}"},
      {"clear", ""},
  };
}

TEST(EngineStress, SixteenThreadsOfEveryMethod) {
  std::optional<tbb::global_control> pool_cap;
  selvarin::test_support::cap_pool_as_asked(pool_cap);
  const std::string fixtures = fixture_dir();
  const std::string ort = selvarin::test_support::ort_library();
  ASSERT_FALSE(ort.empty()) << "no ONNX Runtime library in " << fixtures << "/ort_library.txt";
  const std::vector<Call> calls = call_list(fixtures, ort);

  auto created = Engine::create("");
  ASSERT_TRUE(created.ok());
  Engine engine = std::move(created).value();

  // A snapshot taken while the others run, restored by every thread as one more writer.
  std::atomic<int> panics{0}, bad_replies{0}, replies{0};
  std::vector<std::string> failures(kThreads);
  const int n_rounds = rounds();
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      std::optional<std::string> snapshot;
      for (int r = 0; r < n_rounds; ++r) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
          const Call& c = calls[(i + static_cast<std::size_t>(t) * 7) % calls.size()];
          // Clears and model loads come from one thread in four: the memory is rarely empty, and
          // loads (a runtime session each) do not crowd out the calls they race with.
          const bool heavy = c.method == "clear" || c.method.starts_with("load_");
          if (heavy && t % 4 != 0) continue;
          const CallOutcome out = engine.call_json(c.method, c.args);
          if (out.kind == CallOutcome::Kind::Panic) {
            panics.fetch_add(1);
            failures[t] = c.method + " panicked: " + out.text;
          } else if (out.kind == CallOutcome::Kind::Reply) {
            replies.fetch_add(1);
            if (!selvarin::json::parse(out.text).ok()) {
              bad_replies.fetch_add(1);
              failures[t] = c.method + " answered malformed JSON: " + out.text.substr(0, 200);
            }
            if (c.method == "snapshot") snapshot = out.text;
          }
        }
        if (snapshot) {
          const CallOutcome out = engine.call_json("restore", R"({"snapshot":)" + *snapshot + "}");
          if (out.kind == CallOutcome::Kind::Panic) panics.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(panics.load(), 0);
  EXPECT_EQ(bad_replies.load(), 0);
  EXPECT_GT(replies.load(), 0);

  // Whatever the interleaving left behind is a whole memory: its snapshot restores to itself.
  const CallOutcome snap = engine.call_json("snapshot", "");
  ASSERT_EQ(snap.kind, CallOutcome::Kind::Reply) << snap.text;
  auto other = Engine::create("");
  ASSERT_TRUE(other.ok());
  const CallOutcome restored = other->call_json("restore", R"({"snapshot":)" + snap.text + "}");
  ASSERT_EQ(restored.kind, CallOutcome::Kind::Reply) << restored.text;
  EXPECT_EQ(other->call_json("snapshot", "").text, snap.text);
}

}  // namespace
