// The Python class `Engine`: construction, release, and `call_json`.
//
// A call binds and type-checks its arguments, reads their UTF-8 text in place, releases the
// interpreter lock for the whole engine call, and turns the outcome back into a `str` or an
// exception (errors.h). The reply's `str` is made inside the call, before the engine changes
// anything (see ReplySink), so running out of memory for it fails the call with the engine
// unchanged.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace selvarin::binding {

// The module's name, which the class carries as its `__module__`.
inline constexpr const char* kModuleName = "_selvarin";

// Builds the class (a new reference), or returns nullptr with a Python error set.
PyObject* make_engine_type();

}  // namespace selvarin::binding
