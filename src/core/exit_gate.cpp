#include "core/exit_gate.h"

namespace selvarin {

// Sequentially consistent on both sides: either `enter` sees the gate closed, or `close` sees the
// work inside and waits for it.
bool ExitGate::enter() noexcept {
  inside_.fetch_add(1);
  if (!closed_.load()) return true;
  leave();
  return false;
}

void ExitGate::leave() noexcept {
  if (inside_.fetch_sub(1) == 1 && closed_.load()) inside_.notify_all();
}

void ExitGate::close() noexcept {
  close_without_waiting();
  for (int n = inside_.load(); n != 0; n = inside_.load()) inside_.wait(n);
}

void ExitGate::close_without_waiting() noexcept { closed_.store(true); }

void ExitGate::forget_inside() noexcept { inside_.store(0); }

}  // namespace selvarin
