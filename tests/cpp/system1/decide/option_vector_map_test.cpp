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
