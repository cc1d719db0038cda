#include "system1/runtime/exit_gate.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace selvarin::runtime::detail {

namespace {

// Written once, before the fork handler that reads it is registered: the handler reaches the gate
// without the guard of runtime_gate's static, which a fork may copy held by another thread.
ExitGate* process_gate = nullptr;

void forget_inside_in_child() { process_gate->forget_inside(); }

}  // namespace

ExitGate& runtime_gate() {
  static ExitGate* const gate = [] {
    process_gate = new ExitGate;
    pthread_atfork(nullptr, nullptr, forget_inside_in_child);
    return process_gate;
  }();
  return *gate;
}

namespace {

// The process that registered the first closing, whose threads the runtime's static objects hold;
// 0 before.
std::atomic<pid_t> registered_in{0};

void remember_registering_process() {
  pid_t none = 0;
  registered_in.compare_exchange_strong(none, getpid());
}

// In a process forked from the one that registered the first closing, ends the process at once
// with `status` (see the header).
void end_if_forked(int status) {
  if (getpid() == registered_in.load()) return;
  std::fflush(nullptr);
  _exit(status);
}

void close_at_exit(int status, void*) {
  runtime_gate().close_without_waiting();
  end_if_forked(status);
}

void close_and_wait_at_exit(int status, void*) {
  runtime_gate().close();
  end_if_forked(status);
}

}  // namespace

void close_runtime_gate_at_exit() {
  remember_registering_process();
  on_exit(close_at_exit, nullptr);
}

void close_runtime_gate_and_wait_at_exit() {
  remember_registering_process();
  on_exit(close_and_wait_at_exit, nullptr);
}

}  // namespace selvarin::runtime::detail
