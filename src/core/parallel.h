// The shared thread pool, used so that neither starting it, nor running out of memory in it, nor
// the process's exit can end the process.
//
// `parallel_for(n, grain, body)` calls `body(begin, end)` over disjoint chunks covering [0, n) on
// the pool and returns only when every chunk has run. When a chunk throws, the first exception is
// rethrown on the calling thread; when the pool itself could not allocate what it needed to run
// every chunk, the call throws std::bad_alloc. The pool's worker threads are all started, once per
// process, on first use: their number is what the machine can start at that moment (down to none,
// when no thread can be started), so no later call ever needs a new thread.
//
// Every use of the pool holds a `PoolPass`. Refused (in a forked child, and once the process has
// begun to exit: see there), a loop runs its chunks on the calling thread, one after another, in
// order; the results are the same.
//
// A thread that waits for its own loop runs chunks of other threads' loops meanwhile, so a chunk must
// not wait for anything its thread may hold: it takes no lock of ours and runs no model (every chunk
// body in the engine is work over its inputs; the loop's own record of its first failure, and the
// one-time set-up of a function-local static, whose set-ups run no loop, are the exceptions). In
// exchange a loop may be run holding any lock.
//
// Locks (leaves of the process's order, engine.h): the pool's start-up once-flag, held over the
// start-up: it starts and joins its probe threads, makes the pool's arena and waits on a task group
// whose tasks, run by the new workers and the starting thread, wait for one another for at most a
// second; a thread that comes to it meanwhile waits for all of that. Each loop's own once-flag over
// its first failure, taken by a chunk that throws, inside which the exception is only stored. The
// pool's exit gate (core/exit_gate.h), which a pass holds and which `close_pool_for_exit` waits on
// until the loops inside have ended. Nothing of ours is taken inside any of these.
//
// Thread safety: may be called from any number of threads at once, and from inside a body.
#pragma once

#include <cstddef>
#include <utility>

namespace selvarin::parallel {

using ChunkFn = void (*)(void* context, std::size_t begin, std::size_t end);

// The non-template core of `parallel_for`.
void run_chunks(std::size_t n, std::size_t grain, void* context, ChunkFn fn);

// Admits its holder to the pool, which it starts on first use, and keeps the pool whole while it is
// held. Refused in a process forked from the one that started the pool (fork copies only the
// forking thread, and the pool would wait for workers that are not there) and once the process has
// begun to exit (`close_pool_for_exit`); the holder then does its work on its own thread. Code that
// uses oneTBB directly holds one around that use.
class PoolPass {
 public:
  PoolPass() noexcept;
  ~PoolPass();
  PoolPass(const PoolPass&) = delete;
  PoolPass& operator=(const PoolPass&) = delete;
  explicit operator bool() const noexcept { return admitted_; }

 private:
  bool admitted_;
};

// Starts the pool's workers if that has not happened yet and a pass is given (see PoolPass).
// `parallel_for` does it itself.
void start_pool() noexcept;

// Whether the pool's workers are this process's: not in a process forked from the one that started
// them.
bool pool_is_ours() noexcept;

// For the process's exit: waits for the loops on the pool to end and refuses every later pass, so
// that no loop runs on the pool, and the pool does not start, while the C library's exit destroys
// the static objects of the pool's library. Registered as an exit function when this code is loaded
// (after the pool's library, whose objects are destroyed after it) and again once the pool has
// started (which loads more of that library); a host that knows of its exit earlier, as an
// interpreter that has finalized does, calls it then. Idempotent.
void close_pool_for_exit() noexcept;

// The number of worker threads the pool started (0 before `start_pool`, or when none could start).
std::size_t started_workers() noexcept;

// Whether `count` (at most 1024) more threads with `stack` bytes of stack (0: the default size)
// could run at once right now, with `room` bytes still free beside them. Starts that many threads
// that only wait for one another, then ends them; for code that starts threads of its own and
// cannot survive one of them failing to start.
bool threads_can_start(std::size_t count, std::size_t stack, std::size_t room) noexcept;

template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
  using B = std::remove_reference_t<Body>;
  run_chunks(n, grain, const_cast<void*>(static_cast<const void*>(&body)),
             [](void* context, std::size_t begin, std::size_t end) { (*static_cast<B*>(context))(begin, end); });
}

}  // namespace selvarin::parallel
