// The shared pool on oneTBB, started whole on first use, closed as the process exits.
//
// oneTBB starts its worker threads lazily, each new worker starting the next ones, and a worker
// that cannot be started or cannot allocate its own bookkeeping ends the process, as does a failure
// in a thread that has no caller to report to. So on first use we check how many threads of the
// pool's stack size can run at once with room to spare, cap the pool at that, start every worker
// while memory is there, and keep one arena alive so the workers are never torn down and started
// again. Chunks
// catch their own exceptions (the pool never has to carry one) and count the items they finish: a
// loop the pool cancelled because it ran out of memory shows up as unfinished items.
//
// oneTBB's static objects are destroyed by the C library's exit while threads the exit does not
// wait for (an interpreter's daemon threads) may still use the pool, and starting the pool or
// running a loop against them ends the process ("pure virtual method called"). So every use passes
// an exit gate that the exit closes before those destructors run: exit functions run in the reverse
// order of their registration, and oneTBB registers its destructors as it is loaded, before this
// code, and those of the allocator it loads at the pool's start during that start.
#include "core/parallel.h"

#include "core/exit_gate.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace selvarin::parallel {
namespace {

std::atomic<std::size_t> g_workers{0};
// The process that started the pool (0 before it is started).
std::atomic<pid_t> g_pool_process{0};

// Every use of the pool passes it; the process's exit closes it.
constinit ExitGate g_exit_gate;

void close_at_exit() { close_pool_for_exit(); }
// A child of a fork has no copy of the threads that were inside.
void forget_inside_in_child() { g_exit_gate.forget_inside(); }

// Registered as this code is loaded, so the closing runs before the destructors of oneTBB's static
// objects, which it registered as it was loaded before. A failed registration is dropped.
[[maybe_unused]] const bool g_closes_at_exit = std::atexit(close_at_exit) == 0 &&
                                               pthread_atfork(nullptr, nullptr, forget_inside_in_child) == 0;

// Probe threads wait here until every probe thread exists, so their stacks are all mapped at once.
class ProbeThreads {
 public:
  static constexpr std::size_t kMost = 1024;

  // Starts up to `wanted` (at most kMost) threads with `stack` bytes of stack (0: the default).
  ProbeThreads(std::size_t wanted, std::size_t stack) noexcept {
    if (wanted > kMost) wanted = kMost;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    if (stack > 0) pthread_attr_setstacksize(&attr, stack);
    while (started_ < wanted && pthread_create(&handles_[started_], &attr, wait, &open_) == 0) ++started_;
    pthread_attr_destroy(&attr);
  }
  ProbeThreads(const ProbeThreads&) = delete;
  ProbeThreads& operator=(const ProbeThreads&) = delete;
  ~ProbeThreads() {
    open_.store(true, std::memory_order_release);
    for (std::size_t i = 0; i < started_; ++i) pthread_join(handles_[i], nullptr);
  }

  std::size_t started() const noexcept { return started_; }

 private:
  static void* wait(void* arg) {
    const auto* open = static_cast<const std::atomic<bool>*>(arg);
    while (!open->load(std::memory_order_acquire)) std::this_thread::yield();
    return nullptr;
  }

  std::atomic<bool> open_{false};
  pthread_t handles_[kMost];
  std::size_t started_ = 0;
};

// How many of `wanted` threads with `stack` bytes of stack can run at once (no exception escapes).
std::size_t threads_that_start(std::size_t wanted, std::size_t stack) noexcept {
  return ProbeThreads(wanted, stack).started();
}

// Room for a worker beyond its stack: its C runtime thread-local data, its allocator arena and the
// pool's own bookkeeping. Checked once for all workers at start; a worker's thread-local data is
// allocated at its first use and the C runtime aborts the process when it cannot.
constexpr std::size_t kRoomPerWorker = std::size_t{2} << 20;

// Whether `bytes` could be allocated now (and are given back at once).
bool room_free(std::size_t bytes) noexcept {
  void* p = std::malloc(bytes);
  const bool free_enough = p != nullptr;
  std::free(p);
  return free_enough;
}

// The cap and the arena that started the workers live as long as the process: worker threads may
// still run when static objects are destroyed. Held here (atomics, so the stores are kept), they
// stay reachable until exit and leak checkers do not report them.
std::atomic<tbb::global_control*> g_cap{nullptr};
std::atomic<tbb::task_arena*> g_arena{nullptr};

void start_once() noexcept {
  g_pool_process.store(getpid());
  try {
    const int concurrency = tbb::info::default_concurrency();
    const std::size_t wanted = concurrency > 1 ? static_cast<std::size_t>(concurrency - 1) : 0;
    const std::size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
    std::size_t workers = threads_that_start(wanted, stack);
    while (workers > 0 && !room_free(workers * kRoomPerWorker)) workers /= 2;
    // A process-lifetime cap, never released. Set before the pool exists, it also bounds the
    // worker threads the pool will ever make, so the ones started below are all there will be.
    g_cap.store(new tbb::global_control(tbb::global_control::max_allowed_parallelism, workers + 1));
    if (workers == 0) return;
    auto* arena = new tbb::task_arena(static_cast<int>(workers + 1));
    g_arena.store(arena);
    arena->initialize();
    // Give every worker a task that waits for the others (for at most a second), so all of them
    // are started now rather than one by one during later calls, and have each throw and catch
    // once: the C++ runtime allocates a thread's exception data at its first throw, and aborts
    // when it cannot, so a worker's first throw must not come when memory has run out.
    std::atomic<std::size_t> arrived{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    arena->execute([&] {
      tbb::task_group group;
      for (std::size_t i = 0; i <= workers; ++i) {
        group.run([&] {
          try {
            throw 0;
          } catch (int) {
          }
          arrived.fetch_add(1);
          while (arrived.load() <= workers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        });
      }
      group.wait();
    });
    g_workers.store(workers);
  } catch (...) {
    // Whatever could not start, the pool runs with what it has; calls still complete.
  }
  // Once more now that the start has loaded oneTBB's allocator, whose clean-up at exit was
  // registered after the first closing.
  std::atexit(close_at_exit);
}

void start_once_per_process() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, start_once);
  } catch (...) {
  }
}

}  // namespace

PoolPass::PoolPass() noexcept : admitted_(pool_is_ours() && g_exit_gate.enter()) {
  if (admitted_) start_once_per_process();
}

PoolPass::~PoolPass() {
  if (admitted_) g_exit_gate.leave();
}

void start_pool() noexcept { const PoolPass pass; }

void close_pool_for_exit() noexcept { g_exit_gate.close(); }

std::size_t started_workers() noexcept { return g_workers.load(); }

bool pool_is_ours() noexcept {
  const pid_t starter = g_pool_process.load();
  return starter == 0 || starter == getpid();
}

bool threads_can_start(std::size_t count, std::size_t stack, std::size_t room) noexcept {
  if (count > ProbeThreads::kMost) return false;
  const ProbeThreads probe(count, stack);
  if (probe.started() < count) return false;
  return room == 0 || room_free(room);
}

void run_chunks(std::size_t n, std::size_t grain, void* context, ChunkFn fn) {
  if (n == 0) return;
  const std::size_t step = grain == 0 ? 1 : grain;
  const PoolPass pass;
  if (!pass) {
    for (std::size_t begin = 0; begin < n; begin += step) fn(context, begin, begin + std::min(step, n - begin));
    return;
  }
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  std::once_flag first_once;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, step),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      if (failed.load(std::memory_order_relaxed)) return;
                      try {
                        fn(context, r.begin(), r.end());
                        finished.fetch_add(r.size(), std::memory_order_relaxed);
                      } catch (...) {
                        failed.store(true, std::memory_order_relaxed);
                        // std::current_exception refers to the thrown object; it allocates nothing.
                        std::exception_ptr e = std::current_exception();
                        try {
                          std::call_once(first_once, [&] { first = std::move(e); });
                        } catch (...) {
                        }
                      }
                    });
  if (first) std::rethrow_exception(first);
  if (failed.load() || finished.load() != n) throw std::bad_alloc();
}

}  // namespace selvarin::parallel
