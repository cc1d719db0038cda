// Binding a call's Python arguments, with the interpreter's own wording of the faults.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace selvarin::binding {

// Binds positional arguments and keywords (the fast-call layout) to `params`, the first `required`
// of which must be given. `slots` receives borrowed references (nullptr when not given). Returns
// false with TypeError set, worded as the interpreter words it for a function of its own.
bool bind_arguments(const char* callable, const char* const* params, int nparams, int required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* const* kwvalues,
                    PyObject* kwnames, PyObject** slots);

// `bind_arguments` for the tuple-and-dict form of a call (a type's `__new__`).
bool bind_arguments(const char* callable, const char* const* params, int nparams, int required,
                    PyObject* args, PyObject* kwargs, PyObject** slots);

// The UTF-8 text of a `str` argument, without a copy: the interpreter keeps a string's UTF-8 form
// with the string (an ASCII string is its own UTF-8), and the caller's reference keeps the string
// alive for the whole call. Returns false with a Python error set: TypeError for a non-str, the
// interpreter's UnicodeEncodeError for lone surrogates.
bool text_argument(PyObject* value, const char* param, std::string_view& out);

}  // namespace selvarin::binding
