// Every decision call is all-or-nothing, even when the allocator fails, and running out of memory
// never breaks a lock of the decider.
//
// This executable replaces the global allocation functions with ones that fail exactly the n-th
// allocation once armed (support/failing_allocator.h); ONNX Runtime's own allocations are spared
// (its allocator does not survive a failed allocation of its own). For each decision call of the
// table the call is run once to count its allocations, then once per allocation with that one
// failing, on one engine brought back to the case's starting point before each run. A run that
// fails must report running out of memory and leave the decisions as they were: the counters and
// experience cases of `stats`, and the answers of probe decisions with the cache off (which see
// the memories, trust, override trust and selections); the next call of the same kind must then
// succeed with the reply of an unhindered run, so no failure left a lock broken or stored a cache
// entry (a stored answer would come back "cached"). The calls hand their replies to a sink that
// copies them, as the binding makes its str, so that allocation, the call's last before it changes
// the decider, is failed too. The pool runs one thread, so the n-th allocation is the same one in
// every run. SELVARIN_SWEEP_EVERY=k fails only every k-th allocation (the first among them): the
// sanitized build, where every run costs many times more, sweeps that sample.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/copying_sink.h"
#include "support/failing_allocator.h"
#include "support/test_support.h"

namespace selvarin::engine {
namespace {

using Kind = CallOutcome::Kind;

struct Call {
  std::string method;
  std::string args;
};

std::string fixture(const std::string& name) { return test_support::fixture_dir() + "/" + name; }

using test_support::load_args;

const char* const kQuestions =
    R"({"color":{"type":"choice","instructions":"which color","criteria":["red","green","blue","black","white"]},)"
    R"("level":{"type":"score","instructions":"how far","criteria":["low","mid","high"]},)"
    R"("ok":{"type":"noul","instructions":"is it done"}})";

std::string decide_args(const std::string& state, const std::string& options) {
  return R"({"state":)" + state + R"(,"questions":)" + kQuestions + R"(,"options":)" + options + "}";
}

const char* const kLabelled =
    R"("states":["the red task","green and done","a blue step","red again","the black one","white and done"],)"
    R"("labels":[{"color":"red","level":0,"ok":false},{"color":"green","level":2,"ok":true},)"
    R"({"color":"blue","level":1,"ok":false},{"color":"red","level":0,"ok":"FALSE"},)"
    R"({"color":"black","level":1,"ok":false},{"color":"white","level":2,"ok":true}])";

std::string learn_args(int calibrate) {
  return std::string("{") + kLabelled + R"(,"questions":)" + kQuestions +
         (calibrate > 0 ? R"(,"calibrate":)" + std::to_string(calibrate) : std::string()) + "}";
}

// What the decisions show: probe decisions with the cache off, then, read apart, `stats`.
std::string probes(Engine& engine) {
  std::string out;
  for (const char* state : {R"("the red task")", R"({"task":"blue","step":2})"}) {
    for (const char* options :
         {R"({"cache":false})",
          R"({"cache":false,"experience_auto_trust":true,"experience_override_agree":2,"experience_override_min_trust":0.0})",
          R"({"cache":false,"experience_memory_first_margin":0.0})"}) {
      out += engine.call_json("decide", decide_args(state, options)).text + "\n";
    }
  }
  return out;
}
std::string stats(Engine& engine) { return engine.call_json("stats", "").text; }

// The parts of a `stats` reply: the decision counters, and the experience cases.
std::string part_of(const std::string& stats, const char* member) {
  const std::size_t at = stats.find(std::string("\"") + member + "\":");
  return at == std::string::npos ? "" : stats.substr(at, stats.find_first_of(",}", at) - at);
}

struct DecisionCase {
  const char* name;
  bool embedder;
  std::vector<Call> setup;  // run once, on the fresh engine
  std::vector<Call> reset;  // run before every run of the call: the case's starting point
  // The call, given the run's number: a call that must meet what no earlier run left (a state
  // never decided) is told apart by it.
  std::function<Call(std::uint64_t)> call;
  // For a learn call with calibration: what its learning alone stores, which a failed calibration
  // leaves stored, as the method specifies.
  std::optional<Call> learning_alone = std::nullopt;
};

// A number of fixed width, so that every run's call allocates alike.
std::string numbered(std::uint64_t n) {
  std::string digits = std::to_string(n);
  return std::string(8 - digits.size(), '0') + digits;
}

std::vector<DecisionCase> cases() {
  const Call learn{"learn", learn_args(0)};
  const Call forget{"forget", ""};
  const std::string hit = decide_args(R"("the cached task")", "{}");
  return {
      {"decide from the cache", false, {{"decide", hit}}, {}, [hit](std::uint64_t) { return Call{"decide", hit}; }},
      // A fresh model has an empty cache, so storing the answers must allocate; an engine that has
      // decided before has room, and a failure there would go unseen.
      {"decide into an empty cache", false, {}, {{"load_keth", load_args(fixture("keth"))}},
       [](std::uint64_t n) { return Call{"decide", decide_args("\"first task " + numbered(n) + "\"", "{}")}; }},
      {"decide with experience", false, {learn}, {},
       [](std::uint64_t n) {
         return Call{"decide", decide_args("\"new task " + numbered(n) + "\"",
                                           R"({"experience_auto_trust":true,"experience_override_agree":2})")};
       }},
      {"decide_batch of a tournament", true, {learn}, {},
       [](std::uint64_t n) {
         return Call{"decide_batch", R"({"states":["first )" + numbered(n) + R"(",{"task":"second","n":)" +
                                         std::to_string(n) + R"(},"first )" + numbered(n) + R"("],"questions":)" +
                                         kQuestions + R"(,"options":{"max_options_per_pass":2,"embed_shortlist":3,)"
                                         R"("oos_min_similarity":0.1}})"};
       }},
      {"decide_with_memory", false, {learn}, {},
       [](std::uint64_t n) {
         return Call{"decide_with_memory", decide_args("\"grounded task " + numbered(n) + "\"", "{}")};
       }},
      {"learn onto a memory", false, {}, {forget, learn}, [](std::uint64_t) { return Call{"learn", learn_args(0)}; }},
      {"learn with calibration", true, {}, {forget}, [](std::uint64_t) { return Call{"learn", learn_args(4)}; },
       Call{"learn", learn_args(0)}},
      {"forget", false, {}, {learn}, [](std::uint64_t) { return Call{"forget", ""}; }},
      {"embed", false, {}, {},
       [](std::uint64_t) { return Call{"embed", R"({"states":["a b",{"x":1}],"questions":)" + std::string(kQuestions) + "}"}; }},
      {"load_keth", false, {}, {}, [](std::uint64_t) { return Call{"load_keth", load_args(fixture("keth"))}; }},
  };
}

std::optional<Engine> fresh_engine(const DecisionCase& c) {
  Result<Engine> built = Engine::create(R"({"auto_density": false})");
  EXPECT_TRUE(built.ok());
  if (!built.ok()) return std::nullopt;
  std::optional<Engine> engine(std::move(built).value());
  std::vector<Call> setup = {{"load_keth", load_args(fixture("keth"))}};
  if (c.embedder) setup.push_back({"load_embedder", load_args(fixture("embedder"))});
  setup.insert(setup.end(), c.setup.begin(), c.setup.end());
  for (const Call& s : setup) {
    const CallOutcome o = engine->call_json(s.method, s.args);
    EXPECT_EQ(o.kind, Kind::Reply) << c.name << ": setup " << s.method << ": " << o.text;
  }
  return engine;
}

void reset(Engine& engine, const DecisionCase& c) {
  for (const Call& r : c.reset) {
    const CallOutcome o = engine.call_json(r.method, r.args);
    ASSERT_EQ(o.kind, Kind::Reply) << c.name << ": " << r.method << ": " << o.text;
  }
}

CallOutcome run_armed(Engine& engine, const Call& call, std::uint64_t fail_at) {
  std::optional<CallOutcome> outcome;
  outcome.emplace();
  test_support::CopyingSink sink;
  failing_allocator::arm(fail_at);
  *outcome = engine.call_json(call.method, call.args, &sink);
  failing_allocator::disarm();
  if (outcome->kind == Kind::Reply) {
    EXPECT_EQ(sink.takes, 1) << call.method;
    EXPECT_EQ(sink.text(), outcome->text) << call.method;
  }
  return std::move(*outcome);
}

// How many allocations apart the failed ones lie: 1 (every one) unless SELVARIN_SWEEP_EVERY says.
std::uint64_t sweep_every() {
  const char* text = std::getenv("SELVARIN_SWEEP_EVERY");
  const unsigned long long every = text != nullptr ? std::strtoull(text, nullptr, 10) : 1;
  return every > 0 ? every : 1;
}

void sweep(const DecisionCase& c, std::uint64_t& points) {
  SCOPED_TRACE(c.name);
  std::optional<Engine> engine = fresh_engine(c);
  ASSERT_TRUE(engine);
  // Runs 0 and 1 go unhindered: the first warms what is made once per process, the second counts.
  reset(*engine, c);
  ASSERT_EQ(engine->call_json(c.call(0).method, c.call(0).args).kind, Kind::Reply);
  reset(*engine, c);
  const CallOutcome counted = run_armed(*engine, c.call(1), 0);
  ASSERT_EQ(counted.kind, Kind::Reply) << counted.text;
  const std::uint64_t total = failing_allocator::seen();
  ASSERT_GT(total, 0u);
  std::string learned_cases, learned_probes;
  if (c.learning_alone) {
    reset(*engine, c);
    ASSERT_EQ(engine->call_json(c.learning_alone->method, c.learning_alone->args).kind, Kind::Reply);
    learned_cases = part_of(stats(*engine), "experience_cases");
    learned_probes = probes(*engine);
  }
  for (std::uint64_t n = 1; n <= total; n += sweep_every()) {
    reset(*engine, c);
    const Call call = c.call(n + 1);
    const std::string probed = probes(*engine);
    const std::string before = stats(*engine);
    const CallOutcome o = run_armed(*engine, call, n);
    // A run may allocate a little less than the counted one (buffers kept from earlier runs).
    points += failing_allocator::fired() ? 1 : 0;
    if (o.kind == Kind::Reply) continue;  // the failure never came, or the call absorbed it
    ASSERT_EQ(o.kind, Kind::OutOfMemory) << "allocation " << n << ": " << o.text;
    const std::string after = stats(*engine);
    if (c.learning_alone && after != before) {
      // The calibration failed once the learning was stored: counted nothing, and stored what
      // the learning alone stores.
      ASSERT_EQ(part_of(after, "system1"), part_of(before, "system1")) << "allocation " << n << " of " << total;
      ASSERT_EQ(part_of(after, "experience_cases"), learned_cases) << "allocation " << n << " of " << total;
      ASSERT_EQ(probes(*engine), learned_probes) << "allocation " << n << " of " << total;
    } else {
      ASSERT_EQ(after, before) << "allocation " << n << " of " << total;
      ASSERT_EQ(probes(*engine), probed) << "allocation " << n << " of " << total;
    }
    // The same call now succeeds, with nothing a failed run stored showing in its reply.
    const CallOutcome again = engine->call_json(call.method, call.args);
    ASSERT_EQ(again.kind, Kind::Reply) << "allocation " << n << ": " << again.text;
    if (call.method != "decide" || call.args != c.call(1).args) {
      ASSERT_EQ(again.text.find("\"cached\":true"), std::string::npos) << "allocation " << n;
    }
  }
  std::printf("[ sweep    ] %s: %llu allocations, each failed once\n", c.name, static_cast<unsigned long long>(total));
}

TEST(DecisionAtomicity, AllocationFailureAtEveryAllocationLeavesTheDecisionsUnchanged) {
  failing_allocator::spare_library("onnxruntime");
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  std::uint64_t points = 0;
  for (const DecisionCase& c : cases()) {
    sweep(c, points);
    if (HasFailure()) return;
  }
  std::printf("[ sweep    ] %llu injection points in all\n", static_cast<unsigned long long>(points));
}

}  // namespace
}  // namespace selvarin::engine
