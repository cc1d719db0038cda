#include "system1/decide/option_vector_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace selvarin::decide {
namespace {

// A list of `n` vectors of 4 floats: 16 bytes each.
std::shared_ptr<const OptionVectors> vectors(std::size_t n) {
  auto v = std::make_shared<OptionVectors>();
  v->vectors.assign(n, std::vector<float>(4, 0.5f));
  return v;
}

void publish(OptionVectorMap& map, const std::string& key, std::size_t n) {
  OptionVectorMap::Batch batch;
  batch.add(key, vectors(n));
  map.publish(batch);
}

bool holds(const OptionVectorMap& map, const std::string& key) { return map.find(key) != nullptr; }

// Lists keyed "aN" weigh 2 bytes of key and 16 per vector. Each case publishes, finds and then
// checks which lists are held: the least recently used (stored or found) go first, past either
// bound.
TEST(OptionVectorMap, DropsTheLeastRecentlyUsedPastEitherBound) {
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
  const std::vector<Case> cases = {
      {"within both", 3, 1000, {{'p', "a1", 1}, {'p', "a2", 1}, {'p', "a3", 1}}, {"a1", "a2", "a3"}, {}, 54},
      {"past the count", 2, 1000, {{'p', "a1", 1}, {'p', "a2", 1}, {'p', "a3", 1}}, {"a2", "a3"}, {"a1"}, 36},
      {"a find protects", 2, 1000, {{'p', "a1", 1}, {'p', "a2", 1}, {'f', "a1", 0}, {'p', "a3", 1}},
       {"a1", "a3"}, {"a2"}, 36},
      {"past the bytes", 10, 60, {{'p', "a1", 1}, {'p', "a2", 1}, {'p', "a3", 2}}, {"a2", "a3"}, {"a1"}, 52},
      {"a list larger than the budget is not kept", 10, 60, {{'p', "a1", 1}, {'p', "a2", 4}}, {"a1"}, {"a2"}, 18},
      {"a list published again replaces the old", 10, 1000, {{'p', "a1", 1}, {'p', "a1", 3}}, {"a1"}, {}, 50},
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
