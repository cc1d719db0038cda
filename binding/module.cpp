// The CPython boundary of `_selvarin`: the module, which holds the `Engine` class
// (engine_type.h), the panic exception (errors.h), and the process's watch on the interpreter's
// exit (interpreter_exit.h) and hooks for fork (fork_hooks.h).
//
// Only the stable (limited) C API is used, so one build serves several CPython 3 versions. The
// module keeps process-wide state (its types, the exit watch, the fork hooks), so it imports only in
// the main interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "docstrings.h"
#include "engine/engine.h"
#include "engine_type.h"
#include "errors.h"
#include "interpreter_exit.h"
#include "fork_hooks.h"

namespace {

using selvarin::binding::kModuleDoc;
using selvarin::binding::kModuleName;
using selvarin::binding::make_engine_type;
using selvarin::binding::panic_type;
using selvarin::binding::raise_panic;
using selvarin::binding::register_fork_hooks;
using selvarin::binding::watch_interpreter_exit;

constexpr const char* kVersion = "0.1.2";

PyObject* g_engine_type = nullptr;  // built once per process, on the first module execution

// Appends `name` to the module's `__all__` (creating the list) and then sets the attribute.
int add_exported(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return -1;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  const int appended = text != nullptr && PyList_Check(all) ? PyList_Append(all, text) : -1;
  Py_XDECREF(text);
  Py_DECREF(all);
  if (appended < 0) {
    PyErr_Clear();
    raise_panic("failed to append to __all__");
    return -1;
  }
  return PyModule_AddObjectRef(module, name, value);
}

int init_module(PyObject* module) {
  if (g_engine_type == nullptr) {
    // Each once per process, as they serve every engine of the process: a second pair of fork hooks
    // would only close the gate a second time at every fork.
    static bool hooks_registered = false;
    if (!hooks_registered) {
      if (watch_interpreter_exit() < 0 || register_fork_hooks() < 0) return -1;
      // After the interpreter's finalization, before the C library's exit functions run: a daemon
      // thread still loading or running a model finishes before the C library destroys ONNX
      // Runtime's static objects (many of which the process's first model load makes, so their
      // destructors run before anything the runtime registers itself), and one still in a loop on
      // the thread pool before oneTBB's (of which the pool's start loads more); later ones fail or
      // run on their own thread. When the table of such functions is full, the runtime's own exit
      // functions still cover every load after the first, and the pool's every use but a start
      // that the exit meets half done.
      (void)Py_AtExit(selvarin::engine::close_for_exit);
      hooks_registered = true;
    }
    g_engine_type = make_engine_type();
    if (g_engine_type == nullptr) return -1;
  }
  if (add_exported(module, "Engine", g_engine_type) < 0) return -1;
  // Made here rather than at the first fault, so that callers can name it in an except clause
  // before anything has gone wrong. An attribute outside `__all__`: the module's surface is the
  // class and the version, and the module's docstring names the exception.
  PyObject* panic = panic_type();
  if (panic == nullptr || PyModule_AddObjectRef(module, "PanicException", panic) < 0) return -1;
  PyObject* version = PyUnicode_FromString(kVersion);
  if (version == nullptr) return -1;
  const int rc = add_exported(module, "__version__", version);
  Py_DECREF(version);
  return rc;
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  // The types, the exit watch and the fork hooks serve the whole process and belong to the main
  // interpreter: a sub-interpreter that set them up would take them with it when it ends.
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
    PyErr_SetString(PyExc_ImportError,
                    "_selvarin cannot be imported in a sub-interpreter: it keeps process-wide state, so "
                    "import it in the main interpreter");
    return -1;
  }
  return init_module(module);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, kModuleName, kModuleDoc, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__selvarin(void) { return PyModuleDef_Init(&module_def); }
