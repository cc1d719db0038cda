/*
 * Binds a native call's positional and keyword arguments to a fixed list of parameter names, and
 * reads str arguments as UTF-8 text, raising TypeError worded like the interpreter's own. The
 * tuple-and-dict overload lays its arguments out in the fast-call form (an array of positionals
 * plus a tuple of keyword names whose values sit at matching positions), so both forms share one
 * binder. That binder fills the caller's slots in three passes: positionals, then keywords, then a
 * check of the required leading parameters. The helpers only turn names into text for messages,
 * and they leave no Python error behind.
 */
#include "arguments.h"

#include <string>
#include <vector>

namespace selvarin::binding {
namespace {

// The UTF-8 form of the str `text` under the codec's `errors` rule, or `fallback` when it has none
// (not a str, or a character the rule refuses). Leaves no Python error set.
std::string utf8_or(PyObject* text, const char* errors, std::string fallback) {
  // Encoding fails for a non-str or, under "strict", for lone surrogates; the fallback is then
  // kept, and the error is cleared below either way.
  if (PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", errors)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) == 0) fallback.assign(data, static_cast<size_t>(size));
    Py_DECREF(bytes);
  }
  PyErr_Clear();
  return fallback;
}

// The type name the interpreter shows for a value, e.g. "int" or "NoneType".
std::string type_name_of(PyObject* value) {
  // The attribute lookup returns a new reference that is dropped below; when it fails, the name
  // shown is "object".
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__");
  std::string text = name != nullptr ? utf8_or(name, "strict", "object") : "object";
  Py_XDECREF(name);
  PyErr_Clear();
  return text;
}

// Compares a keyword name with an ASCII parameter name; false for non-str keywords.
bool keyword_is(PyObject* key, const char* name) {
  return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// The text shown for an unknown keyword is str() of the key, with characters UTF-8 cannot carry
// written as backslash escapes, or empty when str() fails.
std::string keyword_text(PyObject* key) {
  PyObject* shown = PyObject_Str(key);
  std::string text = shown != nullptr ? utf8_or(shown, "backslashreplace", "") : "";
  Py_XDECREF(shown);
  PyErr_Clear();
  return text;
}

}  // namespace

bool bind_arguments(const char* callable, const char* const* params, int nparams, int required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* const* kwvalues,
                    PyObject* kwnames, PyObject** slots) {
  // Too many positionals are refused before any slot is written. Example: nparams 1, required 0
  // and nargs 2 gives "takes from 0 to 1 positional arguments but 2 were given".
  if (nargs > nparams) {
    const char* verb = nargs == 1 ? "was" : "were";
    if (required == nparams) {
      PyErr_Format(PyExc_TypeError, "%s takes %d positional arguments but %zd %s given", callable,
                   nparams, nargs, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes from %d to %d positional arguments but %zd %s given",
                   callable, required, nparams, nargs, verb);
    }
    return false;
  }
  // Every slot is written, nullptr where no positional was given, so the keyword pass can tell a
  // filled slot from a free one.
  for (int i = 0; i < nparams; ++i) slots[i] = i < nargs ? args[i] : nullptr;
  // kwvalues[k] is the value for kwnames[k]; a null kwnames means no keywords were passed.
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    int found = -1;
    // The scan does not stop at a match, so if params held a name twice the last one would win.
    for (int i = 0; i < nparams; ++i) {
      if (keyword_is(key, params[i])) found = i;
    }
    if (found < 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'", callable,
                   keyword_text(key).c_str());
      return false;
    }
    // A keyword naming a parameter that is already filled, positionally or by an earlier keyword,
    // is refused.
    if (slots[found] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", callable, params[found]);
      return false;
    }
    slots[found] = kwvalues[k];
  }
  std::string missing;
  int nmissing = 0;
  // Only the first `required` slots are checked; later ones may stay nullptr, meaning not given.
  // Example: neither method nor args_json given yields "missing 2 required positional arguments:
  // 'method' and 'args_json'".
  for (int i = 0; i < required; ++i) {
    if (slots[i] != nullptr) continue;
    ++nmissing;
    missing += missing.empty() ? "" : " and ";
    missing += '\'';
    missing += params[i];
    missing += '\'';
  }
  if (nmissing > 0) {
    PyErr_Format(PyExc_TypeError, "%s missing %d required positional %s: %s", callable, nmissing,
                 nmissing == 1 ? "argument" : "arguments", missing.c_str());
    return false;
  }
  return true;
}

bool bind_arguments(const char* callable, const char* const* params, int nparams, int required,
                    PyObject* args, PyObject* kwargs, PyObject** slots) {
  const Py_ssize_t nargs = PyTuple_Size(args);
  // The pointers are borrowed from the tuple, which the caller keeps alive for the call.
  std::vector<PyObject*> positional(static_cast<size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) positional[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);
  // Keywords arrive as a dict here; lay them out like the fast-call form so one binder serves both.
  PyObject* kwnames = nullptr;
  std::vector<PyObject*> kwvalues;
  // An absent or empty dict leaves kwnames null, which the binder reads as no keywords.
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    kwvalues.reserve(static_cast<size_t>(PyDict_Size(kwargs)));
    kwnames = PyTuple_New(PyDict_Size(kwargs));
    if (kwnames == nullptr) return false;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0, i = 0;
    // PyTuple_SetItem steals a reference, so each key is increfed first; the values stay borrowed
    // from the dict.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      PyTuple_SetItem(kwnames, i++, key);
      kwvalues.push_back(value);
    }
  }
  const bool bound = bind_arguments(callable, params, nparams, required, positional.data(), nargs,
                                    kwvalues.data(), kwnames, slots);
  // Dropping the tuple drops the key references taken above, while the slots keep borrowed values
  // owned by args and kwargs.
  Py_XDECREF(kwnames);
  return bound;
}

bool text_argument(PyObject* value, const char* param, std::string_view& out) {
  if (!PyUnicode_Check(value)) {
    if (value == Py_None) {
      PyErr_Format(PyExc_TypeError, "argument '%s': 'None' is not an instance of 'str'", param);
    } else {
      PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object is not an instance of 'str'", param,
                   type_name_of(value).c_str());
    }
    return false;
  }
  Py_ssize_t size = 0;
  // The pointer is to UTF-8 storage held by the str itself, so `out` is valid while the str lives;
  // lone surrogates fail here with the encode error set.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

}  // namespace selvarin::binding
