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

// The thread that runs the interpreter's exit, by its thread identifier (0 until it is known). A
// call's thread is the one that let the lock go, and the exiting thread is alive for as long as the
// identifier is read, so no other thread can have it then.
std::atomic<unsigned long> g_exiting_thread{0};

bool finalizing() noexcept {
  const FinalizingTest test = g_finalizing.load(std::memory_order_relaxed);
  return test != nullptr && test() != 0;
}

// Run by threading's shutdown on the exiting thread, where an exception would skip the joining of
// the non-daemon threads: it never fails.
PyObject* exit_begins(PyObject*, PyObject*) {
  g_exiting_thread.store(PyThread_get_thread_ident());
  Py_RETURN_NONE;
}

FinalizingTest find_finalizing_test() {
  for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
    if (void* found = dlsym(RTLD_DEFAULT, name)) return reinterpret_cast<FinalizingTest>(found);
  }
  return nullptr;
}

// Names threading's main thread as the exiting one: threading's shutdown runs on it.
int name_the_main_thread(PyObject* threading) {
  PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
  PyObject* ident = main != nullptr ? PyObject_GetAttrString(main, "ident") : nullptr;
  Py_XDECREF(main);
  if (ident == nullptr) return -1;
  const unsigned long id = PyLong_AsUnsignedLong(ident);
  Py_DECREF(ident);
  if (PyErr_Occurred()) return -1;
  g_exiting_thread.store(id);
  return 0;
}

// Has threading's shutdown name the exiting thread, or names it at once when that shutdown has
// begun (it no longer takes functions then, and has run or is running on threading's main thread).
int learn_the_exiting_thread(PyObject* threading) {
  PyObject* hook = PyObject_GetAttrString(threading, "_register_atexit");
  if (hook == nullptr) {
    // A threading without the hook: the exiting thread stays unknown, and CPython meets the late
    // threads itself.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  static PyMethodDef begins = {"_exit_begins", exit_begins, METH_NOARGS, nullptr};
  PyObject* function = PyCFunction_NewEx(&begins, nullptr, nullptr);
  PyObject* done = function != nullptr ? PyObject_CallFunctionObjArgs(hook, function, nullptr) : nullptr;
  Py_XDECREF(function);
  Py_DECREF(hook);
  if (done != nullptr) {
    Py_DECREF(done);
    return 0;
  }
  // "can't register atexit after shutdown": the import comes during the exit, on whichever thread.
  if (function == nullptr || !PyErr_ExceptionMatches(PyExc_RuntimeError)) return -1;
  PyErr_Clear();
  return name_the_main_thread(threading);
}

}  // namespace

bool left_behind_by_exit() noexcept {
  const unsigned long exiting = g_exiting_thread.load();
  return exiting != 0 && exiting != PyThread_get_thread_ident() && finalizing();
}

bool finalizing_on_this_thread() noexcept {
  const unsigned long exiting = g_exiting_thread.load();
  return exiting != 0 && exiting == PyThread_get_thread_ident() && finalizing();
}

int watch_interpreter_exit() {
  g_finalizing.store(find_finalizing_test(), std::memory_order_relaxed);
  PyObject* threading = PyImport_ImportModule("threading");
  if (threading == nullptr) return -1;
  const int rc = learn_the_exiting_thread(threading);
  Py_DECREF(threading);
  return rc;
}

}  // namespace selvarin::binding
