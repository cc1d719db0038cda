// The bounded option-vector map. Eviction scans for the least recently used list: it runs only
// when a call publishes lists past a bound, which a working set of questions does once.
#include "system1/decide/option_vector_map.h"

#include <functional>
#include <tuple>
#include <utility>

namespace selvarin::decide {
namespace {

// What the allocator keeps beside each heap block: its header and the rounding of the size.
constexpr std::size_t kBlockOverhead = 16;
// A tree node's colour and three links, beside the key and slot it holds.
constexpr std::size_t kTreeLinks = 4 * sizeof(void*);
// The shared list's use counts and their record, made in one block with the list.
constexpr std::size_t kSharedCounts = 2 * sizeof(void*);

// A heap block of `bytes`, as the allocator holds it; none for 0.
std::size_t block(std::size_t bytes) noexcept { return bytes == 0 ? 0 : bytes + kBlockOverhead; }

// Whether a string keeps its text inside itself rather than in a block of its own.
bool kept_in_place(const std::string& s) noexcept {
  const auto* self = reinterpret_cast<const char*>(&s);
  return !std::less<const char*>{}(s.data(), self) && std::less<const char*>{}(s.data(), self + sizeof(s));
}

// Everything the map holds for one list: its node (the key string and the slot, `entry` bytes, and
// the tree links), the key's own block when it has one, the shared list with its counts, the array
// of vector objects at its capacity and each vector's block at its capacity.
std::size_t held_bytes(std::size_t entry, const std::string& key, const OptionVectors* list) noexcept {
  std::size_t bytes = block(entry + kTreeLinks);
  if (!kept_in_place(key)) bytes += block(key.capacity() + 1);
  if (list == nullptr) return bytes;
  bytes += block(sizeof(OptionVectors) + kSharedCounts);
  bytes += block(list->vectors.capacity() * sizeof(std::vector<float>));
  for (const std::vector<float>& v : list->vectors) bytes += block(v.capacity() * sizeof(float));
  return bytes;
}

}  // namespace

void OptionVectorMap::Batch::add(std::string_view key, std::shared_ptr<const OptionVectors> vectors) {
  entries_.add(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(std::move(vectors), 0));
  Map::node_type& made = entries_.nodes().back();
  made.mapped().bytes = held_bytes(sizeof(Map::value_type), made.key(), made.mapped().vectors.get());
}

std::shared_ptr<const OptionVectors> OptionVectorMap::find(std::string_view key) const noexcept {
  const auto it = slots_.find(key);
  if (it == slots_.end()) return nullptr;
  it->second.last_use.store(next_use(), std::memory_order_relaxed);
  return it->second.vectors;
}

void OptionVectorMap::publish(Batch& batch) noexcept {
  for (Map::node_type& node : batch.entries_.nodes()) {
    Slot& fresh = node.mapped();
    if (fresh.bytes > byte_budget_) continue;  // never kept, and makes no room for itself
    fresh.last_use.store(next_use(), std::memory_order_relaxed);
    const auto it = slots_.find(node.key());
    if (it == slots_.end()) {
      bytes_ += fresh.bytes;
      slots_.insert(std::move(node));
      continue;
    }
    Slot& held = it->second;
    bytes_ = bytes_ - held.bytes + fresh.bytes;
    held.vectors.swap(fresh.vectors);  // the node keeps the replaced list
    std::swap(held.bytes, fresh.bytes);
    held.last_use.store(fresh.last_use.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  evict();
}

void OptionVectorMap::evict() noexcept {
  while (!slots_.empty() && (slots_.size() > capacity_ || bytes_ > byte_budget_)) {
    auto oldest = slots_.begin();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->second.last_use.load(std::memory_order_relaxed) < oldest->second.last_use.load(std::memory_order_relaxed)) {
        oldest = it;
      }
    }
    bytes_ -= oldest->second.bytes;
    slots_.erase(oldest);
  }
}

}  // namespace selvarin::decide
