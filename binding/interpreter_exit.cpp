#include "interpreter_exit.h"

#include <dlfcn.h>

#include <atomic>

namespace selvarin::binding {
namespace {

// CPython's test of its finalizing flag: public from 3.13, an exported private function before. The
// stable ABI offers neither, so it is looked up in the running interpreter. Where neither exists the
// interpreter is never seen finalizing and ends (or, from 3.14, parks) a late thread itself.
using FinalizingTest = int (*)();
std::atomic<FinalizingTest> g_finalizing{nullptr};

// The thread that runs the interpreter's exit, named by threading's shutdown (its calls made while
// the interpreter finalizes, from a destructor say, answer). Until it is named, nobody is left
// behind.
std::atomic<PyThreadState*> g_exiting_thread{nullptr};

// Run by threading's shutdown on the exiting thread, where an exception would skip the joining of
// the non-daemon threads: it never fails.
PyObject* exit_begins(PyObject*, PyObject*) {
  g_exiting_thread.store(PyThreadState_Get());
  Py_RETURN_NONE;
}

FinalizingTest find_finalizing_test() {
  for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
    if (void* found = dlsym(RTLD_DEFAULT, name)) return reinterpret_cast<FinalizingTest>(found);
  }
  return nullptr;
}

}  // namespace

bool left_behind_by_exit(PyThreadState* released) {
  const FinalizingTest finalizing = g_finalizing.load(std::memory_order_relaxed);
  PyThreadState* exiting = g_exiting_thread.load();
  return finalizing != nullptr && exiting != nullptr && exiting != released && finalizing() != 0;
}

int watch_interpreter_exit() {
  g_finalizing.store(find_finalizing_test(), std::memory_order_relaxed);
  static PyMethodDef begins = {"_exit_begins", exit_begins, METH_NOARGS, nullptr};
  PyObject* threading = PyImport_ImportModule("threading");
  if (threading == nullptr) return -1;
  PyObject* hook = PyObject_GetAttrString(threading, "_register_atexit");
  Py_DECREF(threading);
  if (hook == nullptr) {
    // A threading without the hook: the exiting thread stays unknown, and CPython meets the late
    // threads itself.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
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
  // "can't register atexit after shutdown": the exit has begun, and imports the module itself (an
  // exit function does) on the exiting thread.
  PyErr_Clear();
  g_exiting_thread.store(PyThreadState_Get());
  return 0;
}

}  // namespace selvarin::binding
