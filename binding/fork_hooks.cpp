/*
 * Registers the module's fork handling. Before a fork, the engine's fork gate is closed with the
 * interpreter lock let go; in the parent it is reopened afterwards. The child's opening is
 * installed through the gate itself, along with the test that tells an abandoned fork.
 */
#include "fork_hooks.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <iterator>

#include "call_ticket.h"
#include "engine/fork_gate.h"
#include "interpreter_exit.h"

namespace selvarin::binding {
namespace {

// fork runs the hooks with the interpreter lock held, so it is let go while the gate closes.
PyObject* fork_before(PyObject*, PyObject*) {
  // This is the same release and take-back an engine call uses, so a thread that the exit left
  // behind parks here too.
  const CallTicket closing = release_interpreter();
  engine::fork_gate::close();
  take_interpreter_back(closing);
  Py_RETURN_NONE;
}

PyObject* fork_after_in_parent(PyObject*, PyObject*) {
  engine::fork_gate::reopen();
  Py_RETURN_NONE;
}

}  // namespace

int register_fork_hooks() {
  // A failure here is reported as MemoryError.
  if (!engine::fork_gate::open_in_every_child()) {
    PyErr_NoMemory();
    return -1;
  }
  engine::fork_gate::set_abandoned_forks_test(finalizing_on_this_thread);
  static PyMethodDef hooks[] = {
      {"_before_fork", fork_before, METH_NOARGS, nullptr},
      {"_after_fork_in_parent", fork_after_in_parent, METH_NOARGS, nullptr},
  };
  static const char* const keywords[] = {"before", "after_in_parent"};
  PyObject* os = PyImport_ImportModule("os");
  if (os == nullptr) return -1;
  PyObject* kwargs = PyDict_New();
  bool filled = kwargs != nullptr;
  // The loop stops at the first failure; each callable is dropped once the dict holds its own
  // reference.
  for (std::size_t i = 0; filled && i < std::size(hooks); ++i) {
    PyObject* callable = PyCFunction_NewEx(&hooks[i], nullptr, nullptr);
    filled = callable != nullptr && PyDict_SetItemString(kwargs, keywords[i], callable) == 0;
    Py_XDECREF(callable);
  }
  // Each step runs only if the one before it succeeded, so only one error is set, and every
  // reference taken is dropped below.
  PyObject* register_at_fork = filled ? PyObject_GetAttrString(os, "register_at_fork") : nullptr;
  PyObject* no_args = register_at_fork != nullptr ? PyTuple_New(0) : nullptr;
  PyObject* done = no_args != nullptr ? PyObject_Call(register_at_fork, no_args, kwargs) : nullptr;
  Py_XDECREF(done);
  Py_XDECREF(no_args);
  Py_XDECREF(register_at_fork);
  Py_XDECREF(kwargs);
  Py_DECREF(os);
  return done != nullptr ? 0 : -1;
}

}  // namespace selvarin::binding
