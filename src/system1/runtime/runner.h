// The threads that call into ONNX Runtime, and the gate every such call passes. Internal to the
// runtime's sessions (session.cpp); the units test it on their own.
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
// The RuntimeGate is process-wide: every call into the runtime holds it for its duration. At exit it
// is closed before the C library runs the destructors of the runtime's static objects made before
// the closing was registered (close_runtime_gate_at_exit), so a call in flight on another thread
// finishes against a whole runtime and no call starts against a half-destroyed one. The objects the
// runtime makes later (most of them during the process's first session) are destroyed before: a
// host that can exit then closes the gate itself first (close_onnx_runtime_for_exit, runtime.h).
#pragma once

#include <sys/types.h>

#include <atomic>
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

// Does an address-space reservation as large as a new thread's allocation arena succeed? Released
// at once.
bool memory_is_plentiful();

// Counts the calls inside the runtime; closed, it lets none in.
class RuntimeGate {
 public:
  // Admits a call unless the gate is closed; an admitted call must `leave`.
  bool enter();
  void leave();
  // Lets no call in from now on and waits for the calls inside to leave. Idempotent.
  void close();
  void close_without_waiting();
  // In a forked child no other thread exists, so none is inside.
  void forget_inside();

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> closed_{false};
};

// The process's gate.
RuntimeGate& runtime_gate();

// Holds the process's gate for its lifetime, when it was admitted.
class RuntimePass {
 public:
  RuntimePass() : admitted_(runtime_gate().enter()) {}
  RuntimePass(const RuntimePass&) = delete;
  RuntimePass& operator=(const RuntimePass&) = delete;
  ~RuntimePass() {
    if (admitted_) runtime_gate().leave();
  }
  explicit operator bool() const { return admitted_; }

 private:
  bool admitted_;
};

// Registers the closing of the process's gate as an exit function, and its reset in forked
// children (once). Exit functions run in the reverse order of their registration, so this is called
// right after the runtime is loaded (its static objects' destructors registered before) and again
// once the first session is made (most of the runtime's function-local static objects are made by
// then); a failed registration is dropped. `wait`: whether the exit function waits for the calls
// inside. Only one registered after the first session does: one registered earlier may run after
// the destruction of objects a call inside uses, and waiting would only keep that call running
// against them. In a process forked from the one that registered it first, the exit function ends
// the process at once with its status, so that the runtime's static objects, which hold the
// parent's threads, are not destroyed there.
void close_runtime_gate_at_exit(bool wait);

}  // namespace selvarin::runtime::detail
