// The decision cache: a generation-stamped LRU with lazily dropped stale queue pairs.
#include "system1/decide/decision_cache.h"

#include <algorithm>

namespace selvarin::decide {
namespace {

// The queue is rebuilt from its current pairs once it holds more than this many pairs per entry
// the cache can hold.
constexpr std::size_t kPairsPerSlot = 4;

}  // namespace

bool DecisionCache::is_current(const Pair& pair) const {
  auto it = entries_.find(Hashed{pair.hash, *pair.key});
  return it != entries_.end() && it->second.generation == pair.generation;
}

std::optional<std::string> DecisionCache::lookup(std::string_view key, std::size_t hash) {
  ++tick_;
  auto it = entries_.find(Hashed{hash, key});
  if (it == entries_.end()) return std::nullopt;
  it->second.generation = tick_;
  queue_.push_back(Pair{tick_, hash, it->second.key});
  std::optional<std::string> answer(it->second.answer);
  compact_if_long();
  return answer;
}

void DecisionCache::insert(std::string_view key, std::size_t hash, std::string answer) {
  const std::uint64_t g = ++tick_;
  auto it = entries_.find(Hashed{hash, key});
  if (it == entries_.end()) {
    Key owned = std::make_shared<const std::string>(key);
    it = entries_.emplace(Hashed{hash, *owned}, Entry{{}, 0, owned}).first;
  }
  it->second.answer = std::move(answer);
  it->second.generation = g;
  queue_.push_back(Pair{g, hash, it->second.key});

  while (entries_.size() > capacity_ && !queue_.empty()) {
    const Pair front = std::move(queue_.front());
    queue_.pop_front();
    auto found = entries_.find(Hashed{front.hash, *front.key});
    if (found != entries_.end() && found->second.generation == front.generation) entries_.erase(found);
  }
  compact_if_long();
}

void DecisionCache::compact_if_long() {
  if (queue_.size() <= kPairsPerSlot * std::max<std::size_t>(capacity_, 1)) return;
  std::deque<Pair> kept;
  for (Pair& pair : queue_) {
    if (is_current(pair)) kept.push_back(std::move(pair));
  }
  queue_.swap(kept);
}

std::deque<std::string> DecisionCache::current_order() const {
  std::deque<std::string> keys;
  for (const Pair& pair : queue_) {
    if (is_current(pair)) keys.push_back(*pair.key);
  }
  return keys;
}

}  // namespace selvarin::decide
