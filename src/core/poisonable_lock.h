// A lock that remembers a holder's abnormal exit.
//
// A lock is poisoned when a holder leaves it by an exception that may have left the guarded state
// half-changed; `exclusive()`, `shared()` and the section forms then throw InvariantError with the
// message given at construction, and the `try_` forms let a caller answer with its own error.
//
// Two ways to hold it:
// - A critical section, `with_exclusive(section)` / `with_shared(section)`: the section promises
//   that the guarded state stays valid when an allocation inside it fails, so std::bad_alloc
//   unwinding out of it releases the lock usable; running out of memory is one call's failure,
//   not the end of everything the lock guards. Any other exception is a broken invariant and
//   poisons the lock, but for the forced unwind that ends a thread (pthread_exit, as the
//   interpreter ends a daemon thread that takes its lock back at exit): that is no failure of the
//   section, so it passes through untouched and the lock is released usable as the stack unwinds.
// - A guard, `exclusive()` / `shared()`: a destructor cannot tell which exception unwinds through
//   it, so a guard destroyed while an exception unwinds through it (one that was not in flight
//   when the guard was taken) poisons the lock whatever the exception was. A forced unwind counts
//   as an exception in flight only once a handler on its way has rethrown it (a section does), so
//   a guard may be poisoned by a thread's end; critical sections that allocate, or that a thread
//   may be ended in, use the section form.
//
// Thread safety: as the underlying mutex; the mark is an atomic flag, set before the lock is let go.
#pragma once


#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/forced_unwind.h"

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

  // Runs `section()` holding the lock exclusively and returns its result; see the file comment for
  // what an exception leaving the section does. Throws InvariantError when the lock is poisoned.
  template <class Section>
  std::invoke_result_t<Section&> with_exclusive(Section&& section) const {
    std::unique_lock<Mutex> lock(mu_);
    check();
    return run(section);
  }
  template <class Section>
  std::invoke_result_t<Section&> with_shared(Section&& section) const
    requires std::is_same_v<Mutex, std::shared_mutex>
  {
    std::shared_lock<Mutex> lock(mu_);
    check();
    return run(section);
  }
  // `with_shared` for a holder that tells when it has to wait: when a writer holds the lock at this
  // moment, `on_wait()` runs first, holding nothing, and then the section waits for the lock as
  // usual. What `on_wait` throws leaves the lock untouched.
  template <class Section, class OnWait>
  std::invoke_result_t<Section&> with_shared(Section&& section, OnWait&& on_wait) const
    requires std::is_same_v<Mutex, std::shared_mutex>
  {
    std::shared_lock<Mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      std::invoke(on_wait);
      lock.lock();
    }
    check();
    return run(section);
  }
  // `with_exclusive`, or nothing (the section not run) when the lock is poisoned.
  template <class Section>
  std::optional<std::invoke_result_t<Section&>> try_with_exclusive(Section&& section) const {
    std::unique_lock<Mutex> lock(mu_);
    if (poisoned()) return std::nullopt;
    return std::optional<std::invoke_result_t<Section&>>(run(section));
  }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

 private:
  void poison() const noexcept { poisoned_.store(true, std::memory_order_relaxed); }
  void check() const {
    if (poisoned()) throw InvariantError(message_);
  }

  // The section's body; the caller's lock is released after it returns or unwinds.
  template <class Section>
  std::invoke_result_t<Section&> run(Section& section) const {
    try {
      return std::invoke(section);
    } catch (const std::bad_alloc&) {
      throw;  // the section left its state valid: the lock stays usable
    } catch (...) {
      // A thread being ended is not failing: its unwinding goes on and the lock stays usable.
      if (!handling_forced_unwind()) poison();
      throw;
    }
  }

  mutable Mutex mu_;
  mutable std::atomic<bool> poisoned_{false};
  std::string message_;
};

}  // namespace selvarin
