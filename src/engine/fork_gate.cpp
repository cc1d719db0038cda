// The fork gate on futex words. Nothing here is a pthread lock or condition variable: a child
// process gets a copy of their waiter bookkeeping, which names threads it does not have, and may
// wait for them for ever (destroying such a condition variable does). Plain words can simply be set
// anew in the child.
#include "engine/fork_gate.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace selvarin::engine::fork_gate {
namespace {

// `state`: the closed bit and the number of calls inside (or about to back off).
constexpr std::uint32_t kClosed = std::uint32_t{1} << 31;

struct Gate {
  std::atomic<std::uint32_t> state{0};
  // Moves on at every reopening; calls held back sleep on it.
  std::atomic<std::uint32_t> opened{0};
  // 1 while a fork has the gate (closing, closed, or reopening); forks take turns on it.
  std::atomic<std::uint32_t> turn{0};
  // The thread whose fork holds the turn (0 when none), written before it sets the closed bit, so a
  // thread that sees the bit set also sees who set it: the kernel's id of the thread, not its
  // pthread_t, which is reused as soon as a thread is joined. Only the holder writes it, so a thread
  // that reads its own id here holds the gate.
  std::atomic<pid_t> closer{0};
  // How many times the holder has closed the gate without reopening it (its own fork, and the forks
  // that fork's hooks make). Only the holder reads and writes it.
  std::atomic<std::uint32_t> depth{0};
};

// Trivially destructible: calls may still pass the gate while static objects are destroyed at exit.
constinit Gate g_gate;
constinit std::atomic<AbandonedForksTest> g_abandoned{nullptr};

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  // Returns at once when the word no longer holds `expected`; callers re-check in a loop, so a
  // spurious return or a signal only costs another look.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void leave() noexcept {
  // The last call out of a closing gate wakes the fork that waits for it.
  if (g_gate.state.fetch_sub(1, std::memory_order_acq_rel) - 1 == kClosed) futex_wake(g_gate.state, 1);
}

bool held_by_caller() noexcept { return g_gate.closer.load(std::memory_order_relaxed) == gettid(); }

bool forks_abandoned() noexcept {
  const AbandonedForksTest test = g_abandoned.load(std::memory_order_acquire);
  return test != nullptr && test();
}

// Run by fork in the child, which has the forking thread only: whoever was inside, waiting, or
// holding the turn in the parent is not here. A word that a parent's thread was changing is set
// whole, so the copy of a half-done change is gone too.
void open_in_child() noexcept {
  g_gate.state.store(0, std::memory_order_relaxed);
  g_gate.turn.store(0, std::memory_order_relaxed);
  g_gate.closer.store(0, std::memory_order_relaxed);
  g_gate.depth.store(0, std::memory_order_relaxed);
}

}  // namespace

void set_abandoned_forks_test(AbandonedForksTest test) noexcept { g_abandoned.store(test, std::memory_order_release); }

bool open_in_every_child() noexcept {
  static const bool registered = pthread_atfork(nullptr, nullptr, open_in_child) == 0;
  return registered;
}

Pass::Pass() noexcept {
  while (true) {
    const std::uint32_t opened = g_gate.opened.load(std::memory_order_acquire);
    // The forking thread's own call (made by the code fork runs before and after it) passes: it
    // ends before the fork goes on, so it holds nothing across it, and every other call has left
    // or waits here holding nothing. So does a call once the fork is abandoned: it will never
    // come. Either is counted like any call, so the count stays whole.
    if ((g_gate.state.fetch_add(1, std::memory_order_acq_rel) & kClosed) == 0 || held_by_caller() ||
        forks_abandoned()) {
      return;
    }
    // A fork is waiting or under way: step back out so it can go on, and wait for the reopening.
    leave();
    futex_wait(g_gate.opened, opened);
  }
}

Pass::~Pass() { leave(); }

void close() noexcept {
  if (held_by_caller()) {  // a fork made by the hooks of this thread's own fork
    g_gate.depth.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  while (g_gate.turn.exchange(1, std::memory_order_acquire) != 0) futex_wait(g_gate.turn, 1);
  g_gate.closer.store(gettid(), std::memory_order_relaxed);
  g_gate.depth.store(1, std::memory_order_relaxed);
  std::uint32_t state = g_gate.state.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
  while (state != kClosed) {
    futex_wait(g_gate.state, state);
    state = g_gate.state.load(std::memory_order_acquire);
  }
}

void reopen() noexcept {
  if (!held_by_caller() || g_gate.depth.fetch_sub(1, std::memory_order_relaxed) != 1) return;
  g_gate.closer.store(0, std::memory_order_relaxed);
  g_gate.state.fetch_and(~kClosed, std::memory_order_acq_rel);
  g_gate.opened.fetch_add(1, std::memory_order_release);
  futex_wake(g_gate.opened, INT_MAX);
  g_gate.turn.store(0, std::memory_order_release);
  futex_wake(g_gate.turn, 1);
}

}  // namespace selvarin::engine::fork_gate
