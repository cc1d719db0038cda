#include "system1/decide/decision_cache.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/string_hash.h"

namespace selvarin::decide {
namespace {

// The cache takes its user's hash of every key; these tests hash the whole key.
std::size_t hash_of(std::string_view key) { return static_cast<std::size_t>(string_hash(key)); }
DecisionCache::Answer lookup(DecisionCache& cache, std::string_view key) { return cache.lookup(key, hash_of(key)); }
void insert(DecisionCache& cache, std::string_view key, std::string answer) {
  cache.insert(key, hash_of(key), std::move(answer));
}
// Whether `key` holds an entry: every entry has exactly one current queue pair.
bool contains(const DecisionCache& cache, const std::string& key) {
  const std::deque<std::string> order = cache.current_order();
  return std::find(order.begin(), order.end(), key) != order.end();
}

std::string answer(int i) { return "{\"n\":" + std::to_string(i) + "}"; }

std::string key(int i) { return "k" + std::to_string(i); }

TEST(DecisionCache, StoringAKeyTwiceKeepsTheSecondAnswer) {
  DecisionCache cache(4);
  insert(cache, "a", answer(1));
  insert(cache, "a", answer(2));
  EXPECT_EQ(cache.size(), 1u);
  auto got = lookup(cache, "a");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, answer(2));
  EXPECT_EQ(cache.tick(), 3u);
  EXPECT_FALSE(lookup(cache, "b"));
  EXPECT_EQ(cache.tick(), 4u);  // a miss advances the tick too
}

TEST(DecisionCache, AnAnswerHandedOutStaysAsItWasWhenItsKeyIsStoredAgain) {
  DecisionCache cache(4);
  insert(cache, "a", answer(1));
  const DecisionCache::Answer got = lookup(cache, "a");
  insert(cache, "a", answer(2));
  EXPECT_EQ(*got, answer(1));
  EXPECT_EQ(*lookup(cache, "a"), answer(2));
}

// A key looked up as its pieces finds what was stored under the whole, and only that.
TEST(DecisionCache, LooksUpAKeyByItsPieces) {
  DecisionCache cache(4);
  insert(cache, "state\x01question\x01options", answer(1));
  struct Case {
    std::vector<std::string_view> pieces;
    bool found;
  };
  for (const Case& c : {Case{{"state", "\x01", "question", "\x01", "options"}, true},
                        Case{{"state\x01question\x01", "options"}, true},
                        Case{{"state", "\x01", "question", "\x01", "option"}, false},
                        Case{{"state", "\x01", "question", "\x01", "options", "s"}, false},
                        Case{{"stat", "\x01", "question", "\x01", "options"}, false}}) {
    std::string whole;
    for (std::string_view piece : c.pieces) whole += piece;
    // The hash of the whole key, as every user of one cache must give it.
    const DecisionCache::Answer got = cache.lookup(c.pieces, hash_of(whole));
    EXPECT_EQ(got != nullptr, c.found) << whole;
  }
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
    for (int i = 0; i < cap; ++i) insert(cache, key(i), answer(i));
    if (c.hit_first) {
      ASSERT_TRUE(lookup(cache, key(0)));
    }
    insert(cache, c.store_existing ? key(5) : key(cap), answer(-1));
    EXPECT_EQ(cache.size(), static_cast<std::size_t>(cap));
    if (c.store_existing) {
      EXPECT_TRUE(contains(cache, key(0)));
      EXPECT_TRUE(contains(cache, key(1)));
    } else if (c.hit_first) {
      EXPECT_TRUE(contains(cache, key(0)));
      EXPECT_FALSE(contains(cache, key(1)));
      EXPECT_TRUE(contains(cache, key(2)));
    } else {
      EXPECT_FALSE(contains(cache, key(0)));
      EXPECT_TRUE(contains(cache, key(1)));
    }
  }
}

TEST(DecisionCache, CompactsOnlyBeyondFourPairsPerSlot) {
  // Capacity 2: compaction once the queue holds more than 8 pairs.
  DecisionCache cache(2);
  insert(cache, "a", answer(1));
  insert(cache, "b", answer(2));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(lookup(cache, "a"));  // 7 pairs, 2 current
  insert(cache, "b", answer(3));                                // 8 pairs: stale pairs stay
  EXPECT_EQ(cache.queue_size(), 8u);
  insert(cache, "a", answer(4));  // 9 pairs: rebuilt from the current ones, in last-use order
  EXPECT_EQ(cache.queue_size(), 2u);
  EXPECT_EQ(cache.current_order(), (std::deque<std::string>{"b", "a"}));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(DecisionCache, HitsAloneCannotGrowTheQueueWithoutBound) {
  DecisionCache cache(2);
  insert(cache, "a", answer(1));
  insert(cache, "b", answer(2));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(lookup(cache, "a"));  // 8 pairs: stale pairs stay
  EXPECT_EQ(cache.queue_size(), 8u);
  ASSERT_TRUE(lookup(cache, "b"));  // 9 pairs: compacted, use order kept
  EXPECT_EQ(cache.queue_size(), 2u);
  EXPECT_EQ(cache.current_order(), (std::deque<std::string>{"a", "b"}));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(lookup(cache, i % 2 ? "a" : "b"));
  EXPECT_LE(cache.queue_size(), 9u);
  EXPECT_EQ(*lookup(cache, "a"), answer(1));
}

TEST(DecisionCache, StalePairsAreSkippedByEviction) {
  DecisionCache cache(2);
  insert(cache, "a", answer(1));
  insert(cache, "b", answer(2));
  ASSERT_TRUE(lookup(cache, "a"));  // a's first pair is stale now
  insert(cache, "c", answer(3));    // pops a's stale pair, then evicts b
  EXPECT_TRUE(contains(cache, "a"));
  EXPECT_FALSE(contains(cache, "b"));
  EXPECT_TRUE(contains(cache, "c"));
  EXPECT_EQ(cache.current_order(), (std::deque<std::string>{"a", "c"}));
}

// The byte budget beside the count cap: keys and answers of known sizes (an entry of key "kN" and
// an answer of `size` bytes weighs 2 + size), a budget of 40 bytes and room for 100 entries.
TEST(DecisionCache, EvictsTheLeastRecentlyUsedBeyondTheByteBudget) {
  struct Step {
    char op;  // 'i': insert key with an answer of `size` bytes, 'h': lookup that must hit
    int key;
    std::size_t size;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::deque<std::string> kept;  // oldest use first
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {"within the budget nothing goes", {{'i', 1, 10}, {'i', 2, 10}, {'i', 3, 10}}, {"k1", "k2", "k3"}, 36},
      {"past it the oldest goes", {{'i', 1, 10}, {'i', 2, 10}, {'i', 3, 10}, {'i', 4, 10}}, {"k2", "k3", "k4"}, 36},
      {"as many as it takes", {{'i', 1, 10}, {'i', 2, 10}, {'i', 3, 10}, {'i', 4, 28}}, {"k4"}, 30},
      {"a hit protects", {{'i', 1, 10}, {'i', 2, 10}, {'i', 3, 10}, {'h', 1, 0}, {'i', 4, 10}}, {"k3", "k1", "k4"}, 36},
      {"a larger answer for a held key", {{'i', 1, 10}, {'i', 2, 10}, {'i', 3, 10}, {'i', 3, 20}}, {"k2", "k3"}, 34},
      {"exactly the budget is kept", {{'i', 1, 10}, {'i', 2, 38}}, {"k2"}, 40},
      {"an answer over the budget is not kept and evicts nothing", {{'i', 1, 10}, {'i', 2, 39}}, {"k1"}, 12},
      {"nor does it replace the answer held", {{'i', 1, 10}, {'i', 1, 39}}, {"k1"}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionCache cache(100, 40);
    for (const Step& step : c.steps) {
      if (step.op == 'i') {
        insert(cache, key(step.key), std::string(step.size, 'a'));
      } else {
        ASSERT_TRUE(lookup(cache, key(step.key)));
      }
    }
    EXPECT_EQ(cache.current_order(), c.kept);
    EXPECT_EQ(cache.bytes(), c.bytes);
    EXPECT_EQ(cache.size(), c.kept.size());
  }
}

// Below the byte budget the count cap alone decides, as it did before there was a budget.
TEST(DecisionCache, TheDefaultBudgetHoldsAFullCacheOfOrdinaryAnswers) {
  DecisionCache cache;
  const std::string ordinary(600, 'a');  // a state of a few sentences and its answer
  for (int i = 0; i <= static_cast<int>(DecisionCache::kDefaultCapacity); ++i) insert(cache, key(i), ordinary);
  EXPECT_EQ(cache.size(), DecisionCache::kDefaultCapacity);
  EXPECT_FALSE(contains(cache, key(0)));
  EXPECT_TRUE(contains(cache, key(1)));
}

TEST(DecisionCache, CapacityZeroKeepsNothing) {
  DecisionCache cache(0);
  insert(cache, "a", answer(1));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(lookup(cache, "a"));
}

}  // namespace
}  // namespace selvarin::decide
