// The decision cache: a generation-stamped LRU with lazily dropped stale queue pairs, bounded by
// count and by bytes.
//
// The queue is a vector read from `head_`: popping only moves `head_`, pushing into reserved room
// cannot fail, and compaction filters the pairs in place. Together with nodes made ready before
// the cache is touched and map room reserved first, every change below the first allocation
// cannot fail.
#include "system1/decide/decision_cache.h"

#include <algorithm>
#include <utility>

namespace selvarin::decide {
namespace {

// The queue is rebuilt from its current pairs once it holds more than this many pairs per entry
// the cache can hold.
constexpr std::size_t kPairsPerSlot = 4;

}  // namespace

void DecisionCache::Batch::add(std::string_view key, std::size_t hash, std::string answer) {
  Key owned = std::make_shared<const std::string>(key);
  Answer text = std::make_shared<const std::string>(std::move(answer));
  const std::string_view key_text = *owned;
  entries_.add(Hashed{hash, key_text}, Entry{std::move(text), 0, std::move(owned)});
}

bool DecisionCache::spells(const Pieces& k, std::string_view text) noexcept {
  for (const std::string_view piece : k.pieces) {
    if (text.substr(0, piece.size()) != piece) return false;
    text.remove_prefix(piece.size());
  }
  return text.empty();
}

bool DecisionCache::is_current(const Pair& pair) const noexcept {
  auto it = entries_.find(Hashed{pair.hash, *pair.key});
  return it != entries_.end() && it->second.generation == pair.generation;
}

void DecisionCache::reserve_queue(std::size_t n) {
  if (queue_.capacity() - queue_.size() >= n) return;
  // The popped pairs make room first; a larger buffer only when that is not enough.
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  if (queue_.capacity() - queue_.size() >= n) return;
  queue_.reserve(std::max(queue_.size() + n, 2 * queue_.size()));
}

DecisionCache::Answer DecisionCache::lookup(std::string_view key, std::size_t hash) {
  return hit(entries_.find(Hashed{hash, key}), hash);
}

DecisionCache::Answer DecisionCache::lookup(std::span<const std::string_view> pieces, std::size_t hash) {
  return hit(entries_.find(Pieces{hash, pieces}), hash);
}

DecisionCache::Answer DecisionCache::hit(Map::iterator it, std::size_t hash) {
  if (it == entries_.end()) {
    ++tick_;
    return nullptr;
  }
  reserve_queue(1);
  it->second.generation = ++tick_;
  queue_.push_back(Pair{tick_, hash, it->second.key});
  compact_if_long();
  return it->second.answer;
}

void DecisionCache::insert(Batch& batch) {
  const std::size_t n = batch.size();
  if (n == 0) return;
  // Within this many elements the map does not rehash on insert.
  if (static_cast<double>(entries_.size() + n) >
      static_cast<double>(entries_.bucket_count()) * static_cast<double>(entries_.max_load_factor())) {
    entries_.reserve(entries_.size() + n);
  }
  reserve_queue(n);
  for (Map::node_type& node : batch.entries_.nodes()) store(node);
}

void DecisionCache::insert(std::string_view key, std::size_t hash, std::string answer) {
  Batch batch;
  batch.add(key, hash, std::move(answer));
  insert(batch);
}

void DecisionCache::store(Map::node_type& node) noexcept {
  const std::uint64_t g = ++tick_;
  Entry& fresh = node.mapped();
  // An answer that would fill the budget on its own is not kept, and makes no room for itself.
  if (fresh.key->size() + fresh.answer->size() > byte_budget_) return;
  auto it = entries_.find(node.key());
  if (it != entries_.end()) {
    bytes_ = bytes_ - it->second.answer->size() + fresh.answer->size();
    it->second.answer.swap(fresh.answer);  // the node keeps the replaced answer
  } else {
    bytes_ += fresh.key->size() + fresh.answer->size();
    it = entries_.insert(std::move(node)).position;
  }
  it->second.generation = g;
  queue_.push_back(Pair{g, it->first.hash, it->second.key});
  evict();
  compact_if_long();
}

void DecisionCache::evict() noexcept {
  while ((entries_.size() > capacity_ || bytes_ > byte_budget_) && head_ < queue_.size()) {
    Pair front = std::move(queue_[head_++]);
    auto found = entries_.find(Hashed{front.hash, *front.key});
    if (found != entries_.end() && found->second.generation == front.generation) {
      bytes_ -= front.key->size() + found->second.answer->size();
      entries_.erase(found);
    }
  }
}

void DecisionCache::compact_if_long() noexcept {
  if (queue_size() <= kPairsPerSlot * std::max<std::size_t>(capacity_, 1)) return;
  const auto live = queue_.begin() + static_cast<std::ptrdiff_t>(head_);
  const auto kept_end = std::remove_if(live, queue_.end(), [this](const Pair& pair) { return !is_current(pair); });
  queue_.erase(kept_end, queue_.end());
  queue_.erase(queue_.begin(), live);
  head_ = 0;
}

std::deque<std::string> DecisionCache::current_order() const {
  std::deque<std::string> keys;
  for (std::size_t i = head_; i < queue_.size(); ++i) {
    if (is_current(queue_[i])) keys.push_back(*queue_[i].key);
  }
  return keys;
}

}  // namespace selvarin::decide
