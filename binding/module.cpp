// The CPython boundary of `_selvarin`: the module, the `Engine` type and `call_json`.
//
// Only the stable (limited) C API is used, so one build serves several CPython 3 versions. The
// boundary is deliberately thin: it binds and type-checks the arguments, reads their UTF-8 text in
// place, releases the interpreter lock for the whole engine call, and turns the outcome back into a
// `str`, a ValueError, MemoryError, or (for a broken internal invariant) the panic exception. The
// reply's `str` is made inside the call, before the engine changes anything (see ReplySink), so
// running out of memory for it fails the call with the engine unchanged.
//
// At interpreter shutdown CPython ends a daemon thread that tries to take the interpreter lock back
// (on Linux by pthread_exit, which unwinds the thread's stack); a thread inside an engine call then
// ends at the point where it would take the lock. Its unwinding passes through the engine and this
// boundary untouched, and the engine and argument texts it was using are never deallocated under
// it. A call that was already in flight when the interpreter's exit functions began waits for the
// process to end instead of coming back (see take_interpreter_back); calls made after that, by the
// exit functions or by threads they start, answer as usual.
//
// fork waits for the engine calls in flight and holds new ones back until it is done (see
// engine/fork_gate.h), so a child never inherits an engine lock held by a thread it does not have.
//
// The module keeps process-wide state (its types, the exit note, the fork hooks), so it imports only
// in the main interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <thread>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

#include "engine/engine.h"
#include "engine/fork_gate.h"
#include "method_reference.h"

namespace {

using selvarin::engine::CallOutcome;
using selvarin::engine::Engine;
using selvarin::engine::ReplySink;

constexpr const char* kVersion = "0.1.2";

// The instance layout: the engine sits by value right after the object header.
struct PyEngine {
  PyObject_HEAD
  Engine engine;
};

PyObject* g_engine_type = nullptr;  // built once per process, on the first module execution
PyObject* g_panic_type = nullptr;   // created at module execution and exported as PanicException

// The thread that runs the interpreter's exit, once its exit functions have begun (the non-daemon
// threads have been joined by then). From that point a daemon thread that comes back from an engine
// call must not touch the interpreter again: CPython would end it when it takes the lock back, but
// some versions let a thread that comes back late run on the freed interpreter instead.
std::atomic<PyThreadState*> g_exiting_thread{nullptr};

// Every engine call (and construction) takes a number when it starts, with the interpreter lock
// held; the exit note records how many had started. Only those were in flight when the exit began:
// a later call, made by an exit function or by a thread it starts and may join, must answer.
std::atomic<std::uint64_t> g_calls_started{0};
std::atomic<std::uint64_t> g_started_before_exit{0};

// One engine call: the thread state it released the interpreter lock from, and its number.
struct CallTicket {
  PyThreadState* released;
  std::uint64_t number;
};

CallTicket release_interpreter() {
  const std::uint64_t number = g_calls_started.fetch_add(1, std::memory_order_relaxed);
  return {PyEval_SaveThread(), number};
}

PyObject* note_exit(PyObject*, PyObject*) {
  g_started_before_exit.store(g_calls_started.load(std::memory_order_relaxed));
  g_exiting_thread.store(PyThreadState_Get());
  Py_RETURN_NONE;
}

// Runs `note_exit` among the interpreter's exit functions.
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

// Whether the interpreter's exit has begun on another thread while `call` was in flight.
bool left_behind_by_exit(const CallTicket& call) {
  PyThreadState* exiting = g_exiting_thread.load();
  return exiting != nullptr && exiting != call.released && call.number < g_started_before_exit.load();
}

// Takes the interpreter lock back after an engine call. A call left behind by the interpreter's
// exit waits here until the process ends instead; it holds no engine lock here.
void take_interpreter_back(const CallTicket& call) {
  while (left_behind_by_exit(call)) std::this_thread::sleep_for(std::chrono::hours(1));
  PyEval_RestoreThread(call.released);
}

// The fork hooks. fork runs them with the interpreter lock held, but a thread inside an engine call
// may need that lock to hand its reply over (StrSink) before it can end the call: so the lock is let
// go while the gate closes. The child has only the forking thread, and opens the gate anew.
PyObject* fork_before(PyObject*, PyObject*) {
  PyThreadState* released = PyEval_SaveThread();
  selvarin::engine::fork_gate::close();
  PyEval_RestoreThread(released);
  Py_RETURN_NONE;
}

PyObject* fork_after_in_parent(PyObject*, PyObject*) {
  selvarin::engine::fork_gate::reopen();
  Py_RETURN_NONE;
}

PyObject* fork_after_in_child(PyObject*, PyObject*) {
  selvarin::engine::fork_gate::reset_in_child();
  Py_RETURN_NONE;
}

int register_fork_hooks() {
  static PyMethodDef hooks[] = {
      {"_before_fork", fork_before, METH_NOARGS, nullptr},
      {"_after_fork_in_parent", fork_after_in_parent, METH_NOARGS, nullptr},
      {"_after_fork_in_child", fork_after_in_child, METH_NOARGS, nullptr},
  };
  static const char* const keywords[] = {"before", "after_in_parent", "after_in_child"};
  PyObject* os = PyImport_ImportModule("os");
  if (os == nullptr) return -1;
  PyObject* kwargs = PyDict_New();
  bool filled = kwargs != nullptr;
  for (int i = 0; filled && i < 3; ++i) {
    PyObject* callable = PyCFunction_NewEx(&hooks[i], nullptr, nullptr);
    filled = callable != nullptr && PyDict_SetItemString(kwargs, keywords[i], callable) == 0;
    Py_XDECREF(callable);
  }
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

PyObject* panic_type() {
  if (g_panic_type == nullptr) {
    g_panic_type = PyErr_NewException("_selvarin.PanicException", PyExc_BaseException, nullptr);
  }
  return g_panic_type;
}

// Raises `type` with `message`, which may hold NUL bytes (a method name is echoed back as given).
void raise_text(PyObject* type, const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void raise_panic(const std::string& message) {
  if (PyObject* type = panic_type()) raise_text(type, message);
}

// The type name the interpreter shows for a value, e.g. "int" or "NoneType".
std::string type_name_of(PyObject* value) {
  std::string name = "object";
  if (PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__")) {
    if (PyObject* bytes = PyUnicode_AsUTF8String(n)) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(bytes, &data, &size) == 0) name.assign(data, static_cast<size_t>(size));
      Py_DECREF(bytes);
    }
    Py_DECREF(n);
  }
  PyErr_Clear();
  return name;
}

// The UTF-8 text of a `str` argument, without a copy: the interpreter keeps a string's UTF-8 form
// with the string (an ASCII string is its own UTF-8), and the caller's reference keeps the string
// alive for the whole call. Returns false with a Python error set: TypeError for a non-str, the
// interpreter's UnicodeEncodeError for lone surrogates.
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
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

// Compares a keyword name with an ASCII parameter name; false for non-str keywords.
bool keyword_is(PyObject* key, const char* name) {
  return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

std::string keyword_text(PyObject* key) {
  std::string text;
  if (PyObject* s = PyObject_Str(key)) {
    if (PyObject* bytes = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace")) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(bytes, &data, &size) == 0) text.assign(data, static_cast<size_t>(size));
      Py_DECREF(bytes);
    }
    Py_DECREF(s);
  }
  PyErr_Clear();
  return text;
}

// Binds positional arguments and keywords to `params` (all of which have no default unless
// `required` says fewer) with the interpreter's wording of the binding faults. `slots` receives
// borrowed references (nullptr when not given).
bool bind_arguments(const char* callable, const char* const* params, int nparams, int required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* const* kwvalues,
                    PyObject* kwnames, PyObject** slots) {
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
  for (int i = 0; i < nparams; ++i) slots[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    int found = -1;
    for (int i = 0; i < nparams; ++i) {
      if (keyword_is(key, params[i])) found = i;
    }
    if (found < 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'", callable,
                   keyword_text(key).c_str());
      return false;
    }
    if (slots[found] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", callable, params[found]);
      return false;
    }
    slots[found] = kwvalues[k];
  }
  std::string missing;
  int nmissing = 0;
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

// Turns an engine outcome into the call's Python result (with the interpreter lock held). The one
// place where engine failures become Python exceptions.
PyObject* finish(CallOutcome&& outcome) {
  switch (outcome.kind) {
    case CallOutcome::Kind::Reply:
      return PyUnicode_FromStringAndSize(outcome.text.data(), static_cast<Py_ssize_t>(outcome.text.size()));
    case CallOutcome::Kind::Error:
      raise_text(PyExc_ValueError, outcome.text);
      return nullptr;
    case CallOutcome::Kind::Panic:
      raise_panic(outcome.text);
      return nullptr;
    case CallOutcome::Kind::OutOfMemory:
      return PyErr_NoMemory();
  }
  return nullptr;
}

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

PyObject* engine_new_body(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const params[] = {"config_json"};
  const Py_ssize_t nargs = PyTuple_Size(args);
  std::vector<PyObject*> positional(static_cast<size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) positional[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);
  // Keywords arrive as a dict here; lay them out like the fast-call form so one binder serves both.
  PyObject* kwnames = nullptr;
  std::vector<PyObject*> kwvalues;
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    kwvalues.reserve(static_cast<size_t>(PyDict_Size(kwargs)));
    kwnames = PyTuple_New(PyDict_Size(kwargs));
    if (kwnames == nullptr) return nullptr;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0, i = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      PyTuple_SetItem(kwnames, i++, key);
      kwvalues.push_back(value);
    }
  }
  PyObject* slots[1] = {nullptr};
  const bool bound = bind_arguments("Engine.__new__()", params, 1, 0, positional.data(), nargs,
                                    kwvalues.data(), kwnames, slots);
  Py_XDECREF(kwnames);
  if (!bound) return nullptr;

  std::string_view config;
  if (slots[0] != nullptr && !text_argument(slots[0], "config_json", config)) return nullptr;

  CallOutcome failure;
  std::optional<Engine> built;
  const CallTicket call = release_interpreter();
  Engine::construct(config, built, failure);
  take_interpreter_back(call);
  if (!built) return finish(std::move(failure));

  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;  // the engine is released with `built`
  new (&reinterpret_cast<PyEngine*>(self)->engine) Engine(std::move(*built));
  return self;
}

void engine_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PyEngine*>(self)->engine.~Engine();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return engine_new_body(type, args, kwargs); });
}

// The reply's str, made when the engine hands the reply over: the interpreter lock is taken back
// for just that and let go again. No thread ever waits for an engine lock while it holds the
// interpreter lock (every engine call runs with it released), so taking it here, with engine locks
// held, cannot deadlock. When the str cannot be made, its Python error stays set and the call fails
// unchanged.
class StrSink final : public ReplySink {
 public:
  explicit StrSink(CallTicket& call) : call_(call) {}

  bool take(std::string_view reply) override {
    // Nobody will see the reply of a call that the exit left behind: it gives up unchanged rather
    // than wait here with engine locks held, which an exit function's own call may need.
    if (left_behind_by_exit(call_)) return false;
    PyEval_RestoreThread(call_.released);  // while the interpreter shuts down, the thread ends here
    str_ = PyUnicode_FromStringAndSize(reply.data(), static_cast<Py_ssize_t>(reply.size()));
    call_.released = PyEval_SaveThread();
    return str_ != nullptr;
  }

  // The str made, owned by the caller from now on (nullptr when none was made).
  PyObject* release() { return std::exchange(str_, nullptr); }

 private:
  CallTicket& call_;
  PyObject* str_ = nullptr;
};

PyObject* engine_call_json_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const params[] = {"method", "args_json"};
  PyObject* slots[2] = {nullptr, nullptr};
  if (!bind_arguments("Engine.call_json()", params, 2, 2, args, nargs, args + nargs, kwnames, slots)) {
    return nullptr;
  }
  std::string_view method, args_json;
  if (!text_argument(slots[0], "method", method)) return nullptr;
  if (!text_argument(slots[1], "args_json", args_json)) return nullptr;

  Engine& engine = reinterpret_cast<PyEngine*>(self)->engine;
  // References of the call's own to the engine and the texts it reads in place: an interpreter that
  // is shutting down may drop every other one while this thread is inside the engine, and when it
  // ends the thread these are never dropped.
  PyObject* held[] = {self, slots[0], slots[1]};
  for (PyObject* object : held) Py_INCREF(object);
  CallOutcome outcome;
  CallTicket call = release_interpreter();
  StrSink sink(call);
  outcome = engine.call_json(method, args_json, &sink);
  take_interpreter_back(call);
  PyObject* str = sink.release();
  for (PyObject* object : held) Py_DECREF(object);
  if (outcome.kind == CallOutcome::Kind::Reply && str != nullptr) return str;
  Py_XDECREF(str);
  if (PyErr_Occurred()) return nullptr;  // the str could not be made
  return finish(std::move(outcome));
}

PyObject* engine_call_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return engine_call_json_body(self, args, nargs, kwnames); });
}

// What `help()` shows. The first lines of the method's and the class's texts are their signatures
// (the interpreter's "--" convention), which gives them `__text_signature__`. The reference parts
// (SELVARIN_DOC_*) are written at build time from docs/methods.md (tools/method_reference.py).
constexpr const char* kModuleDoc =
    "A memory-and-decision engine.\n"
    "\n"
    "The memory turns documents (ATF records, entity-tagged prose, plain text) into a graph of\n"
    "function, data, access, event and concept nodes that answers ranked queries, context text and\n"
    "graph walks. The decision half answers typed questions about a JSON state with a small\n"
    "transformer (a 'keth' model) run through ONNX Runtime, helped by a sentence embedder and an\n"
    "experience memory of labelled states.\n"
    "\n"
    "One class, Engine, with one method, call_json(method, args_json): the arguments are a JSON\n"
    "object in text form and the reply is compact JSON text. An Engine may be shared by many threads;\n"
    "the interpreter lock is released for the whole call. help(_selvarin.Engine) lists the\n"
    "configuration keys; help(_selvarin.Engine.call_json) gives every method's arguments, reply and\n"
    "errors. The same reference, as one page: share/doc/selvarin/methods.md under sys.prefix.\n"
    "\n"
    "Exceptions:\n"
    "  ValueError      the engine refused the call (bad arguments, malformed JSON, a model or file\n"
    "                  error); the text is the engine's message, e.g. \"invalid input: ...\".\n"
    "  MemoryError     memory ran out during the call.\n"
    "  TypeError       an argument is not a str, or the arguments do not bind.\n"
    "  PanicException  a broken internal invariant. It derives from BaseException, so\n"
    "                  `except Exception` does not catch it; catch it by name.\n"
    "A call that fails leaves the engine as it was, but for one case: a `learn` whose calibration\n"
    "fails keeps the examples its learning stored (calling it again stores them twice).\n"
    "\n"
    "ONNX Runtime\n"
    "============\n"
    SELVARIN_DOC_ONNX_RUNTIME
    "\n"
    "Example:\n"
    "  import _selvarin, json\n"
    "  engine = _selvarin.Engine()\n"
    "  engine.call_json(\"ingest\", json.dumps({\"text\": \"Refunds are paid within 5 days.\"}))\n"
    "  hits = json.loads(engine.call_json(\"query\", json.dumps({\"q\": \"refunds\", \"k\": 3})))\n";

constexpr const char* kEngineDoc =
    "Engine(config_json=\"\")\n--\n\n"
    "A memory and decision engine, configured by a JSON object in text form.\n"
    "\n"
    "Configuration keys\n"
    "------------------\n"
    SELVARIN_DOC_CONFIGURATION
    "\n"
    "A malformed configuration or a failed model load raises ValueError.\n"
    "\n"
    "Every engine method goes through call_json; help(Engine.call_json) describes each one.";

constexpr const char* kCallJsonDoc =
    "call_json($self, method, args_json)\n--\n\n"
    "Run one engine method; returns its reply as compact JSON text.\n"
    "\n"
    SELVARIN_DOC_CALL_JSON;

PyMethodDef engine_methods[] = {
    {"call_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_call_json)),
     METH_FASTCALL | METH_KEYWORDS, kCallJsonDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The type's name carries no module prefix, so the interpreter would give the class no
// `__module__` and warn about that while the module is imported (an error under `-W error`). An
// entry named `__module__` in the type's dictionary stops both; this placeholder makes that entry
// and init_module then replaces it with the module's name.
constexpr const char* kModuleName = "_selvarin";
PyObject* module_placeholder(PyObject*, void*) { return PyUnicode_FromString(kModuleName); }

PyGetSetDef engine_getset[] = {
    {"__module__", module_placeholder, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_getset, engine_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, engine_methods},
    {Py_tp_doc, const_cast<char*>(kEngineDoc)},
    {0, nullptr},
};

PyType_Spec engine_spec = {
    "Engine",
    static_cast<int>(sizeof(PyEngine)),
    0,
    Py_TPFLAGS_DEFAULT,  // no base-type flag: the class cannot be subclassed
    engine_slots,
};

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
    // Each once per process: a second pair of fork hooks would wait for the first to reopen.
    static bool hooks_registered = false;
    if (!hooks_registered) {
      if (register_exit_note() < 0 || register_fork_hooks() < 0) return -1;
      // After the interpreter's finalization, before the C library destroys ONNX Runtime's static
      // objects, many of which the process's first model load makes (their destructors then run
      // before anything the runtime registers itself): a daemon thread still loading or running a
      // model finishes first. When the table of such functions is full, the runtime's own exit
      // functions still cover every load after the first.
      (void)Py_AtExit(selvarin::engine::close_models_for_exit);
      hooks_registered = true;
    }
    PyObject* type = PyType_FromSpec(&engine_spec);
    if (type == nullptr) return -1;
    PyObject* name = PyUnicode_FromString(kModuleName);
    const int named = name != nullptr ? PyObject_SetAttrString(type, "__module__", name) : -1;
    Py_XDECREF(name);
    if (named < 0) {
      Py_DECREF(type);
      return -1;
    }
    g_engine_type = type;
  }
  if (add_exported(module, "Engine", g_engine_type) < 0) return -1;
  PyObject* version = PyUnicode_FromString(kVersion);
  if (version == nullptr) return -1;
  const int rc = add_exported(module, "__version__", version);
  Py_DECREF(version);
  if (rc < 0) return rc;
  // Made here rather than at the first fault, so that callers can name it in an except clause
  // before anything has gone wrong. It stays out of __all__, which names the engine's own surface.
  PyObject* panic = panic_type();
  if (panic == nullptr) return -1;
  return PyModule_AddObjectRef(module, "PanicException", panic);
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  // The types, the exit note and the fork hooks serve the whole process and belong to the main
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
    PyModuleDef_HEAD_INIT, "_selvarin", kModuleDoc, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__selvarin(void) { return PyModuleDef_Init(&module_def); }
