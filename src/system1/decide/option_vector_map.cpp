// The bounded option-vector map. Eviction scans for the least recently used list: it runs only
// when a call publishes lists past a bound, which a working set of questions does once.
#include "system1/decide/option_vector_map.h"

#include <tuple>
#include <utility>

namespace selvarin::decide {

void OptionVectorMap::Batch::add(std::string_view key, std::shared_ptr<const OptionVectors> vectors) {
  std::size_t bytes = key.size();
  if (vectors) {
    for (const std::vector<float>& v : vectors->vectors) bytes += v.size() * sizeof(float);
  }
  entries_.add(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(std::move(vectors), bytes));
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
