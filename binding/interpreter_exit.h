// Engine calls and the interpreter's exit.
//
// An interpreter exits in two steps. First threading's shutdown (it joins the non-daemon threads)
// and the exit functions run: the interpreter is whole, so a call in flight on a daemon thread
// answers as usual, and an exit function that stops such a thread and joins it returns. Then the
// interpreter finalizes: from that moment a thread other than the exiting one must not take the
// interpreter lock back (CPython 3.10 to 3.13 end such a thread as it tries, by pthread_exit, which
// unwinds its stack; 3.10 may also let it run on the freed interpreter; 3.14 parks it for ever). So
// a call that comes back once the interpreter finalizes gives up unchanged and waits where it would
// have taken the lock back, for the process to end (see CallTicket). The exiting thread's own calls
// made while it finalizes (a destructor's, a weakref callback's) answer.
//
// What the engine reads is the interpreter's own state: CPython's finalizing flag (read without the
// interpreter lock, as the flag is atomic) and the thread that runs the exit. threading's shutdown
// names that thread to the module as the exit begins; a module first imported once that shutdown
// has begun (lazily, by a worker that the shutdown joins, or by a daemon thread while exit
// functions run) takes threading's main thread, which the shutdown runs on. A program that runs
// the exit functions itself and goes on (`atexit._run_exitfuncs()`) changes neither, so its calls
// answer; only the real exit finalizes.
//
// A call that finds the interpreter not yet finalizing and then takes the lock back may meet the
// finalizing begun in between. 3.10 to 3.13 then end the thread by unwinding its stack, which lets
// go of every engine lock on its way; 3.14 parks it where it waits, with whatever it holds: a
// write's store lock or a learn's `learner`, as it hands its reply over (ReplySink), so that a
// later call of the exiting thread on that engine waits for ever. Nothing can close that window from
// outside CPython's lock: the test and the taking are not one step.
//
// Locks: none. The tests read two atomics and CPython's atomic flag; the exiting thread is named
// with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace selvarin::binding {

// Whether a call that let the interpreter lock go on this thread must no longer take it back: the
// interpreter finalizes on another thread. Needs no lock.
bool left_behind_by_exit() noexcept;

// Whether the interpreter finalizes on this thread: every other Python thread is then ended or
// parked for good as it takes the interpreter lock back. Needs no lock.
bool finalizing_on_this_thread() noexcept;

// Finds the interpreter's finalizing flag and learns which thread will run the exit: threading's
// shutdown names it (importing threading, so that the exit runs that shutdown at all), or, once that
// shutdown has begun, threading's main thread. Once per process, with the interpreter lock held; -1
// with a Python error set when it fails.
int watch_interpreter_exit();

}  // namespace selvarin::binding
