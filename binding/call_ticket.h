// Every release and take-back of the interpreter lock around engine work.
//
// A call lets the lock go for the whole of its engine work and takes it back at its end (and, for
// the reply's str, once inside: see StrSink); the fork hook lets it go while it closes the fork
// gate. A thread that comes back once the interpreter finalizes on another thread is left behind
// by the exit (interpreter_exit.h): it does not take the lock back but waits here until the process
// ends.
//
// Every engine call (and construction), and the fork hook's closing of the gate, go through
// `release_interpreter` and `take_interpreter_back`, with the interpreter lock held before and
// after.
//
// Locks: the interpreter lock only, the last of the process's order (engine.h). A call takes it
// back here holding no engine lock, and parks holding none; the fork hook takes it back, or parks,
// holding the fork gate closed, which the exiting thread's calls then pass (fork_gate.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace selvarin::binding {

// One engine call: the thread state it released the interpreter lock from.
struct CallTicket {
  PyThreadState* released;
};

// Lets the interpreter lock go for a call.
CallTicket release_interpreter();

// Takes the interpreter lock back after an engine call. A call left behind by the interpreter's
// exit waits here until the process ends instead.
void take_interpreter_back(const CallTicket& call);

}  // namespace selvarin::binding
