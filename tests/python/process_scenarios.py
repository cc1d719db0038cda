"""Whole programs that fork or exit while engine calls are in flight, run as child processes.

Shared by the tests (test_exit.py, test_fork.py) and the soak (soak_fork_exit.py), which run the
same scenarios many more times. Each scenario is a Python program and its arguments; a run passes
when the program exits with status 0 within its time and writes nothing to standard error. The
module is built for the stable ABI, so the one build imports on every CPython from 3.10 on, and
each scenario runs on each of them.
"""
import glob
import os
import re
import signal
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import _selvarin

# Four daemon threads call one method in a loop and the main thread ends at once (with sys.argv[4]
# "early", after running the exit functions itself). Ingestion embeds the new functions and runs
# the density pass, on the pool's threads too: each call runs long enough to be inside the engine
# while the main thread tears down static objects.
EXIT_IN_FLIGHT = r"""
import json, sys, threading, time
import _selvarin
method, keth, embedder = sys.argv[1:4]
engine = _selvarin.Engine('{}' if method == "ingest" else '{"auto_density": false}')
engine.call_json("ingest", json.dumps({"text": "Caching keeps hot pages in memory. Eviction removes the least "
                                               "recently used page. " * 20, "format": "text"}))
QUESTIONS = {"pick": {"type": "choice", "instructions": "which one", "criteria": ["red", "green", "blue"]}}
if method in ("decide", "learn"):
    engine.call_json("load_keth", json.dumps({"dir": keth, "options": {"intra_threads": 1}}))
if method == "ingest":
    engine.call_json("load_embedder", json.dumps({"dir": embedder, "options": {"intra_threads": 1}}))
ARGS = {
    "query": {"q": "eviction of hot pages"},
    "ingest": {"text": "Function alpha calls beta. Another page about caches and the pages they evict. " * 300},
    "decide": {"state": "the red task", "questions": QUESTIONS, "options": {"cache": False}},
    "learn": {"states": ["the red task", "the blue task"], "labels": [{"pick": "red"}, {"pick": "blue"}],
              "questions": QUESTIONS},
    "load_keth": {"dir": keth, "options": {"intra_threads": 1}},
    "load_embedder": {"dir": embedder, "options": {"intra_threads": 1}},
}
args = json.dumps(ARGS[method])
# The threads tell they run without waiting on a lock of their own: a daemon thread woken from such
# a wait while the interpreter shuts down can crash some interpreters whatever the engine does.
running = []
def loop():
    running.append(1)
    while True:
        engine.call_json(method, args)
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
while len(running) < 4:
    time.sleep(0.001)
if sys.argv[4:] == ["early"]:
    # The program runs the exit functions itself first and goes on: the real exit still leaves the
    # calls in flight behind.
    import atexit
    atexit._run_exitfuncs()
time.sleep(0.02)
"""

# The end of the exit-function programs: sys.argv[1] daemon threads write to `engine` in a loop, and
# the main thread ends once they all run.
DAEMON_WRITERS = r"""
args = json.dumps({"text": "Another page about caches and the pages they evict. " * 200, "format": "text"})
running = []
def loop():
    running.append(1)
    while True:
        engine.call_json("ingest", args)
for _ in range(int(sys.argv[1])):
    threading.Thread(target=loop, daemon=True).start()
while len(running) < int(sys.argv[1]):
    time.sleep(0.001)
"""

# An exit function registered before the import runs last, and its call answers (printed), also
# while daemon threads were writing when the exit began: none of them keeps the memory locked.
EXIT_FUNCTION_CALLS = r"""
import atexit, json, sys, threading, time
atexit.register(lambda: print(engine.call_json("query", json.dumps({"q": "pages"}))))
import _selvarin
engine = _selvarin.Engine('{"auto_density": false}')
engine.call_json("ingest", json.dumps({"text": "Eviction removes pages.", "format": "text"}))
""" + DAEMON_WRITERS

# An exit function registered before the import (it runs last) starts a thread that calls the engine
# and joins it, and hands a call to a daemon thread that was waiting for one, while other daemon
# threads were inside engine calls when the exit began. Both calls must answer, and the process
# must end.
EXIT_FUNCTION_JOINS = r"""
import atexit, json, queue, sys, threading, time
QUERY = json.dumps({"q": "pages"})
def exit_function():
    replies = []
    try:
        worker = threading.Thread(target=lambda: replies.append(engine.call_json("query", QUERY)))
        worker.start()
        worker.join()
    except RuntimeError:
        pass  # since 3.12 no thread starts once the exit has begun
    # A thread that was waiting before the exit makes its call only now (as a log handler's would).
    jobs.put(QUERY)
    replies.append(answers.get(timeout=60))
    for reply in replies:
        if json.loads(reply)["stage"] == "empty_memory":
            print("wrong reply:", reply, file=sys.stderr)
atexit.register(exit_function)
import _selvarin
engine = _selvarin.Engine('{"auto_density": false}')
engine.call_json("ingest", json.dumps({"text": "Eviction removes pages.", "format": "text"}))
jobs, answers = queue.Queue(), queue.Queue()
threading.Thread(target=lambda: answers.put(engine.call_json("query", jobs.get())), daemon=True).start()
""" + DAEMON_WRITERS

# A program runs the exit functions itself and goes on, as some servers do before they really end,
# while a non-daemon worker and sys.argv[1] daemon threads are inside engine calls (writes, long
# enough that each thread is nearly always inside one). Every thread's calls must go on answering,
# the worker must stop when told and be joined, and an exit function registered after that early
# run makes a call at the real exit, which answers; the process then ends with the daemon threads
# inside engine calls, left behind as at any exit. An alarm ends a process that cannot end.
EARLY_EXIT_FUNCTIONS = r"""
import atexit, json, os, signal, sys, threading, time
signal.alarm(40)
import _selvarin
WRITE = json.dumps({"text": "Another page about caches and the pages they evict. " * 200, "format": "text"})
engine = _selvarin.Engine('{"auto_density": false}')
engine.call_json("ingest", json.dumps({"text": "Eviction removes pages.", "format": "text"}))
names = ["worker"] + [f"daemon {i}" for i in range(int(sys.argv[1]))]
answered = dict.fromkeys(names, 0)
stop = threading.Event()
def loop(name, target):
    while name != "worker" or not stop.is_set():
        json.loads(target.call_json("ingest", WRITE))
        answered[name] += 1
worker = threading.Thread(target=loop, args=("worker", _selvarin.Engine('{"auto_density": false}')))
daemons = [threading.Thread(target=loop, args=(name, engine), daemon=True) for name in names[1:]]
for thread in [worker, *daemons]:
    thread.start()
def every_thread_answers(within):
    before = dict(answered)
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if all(answered[name] > before[name] for name in names):
            return True
        time.sleep(0.001)
    return False
def fail(message):
    print(message, file=sys.stderr, flush=True)
    os._exit(1)
if not every_thread_answers(20):
    fail("the threads' first calls did not answer")
atexit._run_exitfuncs()
if not every_thread_answers(10):
    fail(f"calls stopped answering after an early run of the exit functions (answers per thread: {answered})")
stop.set()
worker.join(10)
if worker.is_alive():
    fail("worker thread still alive 10 s after stop")
def exit_function():
    if json.loads(engine.call_json("query", json.dumps({"q": "pages"})))["stage"] == "empty_memory":
        print("wrong reply of a call made at the real exit", file=sys.stderr)
atexit.register(exit_function)
"""

# Imports the module in sub-interpreters, in the order given (`sub` or `main`), by every means this
# CPython has, and prints one line per attempt. Each sub-interpreter is ended before the next step,
# and the main interpreter's engine must still work after them.
SUBINTERPRETER = r"""
import importlib.util, json, os, sys
order = sys.argv[1].split(",")
ATTEMPT = '''
import os
try:
    import _selvarin
    outcome = "imported"
except ImportError as e:
    outcome = "ImportError: " + str(e)
os.write({fd}, (outcome + "\\n").encode())
'''
def in_subinterpreters():
    outcomes = []
    for name in ("_testcapi", "_xxsubinterpreters", "_interpreters"):
        if importlib.util.find_spec(name) is None:
            continue
        read, write = os.pipe()
        code = ATTEMPT.format(fd=write)
        module = __import__(name)
        if name == "_testcapi":
            module.run_in_subinterp(code)  # the classic configuration: the module's own code runs
        else:
            interp = module.create()
            try:
                module.run_string(interp, code)
            finally:
                module.destroy(interp)
        os.close(write)
        with os.fdopen(read) as pipe:
            outcomes.append(name + ": " + pipe.read().strip())
    return outcomes
for step in order:
    if step == "sub":
        for line in in_subinterpreters():
            print(line)
    else:
        import _selvarin
        engine = _selvarin.Engine('{"auto_density": false}')
        engine.call_json("ingest", json.dumps({"text": "Eviction removes pages.", "format": "text"}))
        stage = json.loads(engine.call_json("query", json.dumps({"q": "eviction"})))["stage"]
        print("main:", "answered" if stage != "empty_memory" else "empty")
"""

# One thread forks repeatedly while other threads are inside engine calls of every kind: query and
# decide on one engine (their replies never change), ingest and learn on another. Each child makes
# a call of each kind, checks the replies that are fixed, and ends as `ending` says: `_exit`
# (os._exit, nothing released), `exit` (sys.exit: the interpreter's normal exit releases the
# engines), `del` (the engines deleted, then os._exit) or `reload` (the model loaded again, which
# releases the inherited one, and decided with). The forking thread is the main thread, or with
# sys.argv[4] "side" another thread, or with "two sides" two other threads at once (their forks
# take turns), while the main thread keeps querying the engine the children write to (a fork of
# another thread must hold the main thread's calls back too, or a child finds that engine's lock
# held; a child forked so cannot end by `exit`, which would end only its thread); an at-fork hook of
# 5 ms on the forking thread keeps the gate closed a while. Every child runs under an alarm, so a
# child that waits for ever ends by SIGALRM instead.
FORK_WHILE_BUSY = r"""
import json, os, signal, sys, threading, time, traceback, warnings
# Since 3.12 forking a process that has threads warns that the child may deadlock: avoiding that is
# what is tested here.
warnings.simplefilter("ignore", DeprecationWarning)
# Registered before the import, so it runs after the module's own hook, with engine calls held back.
os.register_at_fork(before=lambda: time.sleep(0.005))
import _selvarin
keth, ending, forks = sys.argv[1], sys.argv[2], int(sys.argv[3])
forker = sys.argv[4] if len(sys.argv) > 4 else "main"
LOAD = json.dumps({"dir": keth, "options": {"intra_threads": 1}})
QUESTIONS = {"pick": {"type": "choice", "instructions": "which one", "criteria": ["red", "green", "blue"]}}
QUERY = json.dumps({"q": "eviction of hot pages"})
DECIDE = json.dumps({"state": "the red task", "questions": QUESTIONS, "options": {"cache": False}})
LEARN = json.dumps({"states": ["the red task", "the blue task"], "labels": [{"pick": "red"}, {"pick": "blue"}],
                    "questions": QUESTIONS})
INGEST = json.dumps({"text": "Function alpha calls beta. Another page about caches and the pages they evict. " * 60})
def loaded():
    engine = _selvarin.Engine('{"auto_density": false}')
    engine.call_json("ingest", json.dumps({"text": "Caching keeps hot pages in memory. Eviction removes the "
                                                   "least recently used page. " * 20, "format": "text"}))
    engine.call_json("load_keth", LOAD)
    return engine
# The busy threads use `reader` and `writer`; `idle` has a model loaded and no call in flight, so
# that the child can really release it (a thread that waited to call an engine at the fork leaves
# its reference to that engine behind in the child for ever).
engines = {"reader": loaded(), "writer": loaded(), "idle": loaded()}  # the only references to them
reader = lambda: engines["reader"]
writer = lambda: engines["writer"]
idle = lambda: engines["idle"]
want = {"query": reader().call_json("query", QUERY), "decide": reader().call_json("decide", DECIDE),
        "ingest": _selvarin.Engine('{"auto_density": false}').call_json("ingest", INGEST)}

def calls():
    wrong = []
    if reader().call_json("query", QUERY) != want["query"]:
        wrong.append("query")
    if reader().call_json("decide", DECIDE) != want["decide"]:
        wrong.append("decide")
    if _selvarin.Engine('{"auto_density": false}').call_json("ingest", INGEST) != want["ingest"]:
        wrong.append("ingest")
    json.loads(writer().call_json("ingest", INGEST))
    json.loads(writer().call_json("learn", LEARN))
    if idle().call_json("decide", DECIDE) != want["decide"]:
        wrong.append("decide on the idle engine")
    if ending == "reload":
        idle().call_json("load_keth", LOAD)
        if idle().call_json("decide", DECIDE) != want["decide"]:
            wrong.append("decide after reload")
    return wrong

def child():
    signal.alarm(20)
    try:
        wrong = calls()
    except BaseException:
        traceback.print_exc()
        os._exit(4)
    if wrong:
        print("wrong replies in the child:", wrong, file=sys.stderr)
    if ending == "del":
        engines.clear()
    if ending == "exit":
        sys.exit(3 if wrong else 0)
    os._exit(3 if wrong else 0)

stop = threading.Event()
started = threading.Semaphore(0)
def busy(name, method, args):
    engines[name].call_json(method, args)
    started.release()
    while not stop.is_set():
        engines[name].call_json(method, args)
jobs = [("reader", "query", QUERY), ("reader", "decide", DECIDE), ("writer", "ingest", INGEST), ("writer", "learn", LEARN)]
threads = [threading.Thread(target=busy, args=job) for job in jobs]
for thread in threads:
    thread.start()
for _ in threads:
    started.acquire()
children = []
def fork_all():
    for _ in range(forks):
        pid = os.fork()
        if pid == 0:
            child()
        children.append(pid)
if forker == "main":
    fork_all()
else:
    sides = [threading.Thread(target=fork_all) for _ in range(2 if forker == "two sides" else 1)]
    for side in sides:
        side.start()
    while any(side.is_alive() for side in sides):
        writer().call_json("query", QUERY)
    for side in sides:
        side.join()
statuses = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children]
stop.set()
for thread in threads:
    thread.join()
if any(statuses):
    print("child statuses (negative: the signal that ended it):", statuses, file=sys.stderr)
    sys.exit(1)
"""


# The middle of the at-fork hook programs: a thread keeps writing to an engine of its own until
# `stop` is set, so that a fork waits for its calls and holds them back; the program joins `writer`.
WRITER_THREAD = r"""
stop, writing = threading.Event(), threading.Event()
def write(other):
    args = json.dumps({"text": "Another page about caches and the pages they evict. " * 60, "format": "text"})
    while not stop.is_set():
        other.call_json("ingest", args)
        writing.set()
writer = threading.Thread(target=write, args=(_selvarin.Engine('{"auto_density": false}'),))
writer.start()
writing.wait()
"""

# Another library's at-fork hook, of kind sys.argv[1], calls the engine on the forking thread: a
# query, a decision with the keth model in sys.argv[3] (its session's thread may run it) and an
# ingest into a new engine (the pool's threads share it). The hook is registered before the import
# (sys.argv[2] "before": its `before` hook then runs after the module's and its `after_in_parent`
# hook before the module's, both while fork holds engine calls back; an `after_in_child` hook runs
# in the child, which fork made with the gate open) or after it ("after"). A thread keeps
# writing to another engine, so the fork waits for its calls and holds them back. The hook's calls
# answer as they do outside a fork, in whichever process runs them, and the child's own calls after
# it too. The parent runs under an alarm, and so does the child, from its first after-fork hook on.
FORK_HOOK = r"""
import json, os, signal, sys, threading, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads: see FORK_WHILE_BUSY
signal.alarm(60)
os.register_at_fork(after_in_child=lambda: signal.alarm(30))
kind, registered, keth = sys.argv[1:4]
QUERY = json.dumps({"q": "eviction"})
QUESTIONS = {"pick": {"type": "choice", "instructions": "which one", "criteria": ["red", "green", "blue"]}}
DECIDE = json.dumps({"state": "the red task", "questions": QUESTIONS, "options": {"cache": False}})
INGEST = json.dumps({"text": "Function alpha calls beta. Another page about caches and the pages they evict. " * 60})
def calls():
    return [engine.call_json("query", QUERY), engine.call_json("decide", DECIDE),
            _selvarin.Engine().call_json("ingest", INGEST)]
replies = []
def hook():
    replies.append(calls())
if registered == "before":
    os.register_at_fork(**{kind: hook})
import _selvarin
engine = _selvarin.Engine('{"auto_density": false}')
engine.call_json("ingest", json.dumps({"text": "Eviction removes pages.", "format": "text"}))
engine.call_json("load_keth", json.dumps({"dir": keth, "options": {"intra_threads": 1}}))
want = calls()
if registered == "after":
    os.register_at_fork(**{kind: hook})
""" + WRITER_THREAD + r"""pid = os.fork()
if pid == 0:
    hooked = replies == ([want] if kind != "after_in_parent" else [])
    os._exit(0 if hooked and calls() == want else 3)
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
stop.set()
writer.join()
if status != 0 or replies != ([want] if kind != "after_in_child" else []):
    print(f"child status {status} (negative: the signal that ended it); the parent's hook made "
          f"{len(replies)} rounds of calls, {sum(r == want for r in replies)} of them right", file=sys.stderr)
    sys.exit(1)
"""

# Another library's at-fork hook, of kind sys.argv[1], registered before or after the import
# (sys.argv[2]), acts on the forking thread as sys.argv[3] says: `thread` starts a thread that calls
# the engine at once (as a library restarting its worker in the child does), `fork` forks once more
# and the new child calls the engine, `subprocess` runs a program with a `preexec_fn` (which runs
# the at-fork hooks too). Whichever process ran the hook checks what it did; the child of the outer
# fork also calls the engine itself. A thread keeps writing to another engine, so the fork waits
# for its calls and holds them back. Parent and children run under alarms.
FORK_HOOK_ACTS = r"""
import json, os, signal, subprocess, sys, threading, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads: see FORK_WHILE_BUSY
signal.alarm(60)
os.register_at_fork(after_in_child=lambda: signal.alarm(30))
kind, registered, act = sys.argv[1:4]
QUERY = json.dumps({"q": "eviction"})
acted, started = [], []
def hook():
    if acted:
        return  # the hook's own fork runs the hooks once more
    acted.append(act)
    if act == "thread":
        replies = []
        thread = threading.Thread(target=lambda: replies.append(engine.call_json("query", QUERY)), daemon=True)
        thread.start()
        started.append((thread, replies))
    elif act == "fork":
        pid = os.fork()
        if pid == 0:
            os._exit(0 if engine.call_json("query", QUERY) == want else 3)
        acted.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    else:
        acted.append(subprocess.run([sys.executable, "-c", "pass"], preexec_fn=lambda: None).returncode)
def what_the_hook_did():
    if act == "thread":
        thread, replies = started[0]
        thread.join(20)
        return "its thread's call answered" if replies == [want] else "its thread's call did not answer in 20 s"
    return f"{act} ended with status {acted[1]}" if len(acted) == 2 else f"{act} did not end"
if registered == "before":
    os.register_at_fork(**{kind: hook})
import _selvarin
engine = _selvarin.Engine('{"auto_density": false}')
engine.call_json("ingest", json.dumps({"text": "Eviction removes pages.", "format": "text"}))
want = engine.call_json("query", QUERY)
if registered == "after":
    os.register_at_fork(**{kind: hook})
""" + WRITER_THREAD + r"""pid = os.fork()
if pid == 0:
    did = what_the_hook_did() if kind == "after_in_child" else None
    right = did in (None, "its thread's call answered", f"{act} ended with status 0")
    if not right:
        print("in the child the hook's", did, file=sys.stderr)
    os._exit(0 if right and engine.call_json("query", QUERY) == want else 3)
did = what_the_hook_did() if kind != "after_in_child" else None
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
stop.set()
writer.join()
if status != 0 or did not in (None, "its thread's call answered", f"{act} ended with status 0"):
    print(f"child status {status} (negative: the signal that ended it); in the parent the hook's {did}",
          file=sys.stderr)
    sys.exit(1)
"""

# A daemon "flusher" writes in a loop until told to stop; an exit function stops it and joins it, as
# a log listener's stop() does, while sys.argv[2] other daemon threads keep writing, left inside
# their calls at the exit. The exit function is registered before the import, after it, or after
# the program ran the exit functions once itself (sys.argv[1] "before", "after", "early"): in each
# order the flusher's call in flight answers, the join returns, and the process ends cleanly.
EXIT_FUNCTION_STOPS_A_DAEMON = r"""
import atexit, json, signal, sys, threading, time
signal.alarm(40)
order, writers = sys.argv[1], int(sys.argv[2])
stop = threading.Event()
def stop_and_join():
    stop.set()
    flusher.join(20)
    if flusher.is_alive():
        print("the daemon thread in an engine call was not joined within 20 s", file=sys.stderr)
if order == "before":
    atexit.register(stop_and_join)
import _selvarin
engine = _selvarin.Engine('{"auto_density": false}')
WRITE = json.dumps({"text": "Another page about caches and the pages they evict. " * 200, "format": "text"})
running = threading.Semaphore(0)
def flush():
    running.release()
    while not stop.is_set():
        engine.call_json("ingest", WRITE)
def write():
    running.release()
    while True:
        engine.call_json("ingest", WRITE)
flusher = threading.Thread(target=flush, daemon=True)
for thread in [flusher] + [threading.Thread(target=write, daemon=True) for _ in range(writers)]:
    thread.start()
for _ in range(1 + writers):
    running.acquire()
time.sleep(0.05)  # every thread inside a call
if order == "early":
    atexit._run_exitfuncs()
if order != "before":
    atexit.register(stop_and_join)
"""


# A daemon thread's first write comes as the main thread ends: the write starts the engine's thread
# pool, or runs a loop on it, while the process exits and the pool's library tears its static
# objects down. The process must end cleanly.
EXIT_STARTS_THE_POOL = r"""
import json, threading
import _selvarin
engine = _selvarin.Engine('{"auto_density": false}')
args = json.dumps({"text": " ".join(f"Function f{i} calls g{i}." for i in range(1000)), "format": "text"})
threading.Thread(target=engine.call_json, args=("ingest", args), daemon=True).start()
"""

# The start of the programs whose exiting thread calls the engine as the interpreter finalizes: a
# library keeps its memory in a module of its own, which the interpreter wipes as it finalizes, and
# saves it from a destructor, which the exiting thread then runs; the call must answer and the
# destructor prints "saved at exit". An alarm ends a program whose call waits for ever.
SAVED_AT_EXIT = r"""
import atexit, json, os, signal, sys, threading, time, types, warnings
signal.alarm(30)
library = sys.modules["memory_library"] = types.ModuleType("memory_library")
class Memory:
    def __init__(self, engine):
        self.engine = engine
    def __del__(self, write=os.write):
        self.engine.call_json("snapshot", "")
        write(1, b"saved at exit\n")
"""

# The module is imported on the main thread (sys.argv[1] "main"), lazily by a non-daemon worker once
# the main thread has returned and waits for it ("worker"), or by a daemon thread while the exit
# functions run ("daemon", which stays, waiting): whoever imports it and whenever, the exiting thread
# is the one that finalizes.
FINALIZING_CALL = SAVED_AT_EXIT + r"""
def load():
    import _selvarin
    library.memory = Memory(_selvarin.Engine())
where = sys.argv[1]
if where == "main":
    load()
elif where == "worker":
    def worker():
        time.sleep(0.2)  # the main thread has returned and waits for this thread
        load()
    threading.Thread(target=worker).start()
else:
    go, loaded = threading.Event(), threading.Event()
    def daemon():
        go.wait()
        load()
        loaded.set()
        threading.Event().wait()
    threading.Thread(target=daemon, daemon=True).start()
    def exit_function():
        go.set()
        loaded.wait(20)
    atexit.register(exit_function)
"""

# A daemon thread forks while another daemon thread is inside a long write, so the fork waits for
# that write with the gate closed, and the main thread returns meanwhile: the interpreter finalizes
# with the fork under way, and ends (or parks) the forking thread as it takes the interpreter lock
# back. The destructor's call, on the exiting thread, must answer all the same.
FORK_AS_THE_INTERPRETER_FINALIZES = SAVED_AT_EXIT + r"""
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads: see FORK_WHILE_BUSY
import _selvarin
engine = _selvarin.Engine('{"auto_density": false}')
library.memory = Memory(engine)
docs = json.dumps({"docs": [{"text": f"Function f{i} calls g{i}.", "format": "text"} for i in range(40000)]})
inside, forking = threading.Event(), threading.Event()
def write():
    inside.set()
    engine.call_json("ingest_batch", docs)
def fork():
    inside.wait()
    time.sleep(0.05)  # the write is in the engine
    if os.fork() == 0:
        os._exit(0)
# Registered after the import, it runs before the module's own hook, which then waits for the write.
os.register_at_fork(before=forking.set)
threading.Thread(target=write, daemon=True).start()
threading.Thread(target=fork, daemon=True).start()
forking.wait()
"""


def saved_at_exit(stdout):
    """The check of the programs that start with SAVED_AT_EXIT."""
    return None if stdout == "saved at exit\n" else f"the destructor's call did not answer: {stdout!r}"


def check_subinterpreter_output(order):
    """The check of SUBINTERPRETER's output for `order`."""
    def check(stdout):
        lines = stdout.splitlines()
        attempts = [line for line in lines if not line.startswith("main:")]
        if not attempts or not all(": ImportError: " in line for line in attempts):
            return "a sub-interpreter did not refuse the import: " + stdout
        # Where the module's own code runs (the classic configuration), the message says why.
        if not all("sub-interpreter" in line for line in attempts if line.startswith("_testcapi")):
            return "the refusal does not say why: " + stdout
        if lines.count("main: answered") != order.split(",").count("main"):
            return "the main interpreter's engine did not answer: " + stdout
        return None
    return check


def pythons():
    """Every CPython from 3.10 on found here: the system's and pyenv's, once per interpreter."""
    candidates = ["/usr/bin/python3", sys.executable]
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/*/bin/python3")))
    found, seen = [], set()
    for path in candidates:
        real = os.path.realpath(path)
        if not os.path.isfile(real) or real in seen:
            continue
        version = subprocess.run([real, "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"],
                                 capture_output=True, text=True).stdout.strip()
        match = re.fullmatch(r"3\.(\d+)\.\d+", version)
        if match and int(match.group(1)) >= 10 and version not in {v for v, _ in found}:
            seen.add(real)
            found.append((version, real))
    return found


def child_env(ort_library=None):
    env = dict(os.environ, PYTHONPATH=str(Path(_selvarin.__file__).parent))
    if ort_library:
        env["ORT_DYLIB_PATH"] = ort_library
    return env


def run_child(python, program, args, env, timeout=120):
    """(exit status or "timeout", standard output, the end of standard error)."""
    try:
        done = subprocess.run([python, "-c", program, *args], capture_output=True, text=True, env=env,
                              timeout=timeout)
    except subprocess.TimeoutExpired as e:
        text = [part.decode(errors="replace") if isinstance(part, bytes) else part or "" for part in (e.stdout, e.stderr)]
        return "timeout", text[0], text[1][-1500:]
    return done.returncode, done.stdout, done.stderr[-1500:]


def run_scenarios(scenarios, runs, env, workers=None, stop_at_first_failure=False, again_if=None):
    """Runs each scenario `runs` times, children 8 at a time (fewer on a smaller machine).

    `scenarios` maps a name to (python, program, args, timeout) and optionally a check of the
    standard output (None when right, else what is wrong). Returns {name: [(status, stdout, stderr)
    of each failed run]} and {name: runs made}. With `stop_at_first_failure`, a scenario
    makes no new run once one of its runs failed (for scenarios whose failure is a wait that only
    the alarm ends). A failed run for which `again_if(name, status, stderr)` is true is made once
    more, and counts as that second run ends (both count in `made`).
    """
    failed, made, lock = {}, {}, threading.Lock()

    def run(name):
        python, program, args, timeout, *check = scenarios[name]
        with lock:
            if stop_at_first_failure and name in failed:
                return
            made[name] = made.get(name, 0) + 1
        status, stdout, stderr = run_child(python, program, args, env, timeout)
        if status != 0 and again_if and again_if(name, status, stderr):
            with lock:
                made[name] += 1
            status, stdout, stderr = run_child(python, program, args, env, timeout)
        wrong = check[0](stdout) if check and status == 0 else None
        if wrong:
            stderr += "wrong output: " + wrong
        if status != 0 or stderr:
            with lock:
                failed.setdefault(name, []).append((status, stdout, stderr))

    jobs = [name for _ in range(runs) for name in scenarios]
    with ThreadPoolExecutor(max_workers=workers or min(8, os.cpu_count() or 1)) as pool:
        list(pool.map(run, jobs))
    return failed, made


def freed_interpreter_crash(name, status, stderr):
    """Whether a failed run of a scenario named for its CPython (its name starts with the version)
    ended as CPython 3.10 itself can end with daemon threads at exit: 3.10 frees its main interpreter
    while a daemon thread may still wait for the interpreter lock, which that thread then takes and
    reads the freed memory (a segmentation fault in `take_gil`, nothing on standard error). Daemon
    threads of plain Python that let the lock go in a loop (hashing 4 KiB) crash so in about 2% of
    such exits, more often than threads in engine calls; 3.11 and later keep the interpreter."""
    return name.startswith("3.10.") and status == -signal.SIGSEGV and not stderr


def summary(failed, made):
    """One line per failed scenario: how many of its runs failed, and the first failure."""
    return "\n".join(f"{name}: {len(runs)} of {made[name]} runs failed; first: status {runs[0][0]}, "
                     f"stderr {runs[0][2]!r}" for name, runs in sorted(failed.items()))
