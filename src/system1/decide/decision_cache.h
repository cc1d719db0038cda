// DecisionCache: finished decision answers by key, least recently used forgotten first.
//
// Every lookup and every store advances a tick; a store or a hit stamps its entry with the new
// generation and pushes (generation, key) at the back of the use queue. A queue pair is current
// when its entry still carries that generation; older pairs of an entry are stale and are dropped
// lazily, so a hit never searches the queue. Eviction pops from the front until the entries fit the
// capacity; when the queue then holds more than four pairs per capacity slot it is rebuilt from its
// current pairs, keeping their order.
//
// Thread safety: none of its own; the Decider holds its cache mutex around each lookup or insert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "json/value.h"

namespace selvarin::decide {

class DecisionCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 16384;

  explicit DecisionCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // A copy of the answer stored under `key`, or nothing. Advances the tick, hit or miss; a hit
  // becomes the most recently used entry.
  std::optional<json::Value> lookup(std::string_view key);
  // Stores `answer` under `key` (replacing an earlier answer), then evicts and compacts.
  void insert(std::string key, json::Value answer);

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t queue_size() const noexcept { return queue_.size(); }
  std::uint64_t tick() const noexcept { return tick_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool contains(std::string_view key) const { return entries_.find(std::string(key)) != entries_.end(); }
  // The keys of the current queue pairs, oldest use first (for tests of the use order).
  std::deque<std::string> current_order() const;

 private:
  struct Entry {
    json::Value answer;
    std::uint64_t generation = 0;
  };
  bool is_current(const std::pair<std::uint64_t, std::string>& pair) const;

  std::deque<std::pair<std::uint64_t, std::string>> queue_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t tick_ = 0;
  std::size_t capacity_;
};

}  // namespace selvarin::decide
