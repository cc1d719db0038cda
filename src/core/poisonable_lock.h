// A lock that remembers a holder's abnormal exit.
//
// A guard that is destroyed while an exception unwinds through it (one that was not in flight when
// the guard was taken) marks the lock poisoned: the state it protected may be half-changed, so no
// later holder may trust it. `exclusive()` and `shared()` then throw InvariantError with the
// message given at construction; `try_exclusive()` lets a caller answer with its own error instead.
//
// Thread safety: as the underlying mutex; the mark is an atomic flag.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace selvarin {

template <class Mutex>
class PoisonableLock {
 public:
  // `poisoned_message` is the InvariantError text of every use after the lock was poisoned.
  explicit PoisonableLock(std::string poisoned_message) : message_(std::move(poisoned_message)) {}
  PoisonableLock(const PoisonableLock&) = delete;
  PoisonableLock& operator=(const PoisonableLock&) = delete;

  template <class Lock>
  class [[nodiscard]] Guard {
   public:
    Guard(const PoisonableLock& owner, Lock lock) : owner_(&owner), lock_(std::move(lock)) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), entry_(other.entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > entry_) owner_->poison();
    }

    // Releases the lock early; an unwind after this point no longer marks it.
    void unlock() { lock_.unlock(); }

   private:
    const PoisonableLock* owner_;
    Lock lock_;
    int entry_ = std::uncaught_exceptions();
  };

  using ExclusiveGuard = Guard<std::unique_lock<Mutex>>;
  using SharedGuard = Guard<std::shared_lock<Mutex>>;

  // Takes the lock; throws InvariantError when it is poisoned.
  ExclusiveGuard exclusive() const {
    std::unique_lock<Mutex> lock(mu_);
    check();
    return ExclusiveGuard(*this, std::move(lock));
  }
  SharedGuard shared() const
    requires std::is_same_v<Mutex, std::shared_mutex>
  {
    std::shared_lock<Mutex> lock(mu_);
    check();
    return SharedGuard(*this, std::move(lock));
  }
  // Takes the lock, or returns nothing (and holds nothing) when it is poisoned.
  std::optional<ExclusiveGuard> try_exclusive() const {
    std::unique_lock<Mutex> lock(mu_);
    if (poisoned()) return std::nullopt;
    return std::optional<ExclusiveGuard>(std::in_place, *this, std::move(lock));
  }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

 private:
  void poison() const noexcept { poisoned_.store(true, std::memory_order_relaxed); }
  void check() const {
    if (poisoned()) throw InvariantError(message_);
  }

  mutable Mutex mu_;
  mutable std::atomic<bool> poisoned_{false};
  std::string message_;
};

}  // namespace selvarin
