// The process's gate around every call a session makes into ONNX Runtime, and what the process
// does at its exit and in its forked children about it. Internal to the runtime: the loader
// registers the first closing once the library is loaded and closes the gate for a host's exit
// (runtime.h); the sessions hold a pass around every call into the runtime and register the second
// closing after the first session (session.cpp). The units test it on their own. The loader's own
// calls into the runtime (opening the library, reading its version, fetching its API table) pass no
// gate: they come before any session's pass (the first makes the gate, unless a closing for the
// host's exit did), and a closing does not stop them.
//
// Every call of a session into the runtime holds the gate for its duration. At exit it is closed
// before the C library runs the destructors of the runtime's static objects made before the
// closing was registered, so a call in flight on another thread finishes against a whole runtime
// and no call starts against a half-destroyed one. The objects the runtime makes later (most of
// them during the process's first session) are destroyed before: a host that can exit then closes
// the gate itself first (close_onnx_runtime_for_exit, runtime.h).
//
// The runtime's static objects hold threads of the process that made them (thread pools, their
// condition variables and std::thread objects): in a forked child, where those threads do not
// exist, destroying them waits for ever or terminates the process. So a forked child's exit ends
// the process right after the closing, with its exit status and its C streams flushed, before the
// exit functions registered earlier run.
//
// Locks: the gate is the process's ExitGate (core/exit_gate.h), with no lock of its own. It is made
// at its first use (a pass or a closing) by the one-time set-up of a function-local static in
// `runtime_gate`, which allocates it and registers a fork handler with pthread_atfork; a thread that
// needs the gate meanwhile waits for that set-up. Past it, passing never waits (so a call may pass
// the gate inside the model's run locks, engine.h); a closing waits until the calls inside have
// left, so its caller holds nothing that such a call waits for.
#pragma once

#include "core/exit_gate.h"

namespace selvarin::runtime::detail {

// The process's gate, made at its first use and never destroyed (exit functions use it). Made with
// a fork handler that forgets the calls inside in the child.
ExitGate& runtime_gate();

// Holds the process's gate for its lifetime, when it was admitted.
class RuntimePass : public ExitPass {
 public:
  RuntimePass() noexcept : ExitPass(runtime_gate()) {}
};

// The closings of the process's gate at exit, each registered as an exit function; a failed
// registration is dropped. Exit functions run in the reverse order of their registration, so the
// loader registers the first right after the runtime is loaded (its static objects' destructors
// registered before), and the sessions the second once the first session is made (most of the
// runtime's function-local static objects are made by then).
//
// Only the second waits for the calls inside: one registered earlier may run after the destruction
// of objects a call inside uses, and waiting would only keep that call running against them.
// In a process forked from the one that registered the first closing, either ends the process with
// its exit status once the gate is closed (see above).
void close_runtime_gate_at_exit();
void close_runtime_gate_and_wait_at_exit();

}  // namespace selvarin::runtime::detail
