// OptionVectorMap: the embedder vectors of questions' option and label texts, kept across calls.
//
// A list is keyed by a question's definition text (its option texts) or by "labels\x01" and it (its
// choice labels), so a question asked again costs only dot products. Every distinct definition
// adds a list, so the map is bounded like the decision cache: at most `capacity` lists and at most
// `byte_budget` bytes held for them. A list's bytes are all the map holds for it, not only its
// floats: the entry and its key, the shared list, the vector objects and each vector's heap block
// at its capacity, each block with the allocator's overhead. Past either bound the lists used least
// recently are dropped; a later call that needs one embeds it again. A list larger than the budget
// on its own is not kept (and drops nothing).
//
// Running out of memory changes nothing: lists to be stored are made ready in a `Batch`, with no
// lock held, and `publish` then only links them in and drops old ones.
//
// Thread safety: none of its own. `find` may run under the owner's shared lock from any number of
// threads at once (the use mark it sets is atomic); `publish` needs the exclusive lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "system1/decide/prepared_entries.h"

namespace selvarin::embedder {
class Embedder;
}

namespace selvarin::decide {

// Embedder vectors of a question's option or label texts, one per text, tied to the embedder that
// made them: vectors of another embedder (even of another dimension) are never compared with them.
struct OptionVectors {
  std::weak_ptr<const embedder::Embedder> owner;
  std::vector<std::vector<float>> vectors;
};

class OptionVectorMap {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;
  // 256 MiB: room for the option vectors of a 128k-option question at 384 dimensions.
  static constexpr std::size_t kDefaultByteBudget = std::size_t{256} << 20;

 private:
  struct Slot {
    Slot(std::shared_ptr<const OptionVectors> v, std::size_t b) noexcept : vectors(std::move(v)), bytes(b) {}
    std::shared_ptr<const OptionVectors> vectors;
    std::size_t bytes;                              // held for the entry, its key and its list
    mutable std::atomic<std::uint64_t> last_use{0};  // the map's clock at the last find or store
  };
  using Map = std::map<std::string, Slot, std::less<>>;

 public:
  explicit OptionVectorMap(std::size_t capacity = kDefaultCapacity, std::size_t byte_budget = kDefaultByteBudget)
      : capacity_(capacity), byte_budget_(byte_budget) {}

  // Lists made ready to be published, with no lock held.
  class Batch {
   public:
    // May throw std::bad_alloc, leaving the batch as it was.
    void add(std::string_view key, std::shared_ptr<const OptionVectors> vectors);
    bool empty() const noexcept { return entries_.empty(); }

   private:
    friend class OptionVectorMap;
    internal::PreparedEntries<Map> entries_;
  };

  // The list stored under `key`, or null; a found list counts as used now.
  std::shared_ptr<const OptionVectors> find(std::string_view key) const noexcept;
  // Stores the lists of `batch` in order, each replacing a list under its key, then drops the least
  // recently used lists until both bounds hold. The batch keeps the lists replaced, for its owner
  // to release outside the lock. Cannot fail.
  void publish(Batch& batch) noexcept;

  std::size_t size() const noexcept { return slots_.size(); }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  std::uint64_t next_use() const noexcept { return clock_.fetch_add(1, std::memory_order_relaxed) + 1; }
  void evict() noexcept;

  Map slots_;
  mutable std::atomic<std::uint64_t> clock_{0};
  std::size_t bytes_ = 0;
  std::size_t capacity_;
  std::size_t byte_budget_;
};

}  // namespace selvarin::decide
