/*
 * Maps engine outcomes to Python results: a reply becomes a str, while errors, panics and memory
 * failures become ValueError, PanicException and MemoryError.
 */
#include "errors.h"

#include <utility>

#include "docstrings.h"
#include "engine/engine.h"

namespace selvarin::binding {

namespace {
// Made lazily by panic_type and never released; a failed creation leaves it null, so the next use
// tries again.
PyObject* g_panic_type = nullptr;
}  // namespace

PyObject* panic_type() {
  if (g_panic_type == nullptr) {
    g_panic_type = PyErr_NewExceptionWithDoc("_selvarin.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
  }
  return g_panic_type;
}

void raise_text(PyObject* type, const std::string& message) {
  // Decoding with "replace" still gives a message for bytes that are not valid UTF-8; if even this
  // fails, the decode's own error stays set.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void raise_panic(const std::string& message) {
  if (PyObject* type = panic_type()) raise_text(type, message);
}

PyObject* finish(engine::CallOutcome&& outcome) {
  using Kind = engine::CallOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Reply:
      return PyUnicode_FromStringAndSize(outcome.text.data(), static_cast<Py_ssize_t>(outcome.text.size()));
    case Kind::Error:
      raise_text(PyExc_ValueError, outcome.text);
      return nullptr;
    case Kind::Panic:
      raise_panic(outcome.text);
      return nullptr;
    case Kind::OutOfMemory:
      return PyErr_NoMemory();
  }
  return nullptr;
}

}  // namespace selvarin::binding
