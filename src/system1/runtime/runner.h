// The threads that call into ONNX Runtime for a session. Internal to the runtime's sessions
// (session.cpp); the units test it on their own.
//
// The runtime makes a thread's own data at that thread's first call into it (its thread-local
// storage, the C library's records of the destructors of its thread-local objects), and the C
// library ends the process when it cannot allocate them; the C++ runtime's exception data of a
// thread, made at its first exception, is in the same case when the C++ runtime was loaded with the
// engine. So a thread may call into the runtime only once that data exists, or while there is
// plenty of memory to make it:
//
// - every session has a Runner, a thread of its own that makes its exception data at start and on
//   which the session is created and warmed up with a first run, so its data exists before any
//   caller runs;
// - `Runner::run` runs a job on the calling thread when that thread has already run a job of this
//   runner on itself (it is warm for this session), or when memory is plentiful (an address-space
//   probe of a new thread's allocation arena succeeds); otherwise it hands the job to the runner's
//   thread and waits. Running out of memory in a run then fails the run instead of ending the
//   process, and in the common case there is no hand-over at all;
// - in a process forked from the one that started the runner, the thread does not exist (fork
//   copies only the forking thread) and its locks may have been copied held: every job runs on the
//   calling thread, and the runner's own state is left alone, never destroyed nor waited on.
//
// Whatever thread runs a job, the calls into the runtime it makes pass the process's gate
// (exit_gate.h).
//
// Locks: a runner's `turn`, held by a caller from handing its job over until the job is done (so
// callers take turns), and inside it the runner's state mutex, never held while a job runs; the
// thread takes the state mutex only between jobs, the destructor only to stop it. `run` may make
// the key of the threads' warm records (the one-time set-up of a function-local static). The
// runner's thread runs only the jobs handed to it (a session's creation, which takes the shared
// environment's lock every time; its warm-up; runs of cold callers whose probe failed; its
// release). It takes no engine lock and never the interpreter lock, so a caller may hand a job over
// holding any lock of ours, the interpreter lock included (an engine's release does; engine.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>

namespace selvarin::runtime::detail {

class Runner {
 public:
  // Starts the thread; std::bad_alloc when it cannot.
  Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Stops and joins the thread. In a forked child only the calling thread exists: the state shared
  // with the parent's thread is left as it is (see above).
  ~Runner();

  // Calls `job()` on the runner's thread and waits for it; what the job throws is thrown here.
  // Callers take turns. In a forked child the calling thread runs the job.
  template <class Job>
  void hand_over(Job& job) {
    if (forked()) return job();
    hand_over_erased(&call<Job>, &job);
  }

  // Calls `job()` on the calling thread when that thread may call the runtime for this runner's
  // session (see above), else hands it over.
  template <class Job>
  void run(Job& job) {
    const Here here = may_run_here();
    if (here == Here::no) return hand_over(job);
    job();
    if (here == Here::becoming_warm) mark_warm();
  }

  // Is this process a fork of the one that started the runner?
  bool forked() const;

 private:
  enum class Here : std::uint8_t { no, warm, becoming_warm };
  struct State;

  template <class Job>
  static void call(void* job) {
    (*static_cast<Job*>(job))();
  }
  void hand_over_erased(void (*fn)(void*), void* context);
  Here may_run_here() const;
  void mark_warm() const;
  static void* loop(void* state);

  State* state_;        // shared with the thread; left behind in a forked child
  const std::uint64_t id_;  // this runner among all of the process's, for the warm threads' records
  const pid_t owner_;   // the process the thread runs in
};

// The address space a new thread's first allocation may reserve: an allocation arena of the C
// library, 64 MiB on 64-bit Linux (twice the largest threshold above which it maps a block on its
// own). The data the runtime makes for a thread is far smaller.
inline constexpr std::size_t kThreadArenaBytes = std::size_t{64} << 20;

// Does an address-space reservation of kThreadArenaBytes succeed? Released at once.
bool memory_is_plentiful();

}  // namespace selvarin::runtime::detail
