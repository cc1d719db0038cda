// The fork gate: a fork waits for the calls inside, holds new ones back, cannot be starved by a
// stream of calls, and leaves its child a gate that works.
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

// Long enough for a thread that should be waiting to have gone past the gate if it could; the
// outcome never depends on it when the gate works.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

template <class Ready>
void wait_until(Ready ready) {
  while (!ready()) std::this_thread::yield();
}

TEST(ForkGate, CloseWaitsForTheCallsInsideAndHoldsNewOnesBackUntilReopened) {
  std::atomic<bool> inside{false}, let_go{false}, closed{false}, late_inside{false};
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
  });
  pause();
  let_go = true;
  call.join();
  fork.join();
  EXPECT_FALSE(saw_closed_while_inside) << "the gate closed while a call was inside";

  std::thread late([&] {
    const gate::Pass pass;
    late_inside = true;
  });
  pause();
  EXPECT_FALSE(late_inside) << "a call passed a closed gate";
  gate::reopen();
  late.join();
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

TEST(ForkGate, TheChildOfAForkFindsTheGateWorking) {
  // A thread waits at the closed gate when the process forks; the child has no copy of it.
  std::atomic<bool> waiting{false}, passed{false};
  gate::close();
  std::thread held_back([&] {
    waiting = true;
    const gate::Pass pass;
    passed = true;
  });
  wait_until([&] { return waiting.load(); });
  pause();
  const pid_t child = test_support::start_child(
      [] {
        gate::reset_in_child();
        { const gate::Pass pass; }
        gate::close();
        gate::reopen();
        { const gate::Pass pass; }
        return 0;
      },
      test_support::ChildExit::immediate);
  gate::reopen();
  held_back.join();
  EXPECT_TRUE(passed);
  EXPECT_EQ(test_support::wait_for_child(child), "exit 0");
}

}  // namespace
