#include "engine_type.h"

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "arguments.h"
#include "docstrings.h"
#include "engine/engine.h"
#include "errors.h"
#include "call_ticket.h"
#include "interpreter_exit.h"

namespace selvarin::binding {
namespace {

using engine::CallOutcome;
using engine::Engine;
using engine::ReplySink;

// The instance layout: the engine sits by value right after the object header.
struct PyEngine {
  PyObject_HEAD
  Engine engine;
};

PyObject* engine_new_body(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const params[] = {"config_json"};
  PyObject* slots[1] = {nullptr};
  if (!bind_arguments("Engine.__new__()", params, 1, 0, args, kwargs, slots)) return nullptr;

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

// Runs with the interpreter lock held. Dropping the engine may drop a model's last handle, whose
// release waits for the model's own thread (engine.h, the lock order): that thread never takes the
// interpreter lock, so holding it here cannot stop the release.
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
// for just that and let go again. No call waits for an engine lock while it holds the interpreter
// lock (every engine call runs with it released; an engine's release, which holds it, waits only
// for a model's own thread, which never takes it), so taking it here, with engine locks held,
// cannot deadlock. When the str cannot be made, its Python error stays set and the call fails
// unchanged.
class StrSink final : public ReplySink {
 public:
  explicit StrSink(CallTicket& call) : call_(call) {}

  bool take(std::string_view reply) override {
    // Nobody will see the reply of a call that the exit left behind: it gives up unchanged rather
    // than wait here with engine locks held, which a call of the exiting thread may need.
    if (left_behind_by_exit()) return false;
    // Should the interpreter begin to finalize right now, CPython ends the thread here (3.14 parks
    // it): see interpreter_exit.h.
    PyEval_RestoreThread(call_.released);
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

PyMethodDef engine_methods[] = {
    {"call_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_call_json)),
     METH_FASTCALL | METH_KEYWORDS, kCallJsonDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The type's name carries no module prefix, so the interpreter would give the class no
// `__module__` and warn about that while the module is imported (an error under `-W error`). An
// entry named `__module__` in the type's dictionary stops both; this placeholder makes that entry
// and make_engine_type then replaces it with the module's name.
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

}  // namespace

PyObject* make_engine_type() {
  PyObject* type = PyType_FromSpec(&engine_spec);
  if (type == nullptr) return nullptr;
  PyObject* name = PyUnicode_FromString(kModuleName);
  const int named = name != nullptr ? PyObject_SetAttrString(type, "__module__", name) : -1;
  Py_XDECREF(name);
  if (named < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  return type;
}

}  // namespace selvarin::binding
