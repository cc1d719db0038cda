"""A process whose daemon threads are inside engine calls when the interpreter exits ends cleanly.

At shutdown CPython ends a daemon thread that tries to take the interpreter lock back, by unwinding
its stack, while the main thread goes on to tear down the interpreter and the static objects of
every library. The children here start four daemon threads that call one method in a loop and let
the main thread end at once, on every CPython from 3.10 on that this machine has (the module is
built for the stable ABI, so the one build imports on each): each must exit with status 0 and
write nothing to standard error.
"""
import glob
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import _selvarin

pytestmark = pytest.mark.skipif(os.environ.get("SELVARIN_SANITIZER") is not None,
                                reason="a sanitizer's runtime reports the objects left to the ending threads")

CHILD = r"""
import json, sys, threading, time
import _selvarin
method, keth, embedder = sys.argv[1:4]
# Ingestion embeds the new functions and runs the density pass, on the pool's threads too: each call
# runs long enough to be inside the engine while the main thread tears down static objects.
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
time.sleep(0.02)
"""

METHODS = ["query", "ingest", "decide", "learn"]
RUNS = 20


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


def test_exit_with_engine_calls_in_flight_on_daemon_threads_is_clean(fixtures):
    out, lib = fixtures
    interpreters = pythons()
    assert interpreters, "no CPython 3.10 or later found"
    env = dict(os.environ, PYTHONPATH=str(Path(_selvarin.__file__).parent), ORT_DYLIB_PATH=lib)

    def run(job):
        (version, python), method = job
        done = subprocess.run([python, "-c", CHILD, method, str(out / "keth"), str(out / "embedder")],
                              capture_output=True, text=True, env=env, timeout=120)
        return version, method, done.returncode, done.stderr[-1500:]

    jobs = [(interpreter, method) for interpreter in interpreters for method in METHODS for _ in range(RUNS)]
    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        results = list(pool.map(run, jobs))
    failures = {}
    for version, method, code, stderr in results:
        if code != 0 or stderr:
            failures.setdefault(f"{version} {method}", []).append((code, stderr))
    summary = {key: f"{len(runs)} of {RUNS} runs, first: status {runs[0][0]}, stderr {runs[0][1]!r}"
               for key, runs in failures.items()}
    assert not failures, json.dumps(summary, indent=1)
    print("interpreters:", ", ".join(version for version, _ in interpreters))


EXIT_FUNCTION_CHILD = r"""
import atexit, json, sys, threading, time
# Registered before the import, so it runs after the module's own exit function.
atexit.register(lambda: print(engine.call_json("query", json.dumps({"q": "pages"}))))
import _selvarin
engine = _selvarin.Engine('{"auto_density": false}')
engine.call_json("ingest", json.dumps({"text": "Eviction removes pages.", "format": "text"}))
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


@pytest.mark.parametrize("writers", [0, 4])
def test_engine_calls_of_exit_functions_still_answer(writers):
    # The thread that runs the exit still gets its replies, also while daemon threads were writing
    # when the exit began: none of them keeps the memory locked.
    env = dict(os.environ, PYTHONPATH=str(Path(_selvarin.__file__).parent))
    for _ in range(10 if writers else 1):
        done = subprocess.run([sys.executable, "-c", EXIT_FUNCTION_CHILD, str(writers)], capture_output=True,
                              text=True, env=env, timeout=60)
        assert done.returncode == 0 and done.stderr == "", done.stderr[-1500:]
        assert json.loads(done.stdout)["stage"] != "empty_memory", done.stdout
