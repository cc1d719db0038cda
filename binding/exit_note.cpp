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

PyObject* note_exit(PyObject*, PyObject*) {
  g_started_before_exit.store(g_calls_started.load(std::memory_order_relaxed));
  g_exiting_thread.store(PyThreadState_Get());
  Py_RETURN_NONE;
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
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return -1;
  PyObject* function = PyCFunction_NewEx(&note, nullptr, nullptr);
  PyObject* done = function != nullptr ? PyObject_CallMethod(atexit, "register", "O", function) : nullptr;
  Py_XDECREF(done);
  Py_XDECREF(function);
  Py_DECREF(atexit);
  return done != nullptr ? 0 : -1;
}

}  // namespace selvarin::binding
