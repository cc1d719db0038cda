// The fork gate: a fork waits for the calls inside, holds new ones back, cannot be starved by a
// stream of calls, lets the calls of the thread that closed it through (and its forks), and leaves
// its child a gate that is open.
#include "engine/fork_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace gate = selvarin::engine::fork_gate;
namespace test_support = selvarin::test_support;

namespace {

// ThreadSanitizer ends a child of a process with threads once the child starts one (its default):
// there the children below check everything but the threads they start.
#if defined(__has_feature)
#define SELVARIN_HAS_FEATURE(x) __has_feature(x)
#else
#define SELVARIN_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_THREAD__) || SELVARIN_HAS_FEATURE(thread_sanitizer)
constexpr bool kChildMayStartThreads = false;
#else
constexpr bool kChildMayStartThreads = true;
#endif

// Long enough for a thread that should be waiting to have gone past the gate if it could; the
// outcome never depends on it when the gate works.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

template <class Ready>
void wait_until(Ready ready) {
  while (!ready()) std::this_thread::yield();
}

// A thread that makes one call, started while the gate is closed: it is at the gate once built.
class HeldBackCall {
 public:
  HeldBackCall() {
    thread_ = std::thread([this] {
      waiting_ = true;
      const gate::Pass pass;
      passed_ = true;
    });
    wait_until([&] { return waiting_.load(); });
  }
  ~HeldBackCall() { join(); }
  HeldBackCall(const HeldBackCall&) = delete;
  HeldBackCall& operator=(const HeldBackCall&) = delete;

  bool passed() const { return passed_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> waiting_{false}, passed_{false};
  std::thread thread_;
};

// A fork made from another thread while a call is inside waits for that call to leave, then passes
// its own call and reopens: whatever came before left the gate's count whole.
void expect_the_next_fork_to_wait_for_a_call_inside() {
  std::atomic<bool> inside{false}, let_go{false}, closed{false};
  std::thread call([&] {
    const gate::Pass pass;
    inside = true;
    wait_until([&] { return let_go.load(); });
  });
  wait_until([&] { return inside.load(); });
  std::thread fork([&] {
    gate::close();
    closed = true;
    { const gate::Pass pass; }
    gate::reopen();
  });
  pause();
  EXPECT_FALSE(closed) << "the gate closed while a call was inside";
  let_go = true;
  call.join();
  fork.join();
  EXPECT_TRUE(closed);
}

TEST(ForkGate, CloseWaitsForTheCallsInsideAndHoldsNewOnesBackUntilReopened) {
  std::atomic<bool> inside{false}, let_go{false}, closed{false}, late_inside{false}, reopen{false};
  std::atomic<bool> saw_closed_while_inside{false};
  std::thread call([&] {
    const gate::Pass pass;
    inside = true;
    wait_until([&] { return let_go.load(); });
    saw_closed_while_inside = closed.load();
  });
  wait_until([&] { return inside.load(); });
  std::thread fork([&] {
    gate::close();
    closed = true;
    wait_until([&] { return reopen.load(); });
    gate::reopen();  // on the thread that closed it, as a fork's hooks run
  });
  pause();
  let_go = true;
  call.join();
  wait_until([&] { return closed.load(); });
  EXPECT_FALSE(saw_closed_while_inside) << "the gate closed while a call was inside";

  std::thread late([&] {
    const gate::Pass pass;
    late_inside = true;
  });
  pause();
  EXPECT_FALSE(late_inside) << "a call passed a closed gate";
  reopen = true;
  late.join();
  fork.join();
  EXPECT_TRUE(late_inside);
}

TEST(ForkGate, AStreamOfOverlappingCallsCannotHoldAForkOff) {
  // Four threads pass the gate back to back, so one is nearly always inside: a gate that lets calls
  // in while a fork waits would keep it waiting for ever.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> entered{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 4; ++i) {
    calls.emplace_back([&] {
      while (!stop.load()) {
        const gate::Pass pass;
        entered.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    const std::uint64_t before = entered.load();
    wait_until([&] { return entered.load() > before + 4; });  // the calls stream in
    gate::close();
    gate::reopen();
  }
  stop = true;
  for (std::thread& t : calls) t.join();
}

// A call made on the thread that closed the gate (from code that fork runs) passes at once: waiting
// would wait for that very fork's end. The other threads stay held, and the count of calls inside
// stays whole for the forks that follow.
TEST(ForkGate, TheThreadThatClosedTheGatePassesItAndOthersStayHeld) {
  gate::close();
  HeldBackCall held_back;
  { const gate::Pass pass; }  // waits for ever (the test times out) when the closer is held too
  pause();
  EXPECT_FALSE(held_back.passed()) << "a call of another thread passed the gate while its closer passed";
  gate::reopen();
  held_back.join();
  EXPECT_TRUE(held_back.passed());

  // The next fork still waits for a call inside, and its own thread passes again.
  expect_the_next_fork_to_wait_for_a_call_inside();
}

TEST(ForkGate, OnlyTheForkWhoseTurnItIsPassesItsOwnCalls) {
  // Two threads fork at once: the second waits for its turn, then holds the gate; the first, whose
  // fork is done, is then held like any other thread.
  std::atomic<bool> first_closed{false}, first_done{false}, first_passed_again{false};
  std::atomic<bool> second_closed{false}, second_passed{false}, let_second_reopen{false};
  std::thread first([&] {
    gate::close();
    first_closed = true;
    pause();  // the second fork waits for its turn by now
    { const gate::Pass pass; }
    gate::reopen();
    wait_until([&] { return second_closed.load(); });
    first_done = true;
    const gate::Pass pass;
    first_passed_again = true;
  });
  wait_until([&] { return first_closed.load(); });
  std::thread second([&] {
    gate::close();
    second_closed = true;
    { const gate::Pass pass; }
    second_passed = true;
    wait_until([&] { return let_second_reopen.load(); });
    gate::reopen();
  });
  wait_until([&] { return first_done.load() && second_passed.load(); });
  pause();
  EXPECT_FALSE(first_passed_again) << "the thread of an earlier fork passed the gate of a later one";
  let_second_reopen = true;
  first.join();
  second.join();
  EXPECT_TRUE(first_passed_again);
}

// Two threads fork at once, over and over, each holding the gate a while as it forks (as another
// library's slow `before` hook keeps it): the turn passes from one to the other at every reopening,
// each fork's reopening is its own and opens the gate, and once both are done another thread's
// call passes.
int fork_from_two_threads_at_once() {
  auto forks = [] {
    for (int i = 0; i < 300; ++i) {
      gate::close();
      { const gate::Pass pass; }  // the hooks' own call
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      gate::reopen();
    }
  };
  std::thread first(forks), second(forks);
  first.join();
  second.join();
  std::thread([] { const gate::Pass pass; }).join();
  return 0;
}

TEST(ForkGate, ForksFromTwoThreadsAtOnceEachReopenTheGate) {
  // In a child, whose alarm ends a gate that stays closed; under ThreadSanitizer (see above) here,
  // where ctest's timeout does.
  if (kChildMayStartThreads) {
    EXPECT_EQ(test_support::in_child(fork_from_two_threads_at_once, test_support::ChildExit::immediate), "exit 0")
        << "(signal Alarm clock: a fork's reopening left the gate closed)";
  } else {
    fork_from_two_threads_at_once();
  }
}

// What the host's test of an abandoned fork answers in the test below.
std::atomic<bool> g_fork_abandoned{false};

// A fork that the host's exit abandons never reopens the gate: once the host's test says so, a call
// passes the gate that the fork holds; until then calls wait, and the fork's own reopening still
// lets them in.
TEST(ForkGate, ACallPassesTheGateOfAForkThatTheHostsExitAbandoned) {
  gate::set_abandoned_forks_test([]() noexcept { return g_fork_abandoned.load(); });
  std::atomic<bool> closed{false}, let_go{false};
  std::thread fork([&] {
    gate::close();
    closed = true;
    wait_until([&] { return let_go.load(); });
    gate::reopen();
  });
  wait_until([&] { return closed.load(); });
  HeldBackCall held_back;
  pause();
  EXPECT_FALSE(held_back.passed()) << "a call passed the gate of a fork still under way";
  g_fork_abandoned = true;
  { const gate::Pass pass; }  // waits for ever (the test times out) when the test is not asked
  let_go = true;
  fork.join();
  held_back.join();
  EXPECT_TRUE(held_back.passed());
  gate::set_abandoned_forks_test(nullptr);
  expect_the_next_fork_to_wait_for_a_call_inside();
}

// A thread of the process's main thread is no closer: a fork made from another thread holds the
// main thread's calls back like any other thread's (a child of that fork finds its engine locks
// free only if they were).
TEST(ForkGate, AForkFromASideThreadHoldsTheMainThreadBack) {
  std::atomic<bool> closed{false}, reopening{false};
  std::thread fork([&] {
    gate::close();
    closed = true;
    pause();
    reopening = true;
    gate::reopen();
  });
  wait_until([&] { return closed.load(); });
  { const gate::Pass pass; }  // on the test's main thread
  EXPECT_TRUE(reopening) << "the main thread passed a gate that a side thread had closed";
  fork.join();
}

// A fork made by the hooks of a fork (before it or after it, in the parent) closes the gate again
// on the same thread, without waiting for itself; the gate opens at the last reopening only, and a
// reopening by a thread that holds nothing changes nothing.
TEST(ForkGate, TheClosingThreadClosesAgainOnTopOfItsOwnClosing) {
  gate::close();
  gate::close();  // waits for ever (the test times out) when the turn is taken again
  HeldBackCall held_back;
  std::thread stranger([] { gate::reopen(); });
  stranger.join();
  gate::reopen();
  pause();
  EXPECT_FALSE(held_back.passed()) << "the gate opened at the inner fork's reopening";
  { const gate::Pass pass; }
  gate::reopen();
  held_back.join();
  EXPECT_TRUE(held_back.passed());
  gate::reopen();  // one too many: the gate stays open, and the next fork still closes it
  expect_the_next_fork_to_wait_for_a_call_inside();
}

// The child of a fork made while threads waited at the closed gate, or were inside it on their way
// back out, finds it open before its own code runs: a thread it starts passes at once (there is no
// later moment at which the child could open it for that thread), its main thread's calls pass,
// and it can fork again, from hooks of that fork too. The parent's reopening after the child's
// nested fork is the parent's own.
TEST(ForkGate, TheChildOfAForkFindsTheGateOpen) {
  ASSERT_TRUE(gate::open_in_every_child());
  std::atomic<bool> stop{false};
  std::atomic<int> going{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 3; ++i) {
    calls.emplace_back([&] {
      { const gate::Pass pass; }
      ++going;
      while (!stop.load()) {
        const gate::Pass pass;
      }
    });
  }
  // Fork only once every call has gone round: a thread still starting may hold a lock of a
  // sanitizer's runtime (which, unlike the C library, does not take its locks across a fork), and
  // the child would wait on it for ever when it starts a thread. Going round the gate, the threads
  // hold nothing of the kind.
  wait_until([&] { return going.load() == 3; });
  gate::close();
  HeldBackCall held_back;
  const pid_t child = test_support::start_child(
      [] {
        if (kChildMayStartThreads) {
          std::atomic<bool> passed{false};
          std::thread started([&] {
            const gate::Pass pass;
            passed = true;
          });
          started.join();
          if (!passed) return 1;
        }
        { const gate::Pass pass; }
        gate::close();
        gate::close();
        const pid_t grandchild = test_support::start_child(
            [] {
              { const gate::Pass pass; }
              gate::reopen();  // the hooks of the fork this child made: nothing to undo here
              if (kChildMayStartThreads) std::thread([] { const gate::Pass pass; }).join();
              return 0;
            },
            test_support::ChildExit::immediate);
        gate::reopen();
        gate::reopen();
        { const gate::Pass pass; }
        return test_support::wait_for_child(grandchild) == "exit 0" ? 0 : 2;
      },
      test_support::ChildExit::immediate);
  gate::reopen();
  held_back.join();
  EXPECT_TRUE(held_back.passed());
  stop = true;
  for (std::thread& t : calls) t.join();
  EXPECT_EQ(test_support::wait_for_child(child), "exit 0");
}

}  // namespace
