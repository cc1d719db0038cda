// Engine outcomes as Python results, and the module's panic exception.
//
// `finish` is the one place where an engine failure becomes a Python exception: a CoreError's text
// is ValueError, running out of memory MemoryError, a broken internal invariant PanicException.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <string>

namespace selvarin::engine {
struct CallOutcome;
}

namespace selvarin::binding {

// `_selvarin.PanicException`, derived from BaseException, with its docstring from the method page;
// made on first use, kept for the process.
PyObject* panic_type();

// Raises `type` with `message`, which may hold NUL bytes (a method name is echoed back as given).
void raise_text(PyObject* type, const std::string& message);
void raise_panic(const std::string& message);

// Turns an engine outcome into the call's Python result (with the interpreter lock held).
PyObject* finish(engine::CallOutcome&& outcome);

// Runs a boundary body so that no C++ exception reaches the interpreter: running out of memory
// while copying arguments is MemoryError, anything else a broken invariant. The engine calls
// themselves never throw; this covers the copies and bookkeeping around them. The one unwinding
// let through is that of a thread the interpreter ends (it is not an exception to handle: it must
// run to the thread's start, and nothing on its way may be noexcept). It is no C++ exception and
// has no type, which tells it apart.
template <class Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    if (std::current_exception() == nullptr) throw;  // a forced unwind: no C++ exception
    raise_panic("unknown internal failure");
  }
  return nullptr;
}

}  // namespace selvarin::binding
