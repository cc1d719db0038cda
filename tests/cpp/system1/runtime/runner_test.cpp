// The thread that calls into the runtime for a session and the process's gate around such calls,
// without the runtime: where jobs run, what crosses threads, and forked children and exits that must
// end normally. A child process is watched by an alarm, so a hang fails its test instead of
// stopping the run.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "system1/runtime/exit_gate.h"
#include "system1/runtime/runner.h"

namespace selvarin::runtime::detail {
namespace {

using test_support::in_child;

// A job that records the thread it ran on.
struct Where {
  pthread_t thread{};
  void operator()() { thread = pthread_self(); }
  bool here() const { return pthread_equal(thread, pthread_self()) != 0; }
};

TEST(Runner, HandedOverJobsRunOnTheRunnersThreadAndTheirExceptionsReachTheCaller) {
  Runner runner;
  Where first, second;
  runner.hand_over(first);
  runner.hand_over(second);
  EXPECT_FALSE(first.here());
  EXPECT_TRUE(pthread_equal(first.thread, second.thread));

  struct Case {
    const char* what;
    std::function<void()> job;
    std::string expected;
  } cases[] = {
      {"a standard exception", [] { throw std::runtime_error("model says no"); }, "model says no"},
      {"running out of memory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
  };
  for (Case& c : cases) {
    std::string caught;
    try {
      runner.hand_over(c.job);
    } catch (const std::exception& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, c.expected) << c.what;
  }
  // A failure is not thrown again by the next job.
  Where after;
  EXPECT_NO_THROW(runner.hand_over(after));
  EXPECT_TRUE(pthread_equal(after.thread, first.thread));
}

TEST(Runner, DestroyedWhileIdleOrUnused) {
  { Runner unused; }
  Runner used;
  Where job;
  used.hand_over(job);
  // Leaving the scope joins the idle thread; a hang here is the fault.
}

TEST(Runner, RunsOnTheCallerWhenMemoryIsPlentiful) {
  ASSERT_TRUE(memory_is_plentiful());
  Runner runner;
  for (int i = 0; i < 2; ++i) {
    Where job;
    runner.run(job);
    EXPECT_TRUE(job.here()) << "run " << i;
  }
}

// Under an address-space limit just above what the process uses, the probe fails: only a thread
// that has run a job of a runner on itself runs that runner's next job; the others hand it over.
TEST(Runner, UnderAnAddressSpaceLimitOnlyWarmThreadsRunJobsThemselves) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory takes the address space a limit would measure";
#endif
  struct Case {
    const char* what;
    bool warm_for_this;   // the calling thread ran a job of this runner before the limit
    bool warm_for_other;  // ... of another runner
    bool expected_here;
  } cases[] = {
      {"cold thread", false, false, false},
      {"thread warm for this runner", true, false, true},
      {"thread warm for another runner only", false, true, false},
  };
  for (const Case& c : cases) {
    const std::string ended = in_child([&c] {
      Runner runner, other;
      Where before;
      // The threads have started (and made their allocation arenas) before the size is read.
      runner.hand_over(before);
      other.hand_over(before);
      if (c.warm_for_this) runner.run(before);
      if (c.warm_for_other) other.run(before);
      rlimit limit{};
      getrlimit(RLIMIT_AS, &limit);
      const long pages = [] {
        FILE* f = std::fopen("/proc/self/statm", "r");
        long n = 0;
        if (f != nullptr && std::fscanf(f, "%ld", &n) != 1) n = 0;
        if (f != nullptr) std::fclose(f);
        return n;
      }();
      limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (4 << 20);
      if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return 3;
      if (memory_is_plentiful()) return 4;
      Where job;
      runner.run(job);
      limit.rlim_cur = RLIM_INFINITY;
      setrlimit(RLIMIT_AS, &limit);
      return job.here() == c.expected_here ? 0 : 1;
    });
    EXPECT_EQ(ended, "exit 0") << c.what << " (exit 1: ran on the wrong thread)";
  }
}

// In a forked child the runner's thread does not exist: jobs, handed over or not, run on the
// calling thread, and the runner is destroyed without waiting for the parent's thread.
TEST(Runner, AForkedChildRunsJobsItselfAndDestroysTheRunner) {
  Runner runner;
  Where warm;
  runner.hand_over(warm);  // the thread is waiting for its next job when the process is copied
  struct Case {
    const char* what;
    std::function<int(Runner&)> body;
  } cases[] = {
      {"hand over",
       [](Runner& r) {
         Where job;
         r.hand_over(job);
         return job.here() ? 0 : 1;
       }},
      {"run",
       [](Runner& r) {
         Where job;
         r.run(job);
         return job.here() ? 0 : 1;
       }},
      {"an exception", [](Runner& r) {
         auto job = [] { throw std::runtime_error("no"); };
         try {
           r.hand_over(job);
         } catch (const std::runtime_error&) {
           return 0;
         }
         return 1;
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_child([&] { return c.body(runner); }), "exit 0") << c.what << ", runner kept";
    EXPECT_EQ(in_child([&] {
                const int outcome = c.body(runner);
                runner.~Runner();  // the parent's runner, copied; exit destroys no local object
                return outcome;
              }),
              "exit 0")
        << c.what << ", runner destroyed";
  }
}

TEST(Runner, AForkDuringAHandedOverJobLeavesTheChildFree) {
  close_runtime_gate_and_wait_at_exit();  // the child exits through the closing of the gate too
  Runner runner;
  std::promise<void> started, finish;
  std::shared_future<void> may_finish = finish.get_future().share();
  auto blocking = [&] {
    RuntimePass pass;  // a call inside the runtime when the process is copied
    started.set_value();
    may_finish.wait();
  };
  std::thread caller([&] { runner.hand_over(blocking); });
  started.get_future().wait();
  // The caller holds its turn and waits for its job; the runner's thread is inside the job.
  const std::string ended = in_child([&runner] {
    Where handed, ran;
    runner.hand_over(handed);
    runner.run(ran);
    const int outcome = handed.here() && ran.here() ? 0 : 1;
    runner.~Runner();  // no wait for the copied turn, the copied waiter, or the call inside
    return outcome;
  });
  finish.set_value();
  caller.join();
  EXPECT_EQ(ended, "exit 0");
}

// A process that exits while another thread is inside the runtime ends normally, once that call
// has finished: the call's last act is seen by the parent.
TEST(RuntimeGate, ExitWaitsForACallInFlight) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const std::string ended = in_child([&pipe_fds] {
    close(pipe_fds[0]);
    close_runtime_gate_and_wait_at_exit();
    Runner runner;
    std::atomic<bool> inside{false};
    auto job = [&] {
      RuntimePass pass;
      inside.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)!write(pipe_fds[1], "done", 4);
    };
    std::thread caller([&] { runner.hand_over(job); });
    caller.detach();
    while (!inside.load()) std::this_thread::yield();
    std::exit(0);  // the runner and the caller are left running, as a daemon thread would be
    return 0;
  });
  close(pipe_fds[1]);
  char got[8] = {};
  const ssize_t n = read(pipe_fds[0], got, sizeof got);
  close(pipe_fds[0]);
  EXPECT_EQ(ended, "exit 0");
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0), "done") << "exit did not wait";
}

pid_t registering_process = 0;

// The runtime's static objects hold the threads of the process that made them; in a forked child
// their destructors wait for ever or terminate. A child's exit ends right after the closing of the
// gate, with its status, before the exit functions registered earlier. Each case registers its
// closing in a child of its own, whose forked child then exits, so that the other case's closing
// cannot be what ends it.
TEST(RuntimeGate, AForkedChildsExitEndsBeforeTheExitFunctionsRegisteredEarlier) {
  struct Case {
    const char* what;
    void (*register_closing)();
  } cases[] = {
      {"the closing registered at load", close_runtime_gate_at_exit},
      {"the closing registered after the first session", close_runtime_gate_and_wait_at_exit},
  };
  for (const Case& c : cases) {
    const std::string ended = in_child([&c] {
      registering_process = getpid();
      // Stands for such a destructor: registered first, so it would run after the gate's closing.
      std::atexit([] {
        if (getpid() != registering_process) std::abort();
      });
      c.register_closing();
      const std::string forked = in_child([] { return 7; });
      if (forked != "exit 7") std::fprintf(stderr, "forked child: %s\n", forked.c_str());
      return forked == "exit 7" ? 0 : 1;
    });
    EXPECT_EQ(ended, "exit 0") << c.what << " (exit 1: the forked child's exit ran the functions registered earlier)";
  }
}

}  // namespace
}  // namespace selvarin::runtime::detail
