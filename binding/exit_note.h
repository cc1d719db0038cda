// Engine calls and the interpreter's exit.
//
// At interpreter shutdown CPython ends a daemon thread that tries to take the interpreter lock back
// (on Linux by pthread_exit, which unwinds the thread's stack); a thread inside an engine call then
// ends at the point where it would take the lock. Some versions instead let a thread that comes
// back late run on the freed interpreter. So once the interpreter's exit functions have begun, a
// call that was already in flight on another thread must not touch the interpreter again: it waits
// for the process to end where it would take the lock back, holding no engine lock, and its reply
// sink refuses the reply so the call gives up unchanged. Calls made after that, by the exit
// functions or by threads they start, answer as usual.
//
// Only the interpreter's real exit counts, which runs threading's shutdown (it joins the non-daemon
// threads) before the exit functions. A program may run the exit functions itself earlier and go
// on (`atexit._run_exitfuncs()`, as some servers do before they really end): that run leaves every
// call to answer, so a non-daemon thread can still be joined, and the note goes back among the exit
// functions of the real exit (running first of them, since it is registered last).
//
// Every engine call (and construction) goes through `release_interpreter` and
// `take_interpreter_back`, with the interpreter lock held before and after.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace selvarin::binding {

// One engine call: the thread state it released the interpreter lock from, and its number (calls
// are numbered in the order they start).
struct CallTicket {
  PyThreadState* released;
  std::uint64_t number;
};

// Numbers the call and lets the interpreter lock go for it.
CallTicket release_interpreter();

// Whether the interpreter's exit has begun on another thread while `call` was in flight.
bool left_behind_by_exit(const CallTicket& call);

// Takes the interpreter lock back after an engine call. A call left behind by the interpreter's
// exit waits here until the process ends instead.
void take_interpreter_back(const CallTicket& call);

// Registers the exit note among the interpreter's exit functions, and with threading's shutdown
// (importing threading) the hook that tells the real exit from an early run. Once per process.
int register_exit_note();

}  // namespace selvarin::binding
