// Running out of memory while a model slot is read never breaks the slot.
//
// `stats` with both models loaded reads the decider and embedder slots and builds its reply from
// them. This executable fails each allocation of such a call in turn (the call reaches no model
// run, so every allocation is the engine's own): each call must end in its ordinary reply or in
// running out of memory, and the next call must give the ordinary reply, not a broken slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "support/failing_allocator.h"
#include "support/test_support.h"

namespace selvarin::engine {
namespace {

std::string fixture(const std::string& name) { return test_support::fixture_dir() + "/" + name; }

TEST(SlotAllocation, EveryFailedAllocationOfStatsLeavesTheSlotsReadable) {
  const std::string lib = test_support::ort_library();
  ASSERT_FALSE(lib.empty());
  Result<Engine> built = Engine::create(R"({"auto_density": false, "keth_dir": ")" + fixture("keth") +
                                        R"(", "embedder_dir": ")" + fixture("embedder") +
                                        R"(", "keth": {"ort_dylib": ")" + lib + R"(", "intra_threads": 1}})");
  ASSERT_TRUE(built.ok()) << built.error().display();
  Engine& engine = *built;
  const CallOutcome reference = engine.call_json("stats", "");
  ASSERT_EQ(reference.kind, CallOutcome::Kind::Reply);
  failing_allocator::arm(0);
  ASSERT_EQ(engine.call_json("stats", "").text, reference.text);
  const std::uint64_t total = failing_allocator::seen();
  failing_allocator::disarm();
  ASSERT_GT(total, 0u);
  for (std::uint64_t n = 1; n <= total; ++n) {
    failing_allocator::arm(n);
    const CallOutcome failed = engine.call_json("stats", "");
    failing_allocator::disarm();
    if (failed.kind != CallOutcome::Kind::Reply) {
      EXPECT_EQ(failed.kind, CallOutcome::Kind::OutOfMemory) << "allocation " << n << ": " << failed.text;
    }
    const CallOutcome after = engine.call_json("stats", "");
    ASSERT_EQ(after.kind, CallOutcome::Kind::Reply) << "allocation " << n << ": " << after.text;
    EXPECT_EQ(after.text, reference.text) << "allocation " << n;
  }
}

}  // namespace
}  // namespace selvarin::engine
