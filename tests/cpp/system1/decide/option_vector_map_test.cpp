#include "system1/decide/option_vector_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/allocation_meter.h"

namespace selvarin::decide {
namespace {

// A list of `n` vectors of `dim` floats, each vector's block exactly its size.
std::shared_ptr<const OptionVectors> vectors(std::size_t n, std::size_t dim = 4) {
  auto v = std::make_shared<OptionVectors>();
  v->vectors.reserve(n);
  for (std::size_t i = 0; i < n; ++i) v->vectors.emplace_back(dim, 0.5f);
  return v;
}

void publish(OptionVectorMap& map, const std::string& key, std::size_t n) {
  OptionVectorMap::Batch batch;
  batch.add(key, vectors(n));
  map.publish(batch);
}

bool holds(const OptionVectorMap& map, const std::string& key) { return map.find(key) != nullptr; }

// The bytes a map counts for the one list of `n` vectors under a key like "aN".
std::size_t weight(std::size_t n) {
  OptionVectorMap map;
  publish(map, "a0", n);
  return map.bytes();
}

// The bytes counted for a list are those its making and storing allocate, give or take the
// allocator's own overhead: a byte budget bounds what the map really holds.
TEST(OptionVectorMap, CountsTheBytesItHolds) {
  struct Row {
    const char* name;
    std::size_t count, dim;
    std::string key;
  };
  const Row rows[] = {
      {"one small vector", 1, 4, "a"},
      {"many small vectors under a long key", 300, 8, std::string(200, 'k')},
      {"sentence-embedder vectors", 100, 384, "definition"},
      {"an empty list", 0, 0, "a"},
  };
  for (const Row& r : rows) {
    OptionVectorMap map;
    std::uint64_t metered = 0;
    {
      testing::AllocationMeter meter;
      OptionVectorMap::Batch batch;
      batch.add(r.key, vectors(r.count, r.dim));
      map.publish(batch);
      metered = meter.bytes();
    }
    EXPECT_GE(map.bytes(), metered) << r.name;
    EXPECT_LE(map.bytes(), 2 * metered) << r.name;
  }
}

// Each case publishes, finds and then checks which lists are held: the least recently used (stored
// or found) go first, past either bound. Budgets and byte counts are in list weights.
TEST(OptionVectorMap, DropsTheLeastRecentlyUsedPastEitherBound) {
  const std::size_t w1 = weight(1), w2 = weight(2), w3 = weight(3), w4 = weight(4);
  ASSERT_LT(w1, w2);
  ASSERT_LT(w2, w3);
  ASSERT_LT(w3, w4);
  struct Step {
    char op;  // 'p': publish `n` vectors under the key, 'f': find it
    std::string key;
    std::size_t n;
  };
  struct Case {
    const char* name;
    std::size_t capacity, budget;
    std::vector<Step> steps;
    std::vector<std::string> held, dropped;
    std::size_t bytes;
  };
  const std::size_t roomy = 10 * w4;
  const std::vector<Case> cases = {
      {"within both", 3, roomy, {{'p', "a1", 1}, {'p', "a2", 1}, {'p', "a3", 1}}, {"a1", "a2", "a3"}, {}, 3 * w1},
      {"past the count", 2, roomy, {{'p', "a1", 1}, {'p', "a2", 1}, {'p', "a3", 1}}, {"a2", "a3"}, {"a1"}, 2 * w1},
      {"a find protects", 2, roomy, {{'p', "a1", 1}, {'p', "a2", 1}, {'f', "a1", 0}, {'p', "a3", 1}},
       {"a1", "a3"}, {"a2"}, 2 * w1},
      {"past the bytes", 10, w1 + w2, {{'p', "a1", 1}, {'p', "a2", 1}, {'p', "a3", 2}}, {"a2", "a3"}, {"a1"}, w1 + w2},
      {"a list larger than the budget is not kept", 10, w4 - 1, {{'p', "a1", 1}, {'p', "a2", 4}}, {"a1"}, {"a2"}, w1},
      {"a list published again replaces the old", 10, roomy, {{'p', "a1", 1}, {'p', "a1", 3}}, {"a1"}, {}, w3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptionVectorMap map(c.capacity, c.budget);
    for (const Step& step : c.steps) {
      if (step.op == 'p') {
        publish(map, step.key, step.n);
      } else {
        ASSERT_TRUE(holds(map, step.key));
      }
    }
    EXPECT_EQ(map.bytes(), c.bytes);
    EXPECT_EQ(map.size(), c.held.size());
    for (const std::string& key : c.held) EXPECT_TRUE(holds(map, key)) << key;
    for (const std::string& key : c.dropped) EXPECT_FALSE(holds(map, key)) << key;
  }
}

// What the map counts must be what it holds: at least the bytes of its live blocks, and at most 16
// bytes more per block (the allocator's header and rounding). Both are measured by the meter, which
// follows every block made under it until it is freed, so a key or list counted wrongly shows
// however small or large the rest is.
struct Held {
  std::uint64_t counted, live, blocks;
};

void expect_counts_what_it_holds(const Held& h, const std::string& what) {
  EXPECT_GE(h.counted, h.live) << what << ": " << h.blocks << " blocks";
  EXPECT_LE(h.counted, h.live + 16 * h.blocks) << what << ": " << h.blocks << " blocks";
}

// Keys of every length: kept inside the string (when the library has a small-buffer form) or in a
// block of their own, up to a question text of 256 KiB.
TEST(OptionVectorMap, CountsItsKeysWhereverTheyLive) {
  const std::vector<std::string> keys = {"", "a", std::string(15, 'k'), std::string(16, 'k'), std::string(200, 'k'),
                                         std::string(256 << 10, 'q')};
  for (const std::string& key : keys) {
    for (const std::size_t n : {0, 3}) {
      Held h{};
      {
        testing::AllocationMeter meter;
        OptionVectorMap map;
        publish(map, key, n);
        h = {map.bytes(), meter.live_bytes(), meter.live_blocks()};
      }
      expect_counts_what_it_holds(h, "a key of " + std::to_string(key.size()) + " bytes, " + std::to_string(n) +
                                         " vectors");
    }
  }
}

// Inserts, replaces by larger and smaller lists, lists dropped past the count and past the bytes:
// after every step the count is what the map holds.
TEST(OptionVectorMap, CountsWhatItHoldsThroughReplacesAndDrops) {
  struct Step {
    std::string key;
    std::size_t n;
  };
  const std::string long_a(300 << 10, 'a'), long_b(300 << 10, 'b'), long_c(300 << 10, 'c');
  const std::vector<Step> steps = {
      {"a", 2},   {"b", 4},    {"a", 8},    {"a", 1},    {"c", 3},    {"b", 1},  {"d", 2},     {"e", 6},
      {"a", 40},  {"e", 1},    {"e", 6},    {long_a, 2}, {long_b, 1}, {"f", 2},  {long_c, 3},  {long_a, 1},
      {"g", 200}, {long_b, 8}, {long_b, 1}, {"a", 2},    {"a", 2},    {"h", 1},
  };
  std::vector<Held> seen;
  seen.reserve(steps.size());  // nothing of the test's own is allocated while the meter runs
  {
    testing::AllocationMeter meter;
    OptionVectorMap map(4, std::size_t{1} << 20);  // four lists, 1 MiB: a few long keys fill it
    for (const Step& step : steps) {
      {
        OptionVectorMap::Batch batch;
        batch.add(step.key, vectors(step.n, 384));
        map.publish(batch);
      }  // the batch releases the list it replaced, as its owner does
      seen.push_back({map.bytes(), meter.live_bytes(), meter.live_blocks()});
    }
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    expect_counts_what_it_holds(seen[i], "step " + std::to_string(i) + " (a key of " +
                                             std::to_string(steps[i].key.size()) + " bytes, " +
                                             std::to_string(steps[i].n) + " vectors)");
  }
}

TEST(OptionVectorMap, ALaterListOfOneBatchWins) {
  OptionVectorMap map;
  OptionVectorMap::Batch batch;
  batch.add("a", vectors(1));
  batch.add("a", vectors(2));
  map.publish(batch);
  ASSERT_TRUE(holds(map, "a"));
  EXPECT_EQ(map.find("a")->vectors.size(), 2u);
  EXPECT_EQ(map.size(), 1u);
}

}  // namespace
}  // namespace selvarin::decide
