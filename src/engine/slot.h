// A reader-writer lock over an optional shared model handle (the engine's decider and embedder
// slots).
//
// Readers copy the handle under the shared lock and release it before any other work, so a call
// keeps the model it started with while a load swaps the slot. Nothing under the lock allocates
// (a handle is copied or exchanged), so running out of memory can never leave the slot marked; an
// exception that did unwind from under it would mark the slot, and every later use of a marked
// slot is a broken internal invariant.
//
// Locks: the slot's own, which the engine takes holding no other lock of its own (the fork gate
// aside) and inside which nothing is taken; a handle let go of by `set` goes after it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/poisonable_lock.h"

namespace selvarin::engine {

template <class T>
class Slot {
 public:
  explicit Slot(const char* name) : name_(name), lock_(std::string(name) + " lock poisoned") {}
  // Moving is only meaningful while nobody else can see the slot (during construction).
  Slot(Slot&& other) noexcept : Slot(other.name_) { handle_ = std::move(other.handle_); }
  Slot& operator=(Slot&&) = delete;

  // A copy of the handle (possibly empty), taken under the shared lock.
  std::shared_ptr<T> get() const {
    return lock_.with_shared([this] { return handle_; });
  }

  // Replaces the handle under the write lock; the previous model is released after the lock.
  void set(std::shared_ptr<T> next) {
    std::shared_ptr<T> previous = lock_.with_exclusive([&] { return std::exchange(handle_, std::move(next)); });
  }

  // Drops the handle when the engine is released. Nobody else can reach the slot then, and a
  // destructor must not throw, so a mark left by an earlier failure is not checked here.
  void release() noexcept { handle_.reset(); }

 private:
  const char* name_;
  PoisonableLock<std::shared_mutex> lock_;  // guards handle_
  std::shared_ptr<T> handle_;
};

}  // namespace selvarin::engine
