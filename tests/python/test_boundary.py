"""The module as Python sees it: attributes, the Engine type, argument binding, reply text."""
import json
import os
import pydoc
import subprocess
import sys
import threading

import pytest

import _selvarin

EMPTY_STATS = '{"atfs":0,"nodes":0,"edges":0,"blocks":0,"vocabulary":0,"keth_loaded":false}'


@pytest.fixture
def engine():
    return _selvarin.Engine()


def test_module_attributes():
    assert _selvarin.__version__ == "0.1.2"
    assert _selvarin.__all__ == ["Engine", "__version__"]
    assert not hasattr(_selvarin.Engine, "__version__")


# The 23 method names as the README groups them.
METHOD_GROUPS = {
    "memory": ["ingest", "ingest_batch", "query", "context", "traverse", "fastmemory_search", "density",
               "ensure_density", "snapshot", "restore", "clear", "stats"],
    "models": ["load_embedder", "embed_text", "load_keth", "predict"],
    "decisions": ["decide", "decide_batch", "embed", "learn", "decide_with_memory", "forget", "decide_defaults"],
}


def test_docstrings_explain_the_module(engine):
    import re
    assert "memory-and-decision engine" in _selvarin.__doc__
    for exception in ("ValueError", "MemoryError", "TypeError", "PanicException"):
        assert exception in _selvarin.__doc__ and exception in _selvarin.Engine.call_json.__doc__, exception
    # Every configuration key is named in the class's text, with its default.
    for key, default in [("auto_density", "true"), ("cluster_engine", '"deterministic"'),
                         ("dense_min_similarity", "0.35"), ("fuzzy_requires_dense", "false"),
                         ("keth_dir", "null"), ("embedder_dir", "null"), ("keth", "null")]:
        assert re.search(rf"^  {key} +{re.escape(default)}", _selvarin.Engine.__doc__, re.M), key
    # The method text lists every name the engine knows, in its group, and no other name.
    doc = _selvarin.Engine.call_json.__doc__
    listed = {}
    for group, names in re.findall(r"^  (\w+): +((?:.|\n {13})+)", doc, re.M):
        listed[group] = [n.strip() for n in names.replace("\n", " ").split(",")]
    assert listed == METHOD_GROUPS
    names = [n for group in METHOD_GROUPS.values() for n in group]
    assert len(set(names)) == 23
    for name in names:
        try:
            engine.call_json(name, "[]")
        except ValueError as exc:
            assert "unknown method" not in str(exc), name


def test_panic_exception_is_a_module_attribute():
    # Made at import, so that it can be named in an except clause before any fault; it derives from
    # BaseException directly, out of reach of `except Exception`, and says so in its own docstring.
    # It stays out of `__all__`, and the module's own help names it.
    panic = _selvarin.PanicException
    assert (panic.__module__, panic.__name__, panic.__bases__) == ("_selvarin", "PanicException", (BaseException,))
    assert not issubclass(panic, Exception)
    assert "PanicException" not in _selvarin.__all__
    assert "PanicException" in pydoc.render_doc(_selvarin, renderer=pydoc.plaintext)
    assert panic.__doc__.startswith("A broken internal invariant") and "BaseException" in panic.__doc__


def test_module_has_no_thread_local_storage():
    # The C runtime allocates a library's thread-local storage when a thread first touches it and
    # ends the process when that allocation fails, so a thread reaching the engine for the first
    # time while memory is short would take the process down. The module keeps none: its ELF file
    # has no TLS program header (type 7).
    import struct
    with open(_selvarin.__file__, "rb") as f:
        elf = f.read()
    assert elf[:4] == b"\x7fELF" and elf[4] == 2 and elf[5] == 1  # 64-bit, little-endian
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    types = [struct.unpack_from("<I", elf, phoff + i * phentsize)[0] for i in range(phnum)]
    assert 1 in types and 7 not in types, types


def test_engine_type_shape(engine):
    assert _selvarin.Engine.__name__ == "Engine"
    assert _selvarin.Engine.__text_signature__ == '(config_json="")'
    assert _selvarin.Engine.call_json.__text_signature__ == "($self, method, args_json)"
    # The signature lines feed __text_signature__ and stay out of the documentation text.
    assert _selvarin.Engine.__doc__.startswith("A memory and decision engine")
    assert _selvarin.Engine.call_json.__doc__.startswith("Run one engine method")
    assert not hasattr(engine, "__dict__")
    with pytest.raises(AttributeError):
        engine.anything = 1
    with pytest.raises(TypeError):
        import weakref
        weakref.ref(engine)
    with pytest.raises(TypeError):
        class Sub(_selvarin.Engine):
            pass


def test_import_is_clean_under_warnings_as_errors():
    # A fresh interpreter, since the import runs once per process. The class belongs to the module
    # (inspect can place it) while its own name keeps no module prefix.
    script = ("import inspect, _selvarin as m\n"
              "try:\n"
              "    m.Engine().anything = 1\n"
              "except AttributeError as exc:\n"
              "    message = str(exc)\n"
              "print(m.Engine.__module__, inspect.getmodule(m.Engine).__name__, m.Engine.__name__,\n"
              "      m.Engine.__qualname__, m.Engine().__module__, message, sep='|')\n")
    done = subprocess.run([sys.executable, "-W", "error", "-c", script], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().split("|") == [
        "_selvarin", "_selvarin", "Engine", "Engine", "_selvarin", "'Engine' object has no attribute 'anything'"]


def test_stats_on_fresh_engine(engine):
    assert engine.call_json("stats", "") == EMPTY_STATS
    assert engine.call_json(method="stats", args_json="{}") == EMPTY_STATS


@pytest.mark.parametrize("call, message", [
    (lambda e: e.call_json("stats", "", "x"),
     "Engine.call_json() takes 2 positional arguments but 3 were given"),
    (lambda e: e.call_json("stats"),
     "Engine.call_json() missing 1 required positional argument: 'args_json'"),
    (lambda e: e.call_json(),
     "Engine.call_json() missing 2 required positional arguments: 'method' and 'args_json'"),
    (lambda e: e.call_json("stats", "", bogus=1),
     "Engine.call_json() got an unexpected keyword argument 'bogus'"),
    (lambda e: e.call_json("stats", method="stats"),
     "Engine.call_json() got multiple values for argument 'method'"),
    (lambda e: e.call_json("stats", 5),
     "argument 'args_json': 'int' object is not an instance of 'str'"),
    (lambda e: e.call_json(None, ""),
     "argument 'method': 'None' is not an instance of 'str'"),
    (lambda e: e.call_json(b"stats", ""),
     "argument 'method': 'bytes' object is not an instance of 'str'"),
    (lambda e: _selvarin.Engine(None),
     "argument 'config_json': 'None' is not an instance of 'str'"),
    (lambda e: _selvarin.Engine("", ""),
     "Engine.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda e: _selvarin.Engine(config="{}"),
     "Engine.__new__() got an unexpected keyword argument 'config'"),
    (lambda e: _selvarin.Engine("{}", config_json="{}"),
     "Engine.__new__() got multiple values for argument 'config_json'"),
])
def test_binding_type_errors(engine, call, message):
    with pytest.raises(TypeError) as info:
        call(engine)
    assert str(info.value) == message


def _fresh(text):
    """A str of its own (neither interned nor immortal), whose reference count only its users move."""
    return "".join(list(text))


# (how the call is made, method, args_json): replies, the engine's refusals, the reader's message,
# a binding error, keywords. No text is shorter than two characters: those are shared singletons.
CALLS = [
    (lambda e, m, a: e.call_json(m, a), "stats", "  "),
    (lambda e, m, a: e.call_json(m, a), "ingest", json.dumps({"text": "Refunds are paid within 5 days. " * 50})),
    (lambda e, m, a: e.call_json(m, a), "query", '{"q": "refunds"}'),
    (lambda e, m, a: e.call_json(m, a), "restore", '{"snapshot": "[1,2]"}'),
    (lambda e, m, a: e.call_json(m, a), "no_such_method", "{}"),
    (lambda e, m, a: e.call_json(m, a), "stats", "{"),
    (lambda e, m, a: e.call_json(m, a), "decide", '{"state": {}, "questions": []}'),
    (lambda e, m, a: e.call_json(m, a), "ingest", '{"text": "x", "format": "nope"}'),
    (lambda e, m, a: e.call_json(m, a, a), "stats", "  "),
    (lambda e, m, a: e.call_json(method=m, args_json=a), "query", '{"q": "days"}'),
    (lambda e, m, a: e.call_json(m, args_json=a), "stats", "["),
]


def test_calls_keep_no_reference_to_the_engine_or_their_arguments():
    engine = _selvarin.Engine()
    engine_refs = sys.getrefcount(engine)
    for call, method, args in CALLS:
        method, args = _fresh(method), _fresh(args)
        before = sys.getrefcount(method), sys.getrefcount(args)
        for _ in range(20):
            try:
                call(engine, method, args)
            except (ValueError, TypeError):
                pass
        assert (sys.getrefcount(method), sys.getrefcount(args)) == before, (method, args[:40])
        assert sys.getrefcount(engine) == engine_refs, (method, args[:40])


def test_calls_from_many_threads_keep_the_reference_counts_whole():
    # A call takes its references and drops them with the interpreter lock held: counts moved
    # without it race with the other threads' and come out wrong.
    engine = _selvarin.Engine()
    engine.call_json("ingest", json.dumps({"text": "Refunds are paid within 5 days."}))
    method, args = _fresh("query"), _fresh('{"q": "refunds"}')
    before = sys.getrefcount(engine), sys.getrefcount(method), sys.getrefcount(args)

    def calls():
        for _ in range(10000):
            engine.call_json(method, args)

    threads = [threading.Thread(target=calls) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert (sys.getrefcount(engine), sys.getrefcount(method), sys.getrefcount(args)) == before


@pytest.mark.parametrize("config", ["  ", '{"auto_density": false}', '{"auto_density": 3}', "{ "])
def test_constructing_an_engine_keeps_no_reference_to_its_configuration(config):
    config = _fresh(config)
    before = sys.getrefcount(config)
    sole = object()  # an object only one name holds, counted the same way
    for make in (lambda: _selvarin.Engine(config), lambda: _selvarin.Engine(config_json=config)):
        for _ in range(20):
            try:
                engine = make()
            except ValueError:
                continue
            # Only this name holds the engine: dropping it frees the engine.
            assert sys.getrefcount(engine) == sys.getrefcount(sole)
            del engine
    assert sys.getrefcount(config) == before


def test_constructor_keyword_and_subclass_of_str(engine):
    class Text(str):
        pass
    assert _selvarin.Engine(config_json=Text("{}")).call_json(Text("stats"), Text("")) == EMPTY_STATS


def test_receiver_must_be_engine():
    with pytest.raises(TypeError):
        _selvarin.Engine.call_json(object(), "stats", "")


def test_lone_surrogate_is_the_interpreters_encode_error(engine):
    with pytest.raises(UnicodeEncodeError):
        engine.call_json("stats", "\ud800")
    with pytest.raises(UnicodeEncodeError):
        engine.call_json("\udfff", "")


@pytest.mark.parametrize("args_json, message", [
    ("\u00a0{}", "expected value at line 1 column 1"),
    ("{} x", "trailing characters at line 1 column 4"),
    ("[" * 128 + "]" * 128, "recursion limit exceeded at line 1 column 128"),
    ('{"a": }', "expected value at line 1 column 7"),
    ("{", "EOF while parsing an object at line 1 column 1"),
])
def test_malformed_args_json_gives_the_readers_message(engine, args_json, message):
    with pytest.raises(ValueError) as info:
        engine.call_json("stats", args_json)
    assert str(info.value) == message


@pytest.mark.parametrize("args_json", ["", "   ", "\t\n\r ", "\u00a0", "\u3000\u2028", "{}\n", "[1,2]", "7",
                                       "null", "[" * 127 + "]" * 127])
def test_blank_and_non_object_arguments_are_accepted(engine, args_json):
    assert engine.call_json("stats", args_json) == EMPTY_STATS


def test_reply_text_escapes_only_quotes_backslashes_and_controls(engine):
    # The query text comes back in the reply: non-ASCII as itself, controls escaped.
    reply = engine.call_json("query", json.dumps({"q": "é\n\u001f\"\\\u007f"}, ensure_ascii=False))
    assert reply.startswith('{"query":"é\\n\\u001f\\"\\\\\u007f",')


def test_repeated_argument_keeps_the_last_value(engine):
    assert json.loads(engine.call_json("query", '{"q": "a", "q": "b"}'))["query"] == "b"


def test_non_object_arguments_have_no_members(engine):
    with pytest.raises(ValueError, match=r"^invalid input: missing argument 'q'$"):
        engine.call_json("query", "[1,2]")


@pytest.mark.parametrize("name", ["Query", " query", "no_such", "", "query ", "stats\u0000"])
def test_unknown_method(engine, name):
    with pytest.raises(ValueError) as info:
        engine.call_json(name, '{"q": 1}')
    assert str(info.value) == f"invalid input: unknown method '{name}'"


def test_model_methods_without_a_model(engine):
    for method, args in [("predict", "{}"), ("forget", "{}"), ("embed", '{"states": []}'),
                         ("decide_batch", '{"states": []}'), ("learn", '{"states": [], "labels": []}'),
                         ("decide", '{"state": 1, "questions": {}}')]:
        with pytest.raises(ValueError) as info:
            engine.call_json(method, args)
        assert str(info.value) == "model not loaded: call load_keth first", method


OUT_OF_MEMORY_SCRIPT = r"""
import json, resource, _selvarin
engine = _selvarin.Engine('{"auto_density": false}')
# Start the worker pool (threads, stacks, allocator arenas) before the limit, so only the big
# allocation below can fail.
engine.call_json("ingest", json.dumps({"text": "warm the pool up. " * 20000, "format": "text"}))
engine.call_json("clear", "")
args = json.dumps({"text": "alpha beta gamma delta. " * 400000, "format": "text"})
pages = int(open("/proc/self/statm").read().split()[0])
resource.setrlimit(resource.RLIMIT_AS, (pages * resource.getpagesize() + 20 * 2**20, resource.RLIM_INFINITY))
try:
    engine.call_json("ingest", args)
    print("no failure")
except MemoryError as exc:
    print("MemoryError", isinstance(exc, Exception))
except BaseException as exc:
    print(type(exc).__name__, [b.__name__ for b in type(exc).__bases__], bool(str(exc)))
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(engine.call_json("stats", ""))
"""


@pytest.mark.memory_limits
def test_running_out_of_memory_is_memory_error():
    # Running out of memory inside a call ends the call with MemoryError (an Exception, unlike the
    # panic exception kept for broken invariants); the process lives on and the engine is unchanged
    # and usable.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_SCRIPT], capture_output=True, text=True, env=env,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["MemoryError True", EMPTY_STATS]


def test_many_threads_on_one_engine(engine):
    errors = []

    def worker():
        try:
            for _ in range(200):
                assert engine.call_json("stats", "") == EMPTY_STATS
                engine.call_json("decide_defaults", "")
                try:
                    engine.call_json("query", "{}")
                except ValueError:
                    pass
        except Exception as e:  # noqa: BLE001 - collected and reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
