"""Running out of memory, as Python sees it: MemoryError, the engine unchanged, the process alive.

Each scenario runs in a child process whose address space is limited (RLIMIT_AS) just above what it
already uses, so the engine's next large allocation fails.
"""
import json
import os
import subprocess
import sys

import pytest

# Address-space limits: not observable under AddressSanitizer (see conftest.py).
pytestmark = pytest.mark.memory_limits

PRELUDE = r"""
import json, resource, _selvarin

def limit(extra_mb):
    pages = int(open("/proc/self/statm").read().split()[0])
    resource.setrlimit(resource.RLIMIT_AS, (pages * resource.getpagesize() + extra_mb * 2**20,
                                            resource.RLIM_INFINITY))

def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

MEMORY = [
    {"text": "# Parse input [ID: parse_input]\n**Action:** parse the request body\n"
             "**Data_Connections:** load_config, request\n# Load config [ID: load_config]\n"
             "**Action:** read the settings file\n**Data_Connections:** settings\n", "format": "atf"},
    {"text": "Caching keeps hot pages in memory. Eviction removes the least recently used page.",
     "format": "text"},
]
READS = [("snapshot", {}), ("stats", {}), ("query", {"q": "parse the request"}),
         ("query", {"q": "eviction cache", "k": 3}), ("context", {"q": "settings file"}),
         ("density", {}), ("traverse", {"start": "parse_input"}), ("fastmemory_search", {"q": "config"})]

def reads(engine):
    return [engine.call_json(m, json.dumps(a)) for m, a in READS]

def prepared(config):
    # The pool and the allocator warmed up before any limit, then the small memory.
    engine = _selvarin.Engine(config)
    engine.call_json("ingest", json.dumps({"text": "warm the pool up. " * 20000, "format": "text"}))
    engine.call_json("clear", "")
    engine.call_json("ingest_batch", json.dumps({"docs": MEMORY}))
    return engine

def attempt(engine, method, args, room_mb):
    limit(room_mb)
    try:
        engine.call_json(method, args)
        outcome = "no failure"
    except MemoryError:
        outcome = "MemoryError"
    except BaseException as exc:
        outcome = type(exc).__name__ + ": " + str(exc)[:200]
    unlimit()
    return outcome
"""

# Each write gets arguments far larger than the room left, so it must run out of memory.
BIG_TEXT = "alpha beta gamma delta epsilon. " * 300000
WRITES = [
    ("ingest", {"text": BIG_TEXT, "format": "text"}),
    ("ingest", {"text": "x" * 8_000_000, "format": "text"}),
    ("ingest_batch", {"docs": [{"text": BIG_TEXT[:4_000_000]}, {"text": BIG_TEXT[4_000_000:], "format": "text"}]}),
    ("restore", {"snapshot": {"atfs": [[f"id{i}", "act", "", "", [f"d{i}"], "", ""] for i in range(60000)]}}),
]

WRITE_SCRIPT = PRELUDE + r"""
import sys
method, args = json.loads(sys.stdin.read())
args = json.dumps(args)
for config in ['{"auto_density": false}', '{}']:
    engine = prepared(config)
    before = reads(engine)
    outcome = attempt(engine, method, args, 20)
    print(outcome, reads(engine) == before)
"""


def run_child(script, stdin="", argv=()):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", script, *argv], input=stdin, capture_output=True, text=True,
                          env=env, timeout=300)


@pytest.mark.parametrize("method,args", WRITES, ids=[f"{m}-{i}" for i, (m, _) in enumerate(WRITES)])
def test_write_out_of_memory_is_memory_error_and_changes_nothing(method, args):
    done = run_child(WRITE_SCRIPT, json.dumps([method, args]))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["MemoryError True", "MemoryError True"], done.stderr[-2000:]


READ_SCRIPT = PRELUDE + r"""
engine = prepared('{"auto_density": false}')
before = reads(engine)
big = "lorem ipsum dolor sit amet " * 400000
for method, args in [("query", {"q": big}), ("context", {"q": big}), ("traverse", {"start": "x" * 9_000_000}),
                     ("fastmemory_search", {"q": "y" * 9_000_000})]:
    outcome = attempt(engine, method, json.dumps(args), 12)
    print(method, outcome in ("MemoryError", "no failure"), reads(engine) == before)
"""


def test_reads_out_of_memory_end_in_memory_error_or_an_answer():
    done = run_child(READ_SCRIPT)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [f"{m} True True" for m in ("query", "context", "traverse",
                                                                    "fastmemory_search")]


POOL_SCRIPT = PRELUDE + r"""
import sys
engine = _selvarin.Engine('{}')
docs = json.dumps({"docs": MEMORY + [{"text": "Sentence number %d talks about topic %d. " % (i, i % 7), "format": "text"}
                                     for i in range(300)]})
# The pool has not started yet: with a limit, it has to start with almost no address space left.
if sys.argv[1] != "none":
    limit(int(sys.argv[1]))
outcomes = []
for method, args in [("ingest_batch", docs), ("query", '{"q": "topic sentence"}'), ("ensure_density", ""),
                     ("context", '{"q": "sentence number 7"}')]:
    try:
        outcomes.append(engine.call_json(method, args))
    except MemoryError:
        outcomes.append("MemoryError")
unlimit()
print(json.dumps(outcomes))
"""


def pool_outcomes(room):
    done = run_child(POOL_SCRIPT, argv=[room])
    assert done.returncode == 0, done.stderr[-2000:]
    assert "terminate" not in done.stderr
    return json.loads(done.stdout)


def test_the_pool_starting_without_room_never_ends_the_process():
    # Whether the pool gets no worker, some, or all of them, every call ends in the answer of an
    # unhindered run or in MemoryError, and the process exits normally.
    reference = pool_outcomes("none")
    for room_mb in ["1", "4", "8", "16", "32"]:
        outcomes = pool_outcomes(room_mb)
        first_failure = outcomes.index("MemoryError") if "MemoryError" in outcomes else len(outcomes)
        assert outcomes[:first_failure] == reference[:first_failure], room_mb


# ---- models under pressure ----------------------------------------------------------------------
# A sweep calls one method again and again under a growing address-space limit, from no room at all
# up to the first step at which it succeeds. At every step the call gives MemoryError or its answer;
# after a failure the engine answers exactly as before the call (the memory, the models that were
# loaded, their answers); after the sweep, without a limit, the call works and the engine still
# answers the same. The process never hangs or aborts, and the runtime writes nothing to standard
# error. A row of the table is a method, its arguments, the step and the most room to try, in MB:
# more methods only need more rows (a row names the engine's model directories as "{keth}" and
# "{embedder}").
SWEEP_SCRIPT = PRELUDE + r"""
import sys
lib, keth, embedder = sys.argv[1], sys.argv[2], sys.argv[3]
rows = json.loads(sys.stdin.read().replace("{keth}", keth).replace("{embedder}", embedder))
engine = prepared('{"auto_density": false}')
# The runtime is found, and a model of each kind is loaded, before any limit: every load replaces one.
engine.call_json("load_keth", json.dumps({"dir": keth, "options": {"ort_dylib": lib, "intra_threads": 1}}))
engine.call_json("load_embedder", json.dumps({"dir": embedder, "options": {"intra_threads": 1}}))
QUESTIONS = {"pick": {"type": "choice", "instructions": "which one", "criteria": ["red", "green", "blue"]},
             "ok": {"type": "noul", "instructions": "is it done"}}
def state():
    return reads(engine) + [engine.call_json("predict", json.dumps({"state": "the red task", "questions": QUESTIONS})),
                            engine.call_json("embed_text", json.dumps({"texts": ["parse the request", ""]}))]
before = state()
report = []
for method, args, step_mb, most_mb in rows:
    args = json.dumps(args)
    steps = []
    for room in range(0, most_mb + 1, step_mb):
        outcome = attempt(engine, method, args, room)
        steps.append(outcome if outcome != "MemoryError" or state() == before else "changed by a failed call")
        if outcome != "MemoryError":
            break
    try:
        engine.call_json(method, args)
        works = state() == before
    except BaseException as exc:
        works = repr(exc)[:200]
    report.append({"method": method, "steps": steps, "works": works})
print(json.dumps(report))
"""

# The runtime's own thread count starts a thread per core, each taking about 72 MB of address space.
ALL_CORES_MB = 256 + 80 * (os.cpu_count() or 1)
LONG_TEXTS = {"texts": [f"word{i} " * 200 for i in range(16)]}
MANY_OPTIONS = {"state": "the red task " * 50,
                "questions": {f"q{k}": {"type": "choice", "instructions": f"pick {k}",
                                        "criteria": [f"red {i}" for i in range(6)]} for k in range(40)}}


def sweep(fixtures, keth, embedder, rows):
    done = run_child(SWEEP_SCRIPT, json.dumps(rows), argv=[fixtures[1], str(keth), str(embedder)])
    assert done.returncode == 0, done.stderr[-2000:]
    assert "onnxruntime" not in done.stderr, done.stderr[-2000:]
    for row, (method, args, _, _) in zip(json.loads(done.stdout), rows):
        steps = row["steps"]
        assert set(steps[:-1]) <= {"MemoryError"} and steps[-1] == "no failure", (method, args, steps)
        assert row["works"] is True, (method, args, row["works"])


def test_fixture_models_under_stepped_memory_limits(fixtures):
    sweep(fixtures, fixtures[0] / "keth", fixtures[0] / "embedder", [
        ("load_keth", {"dir": "{keth}"}, 2, ALL_CORES_MB),
        ("load_keth", {"dir": "{keth}", "options": {"intra_threads": 3}}, 1, 512),
        ("load_embedder", {"dir": "{embedder}"}, 2, ALL_CORES_MB),
        ("load_embedder", {"dir": "{embedder}", "options": {"intra_threads": 3}}, 1, 512),
        ("embed_text", LONG_TEXTS, 1, 512),
        ("predict", MANY_OPTIONS, 1, 512),
    ])


# The first run of a process after a load, under pressure: each step is a child that loads a model
# without a limit, then makes the session's first run under one, from the calling thread or from a
# thread started for it. The runtime makes a thread's own data at that thread's first use, and the C
# library ends the process when that fails; the engine makes it at load on the one thread that calls
# the runtime. A step gives MemoryError or the unhindered answer. Not covered: a new thread is given
# the C++ runtime's exception data before the limit (the engine's own first exception on a thread
# needs it, which is the call boundary's to make), and the runtime's intra-op pool (intra_threads
# above 1) makes its threads' exception data at their first exception inside an inference.
FIRST_RUN_SCRIPT = PRELUDE + r"""
import ctypes, sys, threading
lib, model_dir, kind, room_kb, new_thread = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5] == "1"
method, args = {"keth": ("predict", {"state": "the red task " * 30, "questions": {
                    "pick": {"type": "choice", "instructions": "which one", "criteria": ["red", "green", "blue"]}}}),
                "embedder": ("embed_text", {"texts": ["parse the request " * 20, "the cache"]})}[kind]
engine = _selvarin.Engine('{"auto_density": false}')
engine.call_json("load_" + kind, json.dumps({"dir": model_dir, "options": {"ort_dylib": lib, "intra_threads": 1}}))
args = json.dumps(args)
out, go = [], threading.Event()
def call():
    if new_thread:
        ctypes.CDLL("libstdc++.so.6").__cxa_get_globals()
        go.wait()
    try:
        out.append(engine.call_json(method, args))
    except MemoryError:
        out.append("MemoryError")
    except BaseException as exc:
        out.append(type(exc).__name__ + ": " + str(exc)[:200])
thread = threading.Thread(target=call)
if new_thread:
    thread.start()
ctypes.CDLL(None).malloc_trim(0)  # what the run needs must come through the limit
pages = int(open("/proc/self/statm").read().split()[0])
resource.setrlimit(resource.RLIMIT_AS, (pages * resource.getpagesize() + room_kb * 1024, resource.RLIM_INFINITY))
if new_thread:
    go.set()
    thread.join()
else:
    call()
unlimit()
print(json.dumps(out[0]))
"""


def test_first_run_after_a_load_under_pressure(fixtures):
    # Without the load making the calling thread's data, the first run at the smallest limits failed
    # in about two of three tries (a runtime error, or the process ended), so those repeat.
    from concurrent.futures import ThreadPoolExecutor
    out, lib = fixtures
    rooms_kb = [0, 0, 0, 0, 32, 32, 64, 128, 256, 1024, 4096]
    steps = [(kind, new_thread, room) for kind in ("keth", "embedder") for new_thread in (False, True)
             for room in rooms_kb + [1 << 20]]

    def step(kind, new_thread, room_kb):
        done = run_child(FIRST_RUN_SCRIPT, argv=[lib, str(out / kind), kind, str(room_kb), "1" if new_thread else "0"])
        return done.returncode, done.stderr[-2000:], json.loads(done.stdout) if done.returncode == 0 else None

    with ThreadPoolExecutor(4) as pool:
        outcomes = list(zip(steps, pool.map(lambda s: step(*s), steps)))
    unhindered = {(kind, new_thread): reply for (kind, new_thread, room), (_, _, reply) in outcomes if room == 1 << 20}
    for (kind, new_thread, room), (code, stderr, reply) in outcomes:
        assert (code, stderr) == (0, ""), (kind, new_thread, room, stderr)
        assert reply in ("MemoryError", unhindered[(kind, new_thread)]), (kind, new_thread, room, reply)
    assert "MemoryError" not in unhindered.values()


def test_keth_model_with_a_huge_output_under_stepped_memory_limits(fixtures, tmp_path):
    # Its "logits" take 64 MiB per option marker: at some limits the runtime's run succeeds and
    # copying the outputs out runs out of memory, while the model's session is held.
    import shutil

    import numpy as np
    import onnx
    from onnx import helper, numpy_helper
    keth = shutil.copytree(fixtures[0] / "keth", tmp_path / "keth")
    model = onnx.load(keth / "model.onnx")
    graph = model.graph
    for node in graph.node:
        node.output[:] = ["narrow_logits" if o == "logits" else o for o in node.output]
    graph.initializer.extend([numpy_helper.from_array(np.array([2], dtype=np.int64), "wide_axes"),
                              numpy_helper.from_array(np.array([1, 1, 1 << 24], dtype=np.int64), "wide_shape")])
    graph.node.extend([helper.make_node("Unsqueeze", ["narrow_logits", "wide_axes"], ["logits_3d"]),
                       helper.make_node("Expand", ["logits_3d", "wide_shape"], ["logits"])])
    next(o for o in graph.output if o.name == "logits").type.tensor_type.shape.dim.add().dim_value = 1 << 24
    onnx.save(model, keth / "model.onnx")
    two_options = {"state": "the red task", "questions": {"pick": {"type": "choice", "instructions": "which one",
                                                                   "criteria": ["red", "green"]}}}
    sweep(fixtures, keth, fixtures[0] / "embedder", [("predict", two_options, 8, 1024)])


def test_real_embedder_under_stepped_memory_limits(fixtures, tmp_path):
    # Large enough for the runtime's own allocations (its memory arena among them) to fail.
    import real_embedder
    embedder = real_embedder.make_real_embedder(tmp_path / "minilm")
    if embedder is None:
        pytest.skip("the real embedder's packages are not installed")
    sweep(fixtures, fixtures[0] / "keth", embedder, [
        ("load_embedder", {"dir": "{embedder}"}, 8, ALL_CORES_MB + 512),
        ("load_embedder", {"dir": "{embedder}", "options": {"intra_threads": 1}}, 4, 1024),
        ("embed_text", LONG_TEXTS, 4, 1024),
    ])


# ---- the decision methods under pressure ---------------------------------------------------------
# The same stepped sweep over the decision methods, whose calls change the decider when they
# succeed; each row runs in a child of its own, on an engine without experience, so that no earlier
# work leaves freed memory at hand for it. The decider's state is its counters and experience (from
# `stats`) and the answers of probe decisions with the cache off, which see the memories, trust,
# override trust and selections; the probes add to the counters themselves, by the same amount
# every time, which is taken off. After a failed step that state must be as before (a failed
# calibration may leave what its learning stored, as the method specifies: then the experience must
# be exactly what a twin engine holds after that learning alone, the counters as before, and it is
# forgotten again). The step that succeeds, and the call made once more without a limit, must reply
# exactly as the twin's first and second calls do: so no failed step stored a cache entry (its
# answers would come back "cached") or left experience behind (the reply counts it). The twin
# answers after the sweep, so that the memory it freed is not what the sweep's calls find at hand.
DECISION_SWEEP_SCRIPT = PRELUDE + r"""
import ctypes, sys
lib, keth, embedder, use_embedder = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
given = json.loads(sys.stdin.read())
QUESTIONS, (method, args, step_mb, most_mb, partial) = given["questions"], given["row"]
text = json.dumps(args)
PROBE_OPTIONS = {"cache": False, "experience_auto_trust": True, "experience_memory_first_margin": 0.0,
                 "experience_override_agree": 2, "experience_override_min_trust": 0.0}

def loaded():
    # No memory warmed up beforehand: the free room a limit leaves is what the limit says.
    e = _selvarin.Engine('{"auto_density": false}')
    e.call_json("load_keth", json.dumps({"dir": keth, "options": {"ort_dylib": lib, "intra_threads": 1}}))
    if use_embedder:
        e.call_json("load_embedder", json.dumps({"dir": embedder, "options": {"intra_threads": 1}}))
    return e

def raw_state(e):
    stats = json.loads(e.call_json("stats", ""))
    probes = [e.call_json("decide", json.dumps({"state": s, "questions": QUESTIONS, "options": PROBE_OPTIONS}))
              for s in ["the red task", {"task": "blue sky", "step": 2}]]
    return stats, probes

engine = loaded()
first, _ = raw_state(engine)
second, _ = raw_state(engine)
PROBE_COST = {name: second["system1"][name] - first["system1"][name] for name in first["system1"]}
readings = 2

def state():
    global readings
    stats, probes = raw_state(engine)
    for name, cost in PROBE_COST.items():
        stats["system1"][name] -= readings * cost
    readings += 1
    return stats, probes

twin = None
def twin_engine():
    global twin
    if twin is None:
        twin = loaded()
    return twin

def only_learned(now, before):
    # Counters as before; experience as a twin's after the call's learning alone.
    t = twin_engine()
    t.call_json("forget", "")
    t.call_json("learn", json.dumps({k: v for k, v in args.items() if k != "calibrate"}))
    stats, probes = raw_state(t)
    return (now[0]["system1"] == before[0]["system1"] and now[0]["experience_cases"] == stats["experience_cases"]
            and now[1] == probes)

release_free_memory = ctypes.CDLL(None).malloc_trim

def limited(room):
    # The allocator's free memory at the top of its heap goes back first: what the call needs
    # beyond that must come through the limit.
    release_free_memory(0)
    limit(room)
    try:
        reply, outcome = engine.call_json(method, text), "no failure"
    except MemoryError:
        reply, outcome = None, "MemoryError"
    except BaseException as exc:
        reply, outcome = None, type(exc).__name__ + ": " + str(exc)[:200]
    unlimit()
    return outcome, reply

before = state()
steps, reply = [], None
for room in range(0, most_mb + 1, step_mb):
    outcome, reply = limited(room)
    if outcome != "MemoryError":
        steps.append(outcome)
        break
    now = state()
    if now != before and partial and only_learned(now, before):
        engine.call_json("forget", "")
        now = state()
        outcome = "MemoryError after learning"
    steps.append(outcome if now == before else "changed by a failed call")
try:
    again = engine.call_json(method, text)
except BaseException as exc:
    again = repr(exc)[:200]
t = twin_engine()
t.call_json("forget", "")
want = [t.call_json(method, text), t.call_json(method, text)]
works = [reply, again] == want or [(reply or "")[:300], again[:300]]
print(json.dumps({"steps": steps, "works": works}))
"""

DECISION_QUESTIONS = {"pick": {"type": "choice", "instructions": "which one",
                               "criteria": ["red", "green", "blue", "black", "white", "grey"]},
                      "level": {"type": "score", "instructions": "how far", "criteria": ["low", "mid", "high"]},
                      "ok": {"type": "noul", "instructions": "is it done"}}
COLORS = ["red", "green", "blue", "black", "white", "grey"]
# Long states, so that a call needs more room than the allocator keeps at hand.
LONG = " and the task goes on with its next step" * 2000
LABELLED = {"states": [f"the {c} task number {i}{LONG}" for i, c in enumerate(COLORS * 8)],
            "labels": [{"pick": c, "level": i % 3, "ok": i % 2 == 0} for i, c in enumerate(COLORS * 8)],
            "questions": DECISION_QUESTIONS}


def decisions_batch(name, options):
    return {"states": [f"{name} state {i} of the {c} task{LONG}" for i, c in enumerate(COLORS * 8)] +
                      [{"task": name, "n": 7}],
            "questions": DECISION_QUESTIONS, "options": options}


def decision_sweep_row(fixtures, use_embedder, row):
    out, lib = fixtures
    done = run_child(DECISION_SWEEP_SCRIPT, json.dumps({"questions": DECISION_QUESTIONS, "row": row}),
                     argv=[lib, str(out / "keth"), str(out / "embedder"), "1" if use_embedder else "0"])
    assert done.returncode == 0, done.stderr[-2000:]
    assert "onnxruntime" not in done.stderr, done.stderr[-2000:]
    return json.loads(done.stdout)


def decision_rows(use_embedder):
    with_embedder = {"oos_min_similarity": 0.1, "embed_shortlist": 2} if use_embedder else {}
    return [
        ("decide_batch", decisions_batch("plain", {}), 1, 256, None),
        ("decide_batch", decisions_batch("tournament", {"max_options_per_pass": 3, **with_embedder}), 1, 256, None),
        ("learn", {**LABELLED, "calibrate": 5}, 1, 256, "learn"),
        ("learn", LABELLED, 1, 256, None),
        ("embed", {"states": LABELLED["states"], "questions": DECISION_QUESTIONS}, 1, 256, None),
    ]


@pytest.mark.parametrize("use_embedder,row", [(e, r) for e in (True, False) for r in range(5)],
                         ids=[f"{space}-{r}" for space in ("text", "pooled") for r in range(5)])
def test_decision_methods_under_stepped_memory_limits(fixtures, use_embedder, row):
    method, args, _, _, partial = decision_rows(use_embedder)[row]
    report = decision_sweep_row(fixtures, use_embedder, decision_rows(use_embedder)[row])
    steps = report["steps"]
    failed = {"MemoryError", "MemoryError after learning"} if partial else {"MemoryError"}
    assert set(steps[:-1]) <= failed and steps[-1] == "no failure", (method, steps)
    assert report["works"] is True, (method, report["works"])


# ---- the reply's str ---------------------------------------------------------------------------
# The last allocation of a call is the Python str of its reply. A batch of states the cache answers
# has a reply far larger than anything else the call allocates, so under a limit stepped through
# the room that reply takes, some step leaves room for the engine's work but not for the str as
# well. Each failed step must leave the counters as they were (the engine makes the str before it
# counts or stores anything). Large blocks are mapped and unmapped one by one
# (MALLOC_MMAP_THRESHOLD_), so the limit meets the allocations themselves.
STR_SCRIPT = PRELUDE + r"""
import sys
lib, keth = sys.argv[1], sys.argv[2]
engine = _selvarin.Engine('{"auto_density": false}')
engine.call_json("load_keth", json.dumps({"dir": keth, "options": {"ort_dylib": lib, "intra_threads": 1}}))
QUESTIONS = {f"q{i}": {"type": "noul", "instructions": f"is step {i} done"} for i in range(40)}
engine.call_json("decide", json.dumps({"state": "the task", "questions": QUESTIONS}))
batch = json.dumps({"states": ["the task"] * 2000, "questions": QUESTIONS})
mb = len(engine.call_json("decide_batch", batch)) // 2**20 + 1
before = engine.call_json("stats", "")
steps = []
for room in range(0, 4 * mb + 1):
    outcome = attempt(engine, "decide_batch", batch, room)
    if outcome != "MemoryError":
        steps.append(outcome)
        break
    steps.append(outcome if engine.call_json("stats", "") == before else "changed by a failed call")
print(json.dumps({"reply_mb": mb, "steps": steps}))
"""


def test_failing_to_make_the_reply_str_changes_nothing(fixtures):
    out, lib = fixtures
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), MALLOC_MMAP_THRESHOLD_="65536")
    done = subprocess.run([sys.executable, "-c", STR_SCRIPT, lib, str(out / "keth")], capture_output=True,
                          text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout)
    assert report["reply_mb"] >= 4, report
    steps = report["steps"]
    assert set(steps[:-1]) == {"MemoryError"} and steps[-1] == "no failure", steps
