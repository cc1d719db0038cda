// Engine calls and the interpreter's exit.
//
// An interpreter exits in two steps. First threading's shutdown (it joins the non-daemon threads)
// and the exit functions run: the interpreter is whole, so a call in flight on a daemon thread
// answers as usual, and an exit function that stops such a thread and joins it returns. Then the
// interpreter finalizes: from that moment a thread other than the exiting one must not take the
// interpreter lock back (CPython ends such a thread as it tries, by pthread_exit, which unwinds its
// stack; 3.10 may let it run on the freed interpreter; 3.14 parks it for ever). So a call that
// comes back once the interpreter finalizes gives up unchanged and waits, holding no engine lock,
// for the process to end, where it would have taken the lock back (see CallTicket).
//
// What the engine reads is the interpreter's own state: CPython's finalizing flag (read without the
// interpreter lock, as the flag is atomic) and the thread that runs the exit, which threading's
// shutdown names to the module as the exit begins. A program that runs the exit functions itself
// and goes on (`atexit._run_exitfuncs()`) changes neither, so its calls answer; only the real exit
// finalizes.
//
// Locks: none. The test reads two atomics and CPython's atomic flag; the exiting thread is named
// with the interpreter lock held, by threading's shutdown.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace selvarin::binding {

// Whether a call that let the interpreter lock go from `released` must no longer take it back: the
// interpreter finalizes on another thread. Needs no lock.
bool left_behind_by_exit(PyThreadState* released);

// Finds the interpreter's finalizing flag and has threading's shutdown name the exiting thread
// (importing threading, so that the exit runs that shutdown at all). Once per process, with the
// interpreter lock held; -1 with a Python error set when it fails.
int watch_interpreter_exit();

}  // namespace selvarin::binding
