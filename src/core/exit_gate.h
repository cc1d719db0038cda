// A gate that the process's exit closes for good, around work that must not run while a library's
// static objects are destroyed (the thread pool's, ONNX Runtime's).
//
// Work that passes the gate is counted for its duration; closed, the gate admits nothing more, and
// its closing waits for the work inside to end. So a closing run as the exit begins lets the work in
// flight on other threads finish against a whole library, and later work takes its other way
// (runs without the library, or fails) instead of meeting one half destroyed. The owner of a gate
// registers its closings and, in a forked child, where the threads inside have no copy, forgets
// them (`forget_inside`).
//
// Locks: none; a counter and a flag. `enter` and `leave` never wait, so work may pass the gate
// inside any lock; `close` waits on the counter (an atomic wait) until the work inside has left, so
// its caller must hold nothing that such work waits for.
//
// Thread safety: every member may be called from any number of threads at once. Trivially
// destructible, so exit functions may still use a gate of static storage.
#pragma once

#include <atomic>

namespace selvarin {

class ExitGate {
 public:
  // Admits work unless the gate is closed; admitted work must `leave`.
  bool enter() noexcept;
  void leave() noexcept;
  // Admits nothing from now on and waits for the work inside to leave. Idempotent.
  void close() noexcept;
  void close_without_waiting() noexcept;
  // In a forked child no other thread exists, so nothing is inside.
  void forget_inside() noexcept;

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> closed_{false};
};

// Holds `gate` for its lifetime, when it was admitted.
class ExitPass {
 public:
  explicit ExitPass(ExitGate& gate) noexcept : gate_(gate), admitted_(gate.enter()) {}
  ExitPass(const ExitPass&) = delete;
  ExitPass& operator=(const ExitPass&) = delete;
  ~ExitPass() {
    if (admitted_) gate_.leave();
  }
  explicit operator bool() const noexcept { return admitted_; }

 private:
  ExitGate& gate_;
  bool admitted_;
};

}  // namespace selvarin
