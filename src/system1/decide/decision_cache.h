// DecisionCache: finished decision answers by key, least recently used forgotten first.
//
// Every lookup and every store advances a tick; a store or a hit stamps its entry with the new
// generation and pushes (generation, key) at the back of the use queue. A queue pair is current
// when its entry still carries that generation; older pairs of an entry are stale and are dropped
// lazily, so a hit never searches the queue. Eviction pops from the front until the entries fit
// both bounds: at most `capacity` answers, and at most `byte_budget` bytes of key and answer texts
// together (an answer whose own key and text exceed the budget is not stored, and evicts nothing;
// an answer stored earlier under its key stays). Whenever the
// queue holds more than four pairs per capacity slot it is rebuilt from its current pairs, keeping
// their order: after an insert, and also after a hit, so a long run of hits without stores cannot
// grow the queue without bound.
//
// Answers are kept as their compact JSON text, exactly as a hit shows them: a hit hands back a
// shared handle of the immutable text (a store under the same key later replaces the handle, never
// the text), which the reply writer splices in without parsing or copying a tree. A key is held
// once, shared by its entry and its queue pairs, so a hit pushes a handle, not a copy of the (long)
// key. A key may be looked up as the pieces it is made of, without being written out.
//
// Running out of memory changes nothing: a lookup or an insert allocates everything it needs (the
// copy it hands back, the nodes it stores, room in the map and the queue) before it changes the
// cache, and what follows cannot fail. Answers to be stored are made ready in a `Batch`, with no
// lock held; `insert` of a batch stores all of them or none.
//
// Thread safety: none of its own; the Decider holds its cache mutex around each lookup or insert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "system1/decide/prepared_entries.h"

namespace selvarin::decide {

class DecisionCache {
 public:
  // An answer's text, shared with the callers it was handed to.
  using Answer = std::shared_ptr<const std::string>;

  static constexpr std::size_t kDefaultCapacity = 16384;
  // 256 MiB of key and answer texts: without it 16384 decisions on 100 KB states would keep 1.6 GB
  // (the state text is part of every key).
  static constexpr std::size_t kDefaultByteBudget = std::size_t{256} << 20;

  explicit DecisionCache(std::size_t capacity = kDefaultCapacity, std::size_t byte_budget = kDefaultByteBudget)
      : capacity_(capacity), byte_budget_(byte_budget) {}

 private:
  using Key = std::shared_ptr<const std::string>;
  // A key with the hash its user gave; the map's keys view into the entry's own key string.
  struct Hashed {
    std::size_t hash;
    std::string_view text;
  };
  // A key as the pieces it is made of, in order.
  struct Pieces {
    std::size_t hash;
    std::span<const std::string_view> pieces;
  };
  struct HashOf {
    using is_transparent = void;
    std::size_t operator()(const Hashed& k) const noexcept { return k.hash; }
    std::size_t operator()(const Pieces& k) const noexcept { return k.hash; }
  };
  struct SameText {
    using is_transparent = void;
    bool operator()(const Hashed& a, const Hashed& b) const noexcept { return a.text == b.text; }
    bool operator()(const Pieces& a, const Hashed& b) const noexcept { return spells(a, b.text); }
    bool operator()(const Hashed& a, const Pieces& b) const noexcept { return spells(b, a.text); }
  };
  // Whether the pieces, one after another, are exactly `text`.
  static bool spells(const Pieces& k, std::string_view text) noexcept;
  struct Entry {
    Answer answer;
    std::uint64_t generation = 0;
    Key key;
  };
  using Map = std::unordered_map<Hashed, Entry, HashOf, SameText>;

 public:
  // Answers made ready to be stored, with no lock held: each one a node of the cache's map holding
  // its own copy of the key and the answer text, so that storing it allocates nothing.
  class Batch {
   public:
    // `hash` as for `lookup`.
    void add(std::string_view key, std::size_t hash, std::string answer);
    std::size_t size() const noexcept { return entries_.size(); }

   private:
    friend class DecisionCache;
    internal::PreparedEntries<Map> entries_;
  };

  // The answer text stored under `key`, or null. Advances the tick, hit or miss; a hit becomes the
  // most recently used entry. `hash` is the caller's hash of the key: equal keys must come with
  // equal hashes, so one cache is used with one way of hashing.
  Answer lookup(std::string_view key, std::size_t hash);
  // The same for the key that `pieces` make one after another.
  Answer lookup(std::span<const std::string_view> pieces, std::size_t hash);
  // Stores the answers of `batch` in order, each replacing an earlier answer under its key, then
  // evicting and compacting; a later answer of the batch under the same key wins. The batch keeps
  // what it did not hand over (answers replaced) for its owner to release. std::bad_alloc: none is
  // stored, and the cache is as it was.
  void insert(Batch& batch);
  // `insert` of a batch of the one answer.
  void insert(std::string_view key, std::size_t hash, std::string answer);

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t queue_size() const noexcept { return queue_.size() - head_; }
  std::uint64_t tick() const noexcept { return tick_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t byte_budget() const noexcept { return byte_budget_; }
  // Bytes of the key and answer texts held.
  std::size_t bytes() const noexcept { return bytes_; }
  // The keys of the current queue pairs, oldest use first: the order eviction follows.
  std::deque<std::string> current_order() const;

 private:
  struct Pair {
    std::uint64_t generation;
    std::size_t hash;
    Key key;
  };
  bool is_current(const Pair& pair) const noexcept;
  // Room for `n` more queue pairs, so pushing them allocates nothing. May throw std::bad_alloc,
  // leaving the queue's pairs as they were.
  void reserve_queue(std::size_t n);
  Answer hit(Map::iterator it, std::size_t hash);
  void store(Map::node_type& node) noexcept;
  void evict() noexcept;
  void compact_if_long() noexcept;

  // The use queue: pairs before `head_` are popped, those from it on are the queue, oldest first.
  std::vector<Pair> queue_;
  std::size_t head_ = 0;
  Map entries_;
  std::uint64_t tick_ = 0;
  std::size_t bytes_ = 0;
  std::size_t capacity_;
  std::size_t byte_budget_;
};

}  // namespace selvarin::decide
