#include "system1/decide/decision_cache.h"

#include <string>

#include <gtest/gtest.h>


namespace selvarin::decide {
namespace {

std::string answer(int i) { return "{\"n\":" + std::to_string(i) + "}"; }

std::string key(int i) { return "k" + std::to_string(i); }

TEST(DecisionCache, StoringAKeyTwiceKeepsTheSecondAnswer) {
  DecisionCache cache(4);
  cache.insert("a", answer(1));
  cache.insert("a", answer(2));
  EXPECT_EQ(cache.size(), 1u);
  auto got = cache.lookup("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, answer(2));
  EXPECT_EQ(cache.tick(), 3u);
  EXPECT_FALSE(cache.lookup("b"));
  EXPECT_EQ(cache.tick(), 4u);  // a miss advances the tick too
}

TEST(DecisionCache, LookupReturnsACopy) {
  DecisionCache cache(4);
  cache.insert("a", answer(1));
  auto got = cache.lookup("a");
  got->assign("changed");
  EXPECT_EQ(*cache.lookup("a"), answer(1));
}

// Full-capacity cases, at the capacity the Decider uses.
TEST(DecisionCache, EvictsTheLeastRecentlyUsedAtFullCapacity) {
  const int cap = static_cast<int>(DecisionCache::kDefaultCapacity);
  struct Case {
    const char* name;
    bool hit_first;
    bool store_existing;
  };
  for (const Case& c : {Case{"no hits", false, false}, Case{"hit protects the first", true, false},
                        Case{"existing key", false, true}}) {
    SCOPED_TRACE(c.name);
    DecisionCache cache;
    for (int i = 0; i < cap; ++i) cache.insert(key(i), answer(i));
    if (c.hit_first) {
      ASSERT_TRUE(cache.lookup(key(0)));
    }
    cache.insert(c.store_existing ? key(5) : key(cap), answer(-1));
    EXPECT_EQ(cache.size(), static_cast<std::size_t>(cap));
    if (c.store_existing) {
      EXPECT_TRUE(cache.contains(key(0)));
      EXPECT_TRUE(cache.contains(key(1)));
    } else if (c.hit_first) {
      EXPECT_TRUE(cache.contains(key(0)));
      EXPECT_FALSE(cache.contains(key(1)));
      EXPECT_TRUE(cache.contains(key(2)));
    } else {
      EXPECT_FALSE(cache.contains(key(0)));
      EXPECT_TRUE(cache.contains(key(1)));
    }
  }
}

TEST(DecisionCache, CompactsOnlyBeyondFourPairsPerSlot) {
  // Capacity 2: compaction once the queue holds more than 8 pairs.
  DecisionCache cache(2);
  cache.insert("a", answer(1));
  cache.insert("b", answer(2));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(cache.lookup("a"));  // 7 pairs, 2 current
  cache.insert("b", answer(3));                                // 8 pairs: stale pairs stay
  EXPECT_EQ(cache.queue_size(), 8u);
  cache.insert("a", answer(4));  // 9 pairs: rebuilt from the current ones, in last-use order
  EXPECT_EQ(cache.queue_size(), 2u);
  EXPECT_EQ(cache.current_order(), (std::deque<std::string>{"b", "a"}));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(DecisionCache, HitsAloneCannotGrowTheQueueWithoutBound) {
  DecisionCache cache(2);
  cache.insert("a", answer(1));
  cache.insert("b", answer(2));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(cache.lookup("a"));  // 8 pairs: stale pairs stay
  EXPECT_EQ(cache.queue_size(), 8u);
  ASSERT_TRUE(cache.lookup("b"));  // 9 pairs: compacted, use order kept
  EXPECT_EQ(cache.queue_size(), 2u);
  EXPECT_EQ(cache.current_order(), (std::deque<std::string>{"a", "b"}));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(cache.lookup(i % 2 ? "a" : "b"));
  EXPECT_LE(cache.queue_size(), 9u);
  EXPECT_EQ(*cache.lookup("a"), answer(1));
}

TEST(DecisionCache, StalePairsAreSkippedByEviction) {
  DecisionCache cache(2);
  cache.insert("a", answer(1));
  cache.insert("b", answer(2));
  ASSERT_TRUE(cache.lookup("a"));  // a's first pair is stale now
  cache.insert("c", answer(3));    // pops a's stale pair, then evicts b
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_TRUE(cache.contains("c"));
  EXPECT_EQ(cache.current_order(), (std::deque<std::string>{"a", "c"}));
}

TEST(DecisionCache, CapacityZeroKeepsNothing) {
  DecisionCache cache(0);
  cache.insert("a", answer(1));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.lookup("a"));
}

}  // namespace
}  // namespace selvarin::decide
