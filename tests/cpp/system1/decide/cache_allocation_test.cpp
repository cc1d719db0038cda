// Running out of memory in the decision cache changes nothing.
//
// This executable replaces the global allocation functions with ones that fail exactly the n-th
// allocation once armed (support/failing_allocator.h). Each operation of a table is run once to
// count its allocations, then once per allocation with that one failing, on a copy of the same
// cache: it must either throw std::bad_alloc and leave the cache exactly as it was (entries,
// answers, use order, tick, bytes), or, when the failed allocation was not its own, complete.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "core/string_hash.h"
#include "support/failing_allocator.h"
#include "system1/decide/decision_cache.h"

namespace selvarin::decide {
namespace {

std::size_t hash_of(std::string_view key) { return static_cast<std::size_t>(string_hash(key)); }

// Everything a later call can observe of a cache.
std::string observed(const DecisionCache& cache) {
  std::string out = "size " + std::to_string(cache.size()) + " tick " + std::to_string(cache.tick()) + " bytes " +
                    std::to_string(cache.bytes()) + " pairs " + std::to_string(cache.queue_size()) + "\n";
  DecisionCache probe = cache;
  for (const std::string& key : cache.current_order()) {
    const DecisionCache::Answer answer = probe.lookup(key, hash_of(key));
    out += key + " = " + (answer ? *answer : "?") + "\n";
  }
  return out;
}

// A cache of capacity 4 holding four entries whose queue is one pair short of compaction.
DecisionCache full_cache() {
  DecisionCache cache(4);
  for (int i = 0; i < 4; ++i) {
    const std::string key = "key " + std::to_string(i) + std::string(40, 'k');
    cache.insert(key, hash_of(key), "{\"answer\":" + std::to_string(i) + "}" + std::string(40, ' '));
  }
  const std::string hit = "key 1" + std::string(40, 'k');
  while (cache.queue_size() < 16) (void)cache.lookup(hit, hash_of(hit));
  return cache;
}

std::string long_key(int i) { return "key " + std::to_string(i) + std::string(40, 'k'); }

TEST(DecisionCacheAllocation, AFailedLookupOrInsertLeavesTheCacheAsItWas) {
  struct Op {
    const char* name;
    std::function<void(DecisionCache&)> run;
  };
  const std::vector<Op> ops = {
      {"hit, compacting the queue", [](DecisionCache& c) { (void)c.lookup(long_key(2), hash_of(long_key(2))); }},
      {"miss", [](DecisionCache& c) { (void)c.lookup("absent", hash_of("absent")); }},
      {"insert of a new key, evicting", [](DecisionCache& c) { c.insert(long_key(9), hash_of(long_key(9)), std::string(60, 'n')); }},
      {"insert of a held key", [](DecisionCache& c) { c.insert(long_key(3), hash_of(long_key(3)), std::string(60, 'r')); }},
      {"insert of a batch", [](DecisionCache& c) {
         DecisionCache::Batch batch;
         for (int i : {7, 0, 8, 7, 9, 10}) batch.add(long_key(i), hash_of(long_key(i)), std::string(50 + i, 'b'));
         c.insert(batch);
       }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    const DecisionCache base = full_cache();
    const std::string before = observed(base);
    DecisionCache counted = base;
    failing_allocator::arm(0);
    op.run(counted);
    const std::uint64_t total = failing_allocator::seen();
    failing_allocator::disarm();
    const std::string after = observed(counted);
    for (std::uint64_t n = 1; n <= total; ++n) {
      DecisionCache cache = base;
      bool failed = false;
      failing_allocator::arm(n);
      try {
        op.run(cache);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      failing_allocator::disarm();
      EXPECT_EQ(observed(cache), failed ? before : after) << "allocation " << n << " of " << total;
    }
  }
}

}  // namespace
}  // namespace selvarin::decide
