// The decision cache: a generation-stamped LRU with lazily dropped stale queue pairs.
#include "system1/decide/decision_cache.h"

#include <algorithm>

namespace selvarin::decide {

bool DecisionCache::is_current(const std::pair<std::uint64_t, std::string>& pair) const {
  auto it = entries_.find(pair.second);
  return it != entries_.end() && it->second.generation == pair.first;
}

std::optional<json::Value> DecisionCache::lookup(std::string_view key) {
  ++tick_;
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  it->second.generation = tick_;
  queue_.emplace_back(tick_, it->first);
  return it->second.answer;
}

void DecisionCache::insert(std::string key, json::Value answer) {
  const std::uint64_t g = ++tick_;
  auto [it, fresh] = entries_.try_emplace(key);
  it->second.answer = std::move(answer);
  it->second.generation = g;
  queue_.emplace_back(g, std::move(key));

  while (entries_.size() > capacity_ && !queue_.empty()) {
    auto front = std::move(queue_.front());
    queue_.pop_front();
    auto found = entries_.find(front.second);
    if (found != entries_.end() && found->second.generation == front.first) entries_.erase(found);
  }

  if (queue_.size() > 4 * std::max<std::size_t>(capacity_, 1)) {
    std::deque<std::pair<std::uint64_t, std::string>> kept;
    for (auto& pair : queue_) {
      if (is_current(pair)) kept.push_back(std::move(pair));
    }
    queue_.swap(kept);
  }
}

std::deque<std::string> DecisionCache::current_order() const {
  std::deque<std::string> keys;
  for (const auto& pair : queue_) {
    if (is_current(pair)) keys.push_back(pair.second);
  }
  return keys;
}

}  // namespace selvarin::decide
