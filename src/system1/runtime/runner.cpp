#include "system1/runtime/runner.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

namespace selvarin::runtime::detail {
namespace {

// How many runners a thread records being warm for. A thread that calls one engine runs the
// sessions of its two models (the decider's and the embedder's) and, across a reload, the replaced
// model's session, which finishes the calls that still hold it, beside its successor's: four. A
// thread that runs more is cold again for the oldest runner it recorded, which only costs it one
// probe before its next job of that runner.
constexpr std::size_t kWarmRunnersKept = 4;

// The runners a thread has run jobs of on itself, most recent last written.
struct WarmRunners {
  std::uint64_t ids[kWarmRunnersKept];
  std::size_t next;
};

// Each thread's record hangs from a key of the C library's thread-specific data, not a thread_local
// object: the C library makes a loaded library's thread-local storage at a thread's first touch and
// ends the process when it cannot, while reading a key's value never allocates and setting one
// reports a failure. The record itself is allocated once the thread has run a job on itself with
// plenty of memory; it is freed when the thread ends. Null when no key is left.
pthread_key_t* warm_key() {
  static pthread_key_t key;
  static const bool made =
      pthread_key_create(&key, [](void* record) { delete static_cast<WarmRunners*>(record); }) == 0;
  return made ? &key : nullptr;
}

WarmRunners* warm_runners() {
  pthread_key_t* key = warm_key();
  return key != nullptr ? static_cast<WarmRunners*>(pthread_getspecific(*key)) : nullptr;
}

std::atomic<std::uint64_t> runners_made{0};

// Makes the calling thread's exception data of the C++ runtime (at its first exception).
void make_exception_data() {
  try {
    throw 0;
  } catch (int) {
  }
}

}  // namespace

struct Runner::State {
  std::mutex turn;   // held by the caller whose job is given or running
  std::mutex mutex;  // guards the fields below
  std::condition_variable given;  // a job was given, or stop
  std::condition_variable done;   // the given job was done
  void (*job)(void*) = nullptr;   // given by the caller, cleared by the thread when done
  void* context = nullptr;
  bool stop = false;
  std::exception_ptr failure;     // what the job threw
  pthread_t thread{};
};

Runner::Runner()
    : state_(new State), id_(runners_made.fetch_add(1, std::memory_order_relaxed) + 1), owner_(getpid()) {
  if (pthread_create(&state_->thread, nullptr, loop, state_) != 0) {
    delete state_;
    throw std::bad_alloc();
  }
}

Runner::~Runner() {
  // In a forked child the parent's thread may have been waiting on `given` when the process was
  // copied: the copy of the condition variable still counts it, so destroying it would wait for
  // ever, and the mutexes may have been copied held. The state is left to the process's end.
  if (forked()) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->given.notify_one();
  pthread_join(state_->thread, nullptr);
  delete state_;
}

bool Runner::forked() const { return getpid() != owner_; }

void Runner::hand_over_erased(void (*fn)(void*), void* context) {
  State& s = *state_;
  std::lock_guard<std::mutex> turn(s.turn);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.job = fn;
    s.context = context;
  }
  s.given.notify_one();
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.done.wait(lock, [&s] { return s.job == nullptr; });
  }
  if (s.failure) std::rethrow_exception(std::exchange(s.failure, nullptr));
}

void* Runner::loop(void* state) {
  State& s = *static_cast<State*>(state);
  make_exception_data();
  std::unique_lock<std::mutex> lock(s.mutex);
  while (true) {
    s.given.wait(lock, [&s] { return s.job != nullptr || s.stop; });
    if (s.job == nullptr) return nullptr;
    lock.unlock();
    try {
      s.job(s.context);
    } catch (...) {
      s.failure = std::current_exception();  // refers to the thrown object; allocates nothing
    }
    lock.lock();
    s.job = nullptr;
    s.done.notify_one();
  }
}

Runner::Here Runner::may_run_here() const {
  if (const WarmRunners* w = warm_runners()) {
    for (std::uint64_t id : w->ids) {
      if (id == id_) return Here::warm;
    }
  }
  if (forked()) return Here::warm;  // no thread to hand over to
  if (!memory_is_plentiful()) return Here::no;
  make_exception_data();
  return Here::becoming_warm;
}

void Runner::mark_warm() const {
  WarmRunners* w = warm_runners();
  if (w == nullptr) {
    pthread_key_t* key = warm_key();
    if (key == nullptr) return;
    w = new (std::nothrow) WarmRunners{};
    if (w == nullptr) return;
    if (pthread_setspecific(*key, w) != 0) {
      delete w;
      return;
    }
  }
  w->ids[w->next] = id_;
  w->next = (w->next + 1) % kWarmRunnersKept;
}

bool memory_is_plentiful() {
  void* p = mmap(nullptr, kThreadArenaBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, kThreadArenaBytes);
  return true;
}

}  // namespace selvarin::runtime::detail
