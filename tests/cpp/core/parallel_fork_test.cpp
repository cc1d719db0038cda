// The pool in a forked child: fork copies only the forking thread, so the child has none of the
// pool's workers, and a loop handed to them would wait for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.h"
#include "support/child_process.h"

namespace {

namespace parallel = selvarin::parallel;
namespace test_support = selvarin::test_support;

// Sums 0..n-1 over the pool, one item per chunk so that every worker gets some.
std::size_t pool_sum(std::size_t n) {
  std::vector<std::size_t> items(n);
  parallel::parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) items[i] = i;
  });
  std::size_t sum = 0;
  for (std::size_t item : items) sum += item;
  return sum;
}

TEST(ParallelFork, AChildForkedWhileThePoolWorksRunsItsLoopsOnItsOwnThread) {
  parallel::start_pool();
  EXPECT_TRUE(parallel::pool_is_ours());
  // Another thread keeps the workers busy, so they are inside the pool when the process forks.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> loops{0};
  std::thread busy([&] {
    while (!stop.load()) {
      pool_sum(20000);
      loops.fetch_add(1);
    }
  });
  while (loops.load() < 3) std::this_thread::yield();
  std::vector<pid_t> children;
  for (int i = 0; i < 5; ++i) {
    children.push_back(test_support::start_child(
        [] {
          const bool right = !parallel::pool_is_ours() && pool_sum(1000) == 1000 * 999 / 2;
          return right ? 0 : 3;
        },
        test_support::ChildExit::immediate));
  }
  stop = true;
  busy.join();
  for (pid_t child : children) EXPECT_EQ(test_support::wait_for_child(child), "exit 0") << "(exit 3: a loop in the child gave a wrong sum)";
}

// The exit of a child forked while a loop of the parent was on the pool closes the pool without
// waiting for that loop, whose thread the child does not have.
TEST(ParallelFork, AChildForkedDuringALoopDoesNotWaitForItAtExit) {
  std::atomic<bool> inside{false}, let_go{false};
  std::thread looping([&] {
    parallel::parallel_for(1, 1, [&](std::size_t, std::size_t) {
      inside = true;
      while (!let_go.load()) std::this_thread::yield();
    });
  });
  while (!inside.load()) std::this_thread::yield();
  const std::string ended = test_support::in_child(
      [] {
        parallel::close_pool_for_exit();
        return 0;
      },
      test_support::ChildExit::immediate);
  let_go = true;
  looping.join();
  EXPECT_EQ(ended, "exit 0") << "(signal Alarm clock: the child's closing waited for the parent's loop)";
}

}  // namespace
