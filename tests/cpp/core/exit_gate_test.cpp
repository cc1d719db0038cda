// The exit gate: its closing waits for the work inside and admits none after.
#include "core/exit_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using selvarin::ExitGate;
using selvarin::ExitPass;

TEST(ExitGate, ClosingWaitsForTheWorkInsideAndAdmitsNoneAfter) {
  ExitGate gate;
  ASSERT_TRUE(gate.enter());
  std::atomic<bool> left{false};
  std::thread closer([&] {
    gate.close();
    EXPECT_TRUE(left.load()) << "closed while work was inside";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  left.store(true);
  gate.leave();
  closer.join();
  EXPECT_FALSE(gate.enter());
  EXPECT_FALSE(ExitPass(gate));
  gate.close();  // again: nothing inside, returns at once
}

// In a forked child the threads that were inside have no copy: once forgotten, they hold no
// closing back.
TEST(ExitGate, WorkForgottenInsideHoldsNoClosingBack) {
  ExitGate gate;
  ASSERT_TRUE(gate.enter());  // the work of a thread the child does not have
  gate.forget_inside();
  gate.close();  // waits for ever (the test times out) when the count is kept
  EXPECT_FALSE(ExitPass(gate));
}

}  // namespace
