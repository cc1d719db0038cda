// DecisionCache: finished decision answers by key, least recently used forgotten first.
//
// Every lookup and every store advances a tick; a store or a hit stamps its entry with the new
// generation and pushes (generation, key) at the back of the use queue. A queue pair is current
// when its entry still carries that generation; older pairs of an entry are stale and are dropped
// lazily, so a hit never searches the queue. Eviction pops from the front until the entries fit the
// capacity. Whenever the queue holds more than four pairs per capacity slot it is rebuilt from its
// current pairs, keeping their order: after an insert, and also after a hit, so a long run of hits
// without stores cannot grow the queue without bound.
//
// Answers are kept as their compact JSON text: a hit hands back a copy of the text, which the reply
// writer splices in without parsing or copying a tree. Keys are shared between an entry and its
// queue pairs, so a hit pushes a handle, not a copy of the (long) key.
//
// Thread safety: none of its own; the Decider holds its cache mutex around each lookup or insert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace selvarin::decide {

class DecisionCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 16384;

  explicit DecisionCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // A copy of the answer text stored under `key`, or nothing. Advances the tick, hit or miss; a
  // hit becomes the most recently used entry.
  std::optional<std::string> lookup(std::string_view key);
  // Stores `answer` (compact JSON text) under `key`, replacing an earlier answer; then evicts and
  // compacts.
  void insert(std::string_view key, std::string answer);

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t queue_size() const noexcept { return queue_.size(); }
  std::uint64_t tick() const noexcept { return tick_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }
  // The keys of the current queue pairs, oldest use first (for tests of the use order).
  std::deque<std::string> current_order() const;

 private:
  using Key = std::shared_ptr<const std::string>;
  struct Entry {
    std::string answer;
    std::uint64_t generation = 0;
    Key key;  // the map's key views into this string
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  bool is_current(const std::pair<std::uint64_t, Key>& pair) const;
  void compact_if_long();

  std::deque<std::pair<std::uint64_t, Key>> queue_;
  std::unordered_map<std::string_view, Entry, KeyHash, std::equal_to<>> entries_;
  std::uint64_t tick_ = 0;
  std::size_t capacity_;
};

}  // namespace selvarin::decide
