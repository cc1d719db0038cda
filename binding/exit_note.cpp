#include "exit_note.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace selvarin::binding {
namespace {

// The thread that runs the interpreter's exit, once its exit functions have begun (the non-daemon
// threads have been joined by then).
std::atomic<PyThreadState*> g_exiting_thread{nullptr};

// Every call takes a number when it starts, with the interpreter lock held; the exit note records
// how many had started. Only those were in flight when the exit began: a later call, made by an
// exit function or by a thread it starts and may join, must answer.
std::atomic<std::uint64_t> g_calls_started{0};
std::atomic<std::uint64_t> g_started_before_exit{0};

// Read and written with the interpreter lock held. `g_exiting`: the interpreter's exit has begun,
// told by threading's shutdown, which the interpreter runs only at its exit, before it joins the
// non-daemon threads. Until then the exit functions run only when a program runs them early
// (`atexit._run_exitfuncs()`) and goes on: the note then leaves every call to answer, and since
// such a run clears the list it ran, `g_note_spent` says the note must be registered again.
bool g_exiting = false;
bool g_note_spent = false;
PyObject* g_note = nullptr;  // the note's function, for the process's lifetime

PyObject* note_exit(PyObject*, PyObject*) {
  if (!g_exiting) {
    g_note_spent = true;
    Py_RETURN_NONE;
  }
  g_started_before_exit.store(g_calls_started.load(std::memory_order_relaxed));
  g_exiting_thread.store(PyThreadState_Get());
  Py_RETURN_NONE;
}

int register_note() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return -1;
  PyObject* done = PyObject_CallMethod(atexit, "register", "O", g_note);
  Py_XDECREF(done);
  Py_DECREF(atexit);
  return done != nullptr ? 0 : -1;
}

// Run by threading's shutdown, where an exception would skip the joining of the non-daemon threads:
// it never fails. A note spent by an early run goes back among the exit functions as the last
// registered, so it runs first of them; when that cannot be done (no memory), the calls in flight
// on daemon threads meet the interpreter's own end instead of waiting for the process's.
PyObject* exit_begins(PyObject*, PyObject*) {
  g_exiting = true;
  if (g_note_spent) {
    if (register_note() == 0) {
      g_note_spent = false;
    } else {
      PyErr_Clear();
    }
  }
  Py_RETURN_NONE;
}

// Has threading's shutdown call `exit_begins`, with threading imported so that the interpreter's
// exit runs that shutdown at all. Where threading has no such hook, or its shutdown has already
// begun (the module is imported during the exit), every run of the note is the exit's.
int hear_of_the_exit() {
  static PyMethodDef begins = {"_exit_begins", exit_begins, METH_NOARGS, nullptr};
  PyObject* threading = PyImport_ImportModule("threading");
  if (threading == nullptr) return -1;
  PyObject* hook = PyObject_GetAttrString(threading, "_register_atexit");
  Py_DECREF(threading);
  if (hook == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    g_exiting = true;
    return 0;
  }
  PyObject* function = PyCFunction_NewEx(&begins, nullptr, nullptr);
  PyObject* done = function != nullptr ? PyObject_CallFunctionObjArgs(hook, function, nullptr) : nullptr;
  Py_XDECREF(function);
  Py_DECREF(hook);
  if (done != nullptr) {
    Py_DECREF(done);
    return 0;
  }
  if (function == nullptr || !PyErr_ExceptionMatches(PyExc_RuntimeError)) return -1;
  PyErr_Clear();  // "can't register atexit after shutdown"
  g_exiting = true;
  return 0;
}

}  // namespace

CallTicket release_interpreter() {
  const std::uint64_t number = g_calls_started.fetch_add(1, std::memory_order_relaxed);
  return {PyEval_SaveThread(), number};
}

bool left_behind_by_exit(const CallTicket& call) {
  PyThreadState* exiting = g_exiting_thread.load();
  return exiting != nullptr && exiting != call.released && call.number < g_started_before_exit.load();
}

void take_interpreter_back(const CallTicket& call) {
  while (left_behind_by_exit(call)) std::this_thread::sleep_for(std::chrono::hours(1));
  PyEval_RestoreThread(call.released);
}

int register_exit_note() {
  static PyMethodDef note = {"_note_exit", note_exit, METH_NOARGS, nullptr};
  if (g_note == nullptr) {
    g_note = PyCFunction_NewEx(&note, nullptr, nullptr);
    if (g_note == nullptr) return -1;
  }
  if (hear_of_the_exit() < 0) return -1;
  return register_note();
}

}  // namespace selvarin::binding
