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
// Answers are kept as their compact JSON text, exactly as a hit shows them: a hit hands back a copy
// of the text, which the reply writer splices in without parsing or copying a tree. Keys are shared
// between an entry and its queue pairs, so a hit pushes a handle, not a copy of the (long) key.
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
  // hit becomes the most recently used entry. `hash` is the caller's hash of the key: equal keys
  // must come with equal hashes, so one cache is used with one way of hashing.
  std::optional<std::string> lookup(std::string_view key, std::size_t hash);
  // Stores `answer` (compact JSON text) under `key`, replacing an earlier answer; then evicts and
  // compacts.
  void insert(std::string_view key, std::size_t hash, std::string answer);

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t queue_size() const noexcept { return queue_.size(); }
  std::uint64_t tick() const noexcept { return tick_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // The keys of the current queue pairs, oldest use first: the order eviction follows.
  std::deque<std::string> current_order() const;

 private:
  using Key = std::shared_ptr<const std::string>;
  // A key with the hash its user gave; the map's keys view into the entry's own key string.
  struct Hashed {
    std::size_t hash;
    std::string_view text;
    friend bool operator==(const Hashed& a, const Hashed& b) { return a.text == b.text; }
  };
  struct HashOf {
    std::size_t operator()(const Hashed& k) const noexcept { return k.hash; }
  };
  struct Entry {
    std::string answer;
    std::uint64_t generation = 0;
    Key key;
  };
  struct Pair {
    std::uint64_t generation;
    std::size_t hash;
    Key key;
  };
  bool is_current(const Pair& pair) const;
  void compact_if_long();

  std::deque<Pair> queue_;
  std::unordered_map<Hashed, Entry, HashOf> entries_;
  std::uint64_t tick_ = 0;
  std::size_t capacity_;
};

}  // namespace selvarin::decide
