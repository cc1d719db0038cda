// The pool and the process's exit: the exit destroys the static objects of the pool's library while
// threads it does not wait for may still use the pool, so it first waits for the loops on the pool,
// and every later loop (and the pool's start) keeps off the pool.
//
// Each case runs in a child of this process, which itself never uses the pool: every child starts
// with a pool that is its own and not yet started, as a program does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.h"
#include "support/child_process.h"

namespace {

namespace parallel = selvarin::parallel;
namespace test_support = selvarin::test_support;

TEST(PoolExit, AfterTheClosingLoopsRunOnTheirCallerInOrderAndThePoolNeverStarts) {
  const std::string ended = test_support::in_child([] {
    parallel::close_pool_for_exit();
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::size_t> order;
    bool elsewhere = false;
    parallel::parallel_for(1000, 7, [&](std::size_t begin, std::size_t end) {
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
      for (std::size_t i = begin; i < end; ++i) order.push_back(i);
    });
    parallel::start_pool();
    bool in_order = order.size() == 1000;
    for (std::size_t i = 0; in_order && i < order.size(); ++i) in_order = order[i] == i;
    if (elsewhere) return 1;
    if (!in_order) return 2;
    if (parallel::started_workers() != 0 || parallel::PoolPass()) return 3;
    return 0;
  });
  EXPECT_EQ(ended, "exit 0") << "(exit 1: a chunk ran on another thread; 2: out of order or missing; 3: the pool "
                                "started or admitted a pass)";
}

// What a child's threads record, kept outside any stack frame: they run on while the child exits.
std::atomic<bool> g_inside{false};
int g_chunks_fd = -1;

// A process that exits while another thread's loop runs on the pool ends normally, once that loop
// has finished: every chunk's last act reaches the parent.
TEST(PoolExit, TheExitWaitsForALoopInFlight) {
  constexpr std::size_t kChunks = 8;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string ended = test_support::in_child([&fds] {
    close(fds[0]);
    g_chunks_fd = fds[1];
    std::thread([] {
      parallel::parallel_for(kChunks, 1, [](std::size_t, std::size_t) {
        g_inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        (void)!write(g_chunks_fd, "x", 1);
      });
    }).detach();
    while (!g_inside.load()) std::this_thread::yield();
    return 0;  // exit() with the loop on the pool, as a daemon thread is left at an interpreter's exit
  });
  close(fds[1]);
  std::string chunks;
  char buffer[64];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) chunks.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  EXPECT_EQ(ended, "exit 0");
  EXPECT_EQ(chunks.size(), kChunks) << "the exit did not wait for the loop";
}

// Set by an exit function of the child, the first to run as it exits.
std::atomic<bool> g_exiting{false};

// The pool's first use comes from a thread as the main thread exits, at another moment of the exit
// in each child: every child ends normally (without the closing, the start or the loop can meet the
// pool's library half destroyed: "pure virtual method called" and SIGABRT in some of them).
TEST(PoolExit, AThreadsFirstLoopAsTheProcessExitsEndsNormally) {
  // Without the closing about one child in fifty aborts; the children end in a millisecond or so.
  constexpr int kBatches = 8, kChildrenPerBatch = 50;
  int ended_normally = 0;
  std::string first_other;
  for (int batch = 0; batch < kBatches; ++batch) {
    std::vector<pid_t> children;
    for (int i = 0; i < kChildrenPerBatch; ++i) {
      children.push_back(test_support::start_child([i] {
        std::thread([i] {
          while (!g_exiting.load()) std::this_thread::yield();
          const auto start = std::chrono::steady_clock::now() + std::chrono::nanoseconds(500 * (i % 40));
          while (std::chrono::steady_clock::now() < start) {
          }
          std::vector<std::size_t> items(4096);
          while (true) {
            parallel::parallel_for(items.size(), 16, [&](std::size_t begin, std::size_t end) {
              for (std::size_t k = begin; k < end; ++k) items[k] = k;
            });
          }
        }).detach();
        std::atexit([] { g_exiting = true; });
        return 0;
      }));
    }
    for (pid_t child : children) {
      const std::string ended = test_support::wait_for_child(child);
      if (ended == "exit 0") {
        ++ended_normally;
      } else if (first_other.empty()) {
        first_other = ended;
      }
    }
  }
  EXPECT_EQ(ended_normally, kBatches * kChildrenPerBatch) << "first other end: " << first_other;
}

}  // namespace
