"""Cost of the decision calls against what is asked: time and peak memory against the option count
and against states x options, with fits, for decide_batch (tournament and direct), embed, and learn
with calibrate.

Every point runs in a fresh child process on the tiny fixture keth model (tools/make_fixtures.py),
whose network costs next to nothing, so the figures are the engine's own work: reading the
questions, building rows, planning rounds, writing replies. The child builds the arguments first,
resets its peak resident size (/proc/self/clear_refs), makes one call_json and reports the seconds
and the growth of the peak over the resident size before the call.

Workloads (the option texts are distinct, a few tokens each; states are short sentences):

  tournament     decide_batch, one choice question, default options (max_options_per_pass 16)
  one_per_pass   the same with max_options_per_pass 1: every group round keeps all its candidates,
                 so they go to one final group, which cannot hold them all (the call ends with the
                 marker message; the cost is that of the rounds before it)
  direct         decide_batch with max_options_per_pass 0 on a model whose max_len holds every marker
  embed          embed: one row per state presenting all options (cut at max_len 512)
  learn          learn in the pooled space (one row per labelled state) with calibrate = all states

Peers, in the same run: the linear model of each sweep (the per-option cost at its smallest size,
scaled), printed as measured / linear; and, at the small sizes, the same work in plain Python
(tests/python/decide_reference.py builds the same rows, onnxruntime runs them on the same model
file): for embed the pooled vectors are checked against the engine's, for decide_batch and learn
the chosen labels and stored counts.

Usage: .venv/bin/python bench/decide_scaling.py [--module-dir DIR] [--max-options 131072]
           [--workloads tournament,one_per_pass,direct,embed,learn] [--grid] [--timeout 300]

--module-dir puts another build of the module first on the path (to compare with an earlier build
on the same machine). --grid adds the states x options sweeps.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

WORDS = ("red green blue one two three four five six seven eight nine ten task done run stop go wait hello "
         "world good bad best worst open close read write file error agent memory").split()

# The points of each sweep: (states, options). Option sweeps keep the states fixed.
STATES_FOR_OPTIONS = {"tournament": 1, "one_per_pass": 1, "direct": 1, "embed": 50, "learn": 20}
GRID = {
    "tournament": [(25, 500), (50, 1000), (100, 2000), (200, 4000), (400, 8000)],
    "direct": [(25, 500), (50, 1000), (100, 2000), (200, 4000), (400, 8000)],
    "embed": [(150, 1500), (300, 3000), (600, 6000), (1200, 12000), (2400, 24000)],
    "learn": [(25, 12500), (50, 25000), (100, 50000), (200, 100000)],
}
# Python peers run up to these sizes (options, and states x options).
PEER_MAX_OPTIONS = {"tournament": 4096, "one_per_pass": 0, "direct": 2048, "embed": 4096, "learn": 2048}
PEER_MAX_PRODUCT = {"tournament": 0, "direct": 0, "embed": 600 * 6000, "learn": 0}

CHILD = r"""
import json, os, re, sys, time
job = json.loads(sys.argv[1])
if job["module_dir"]:
    sys.path.insert(0, job["module_dir"])
sys.path.insert(0, job["tools"])
sys.path.insert(0, job["bench"])
import _selvarin
import decide_scaling as ds

def status(field):
    return int(re.search(field + r":\s+(\d+)", open("/proc/self/status").read()).group(1))

engine = _selvarin.Engine()
engine.call_json("load_keth", json.dumps({"dir": job["keth"], "options": {"ort_dylib": job["lib"]}}))
method, args = ds.call_args(job["workload"], job["states"], job["options"])
text = json.dumps(args)
del args
def once():
    t0 = time.perf_counter()
    try:
        reply, error = engine.call_json(method, text), None
    except Exception as e:
        reply, error = None, f"{type(e).__name__}: {str(e)[:90]}"
    return time.perf_counter() - t0, reply, error

rss = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
seconds, reply, error = once()
peak_kb = status("VmHWM") - rss
# Short calls are repeated (best of up to 5 within about a second); learn forgets in between, so
# every run stores into an empty memory.
spent, runs = seconds, 1
while spent < 1.0 and runs < 5:
    if method == "learn":
        engine.call_json("forget", "{}")
    again = once()[0]
    seconds, spent, runs = min(seconds, again), spent + again, runs + 1
out = {"seconds": seconds, "peak_mb": peak_kb / 1024, "error": error}
if job["peer"]:
    out.update(ds.run_peer(job, reply))
print(json.dumps(out))
"""


def option_label(i):
    return f"{WORDS[i % len(WORDS)]} {WORDS[(i // len(WORDS)) % len(WORDS)]} {i}"


def state_text(s):
    return f"the agent should {WORDS[s % len(WORDS)]} the {WORDS[(s * 7) % len(WORDS)]} file number {s}"


def question(n):
    return {"q": {"type": "choice", "instructions": "which option fits the state",
                  "criteria": [option_label(i) for i in range(n)]}}


def options_of(workload):
    if workload == "one_per_pass":
        return {"max_options_per_pass": 1, "cache": False}
    if workload == "direct":
        return {"max_options_per_pass": 0, "cache": False}
    return {"cache": False}


def call_args(workload, states, n):
    """The method and arguments of one point."""
    texts = [state_text(s) for s in range(states)]
    if workload == "embed":
        return "embed", {"states": texts, "questions": question(n)}
    if workload == "learn":
        labels = [{"q": option_label((s * 7919) % n)} for s in range(states)]
        return "learn", {"states": texts, "labels": labels, "questions": question(n), "calibrate": states}
    return "decide_batch", {"states": texts, "questions": question(n), "options": options_of(workload)}


# ---- the Python peer: the reference's rows, run through onnxruntime ----

def _ort_reference(job):
    import onnxruntime as ort
    from tokenizers import Tokenizer

    sys.path.insert(0, str(Path(job["tools"]).parent / "tests" / "python"))
    import decide_reference as ref

    keth = Path(job["keth"])
    cfg = json.loads((keth / "rl_agent_config.json").read_text())
    tok = Tokenizer.from_file(str(keth / "tokenizer.json"))
    ids = tuple(tok.token_to_id(t) for t in ("[CLS]", "[SEP]", "[MASK]"))
    pad = tok.token_to_id("[PAD]")
    so = ort.SessionOptions()
    so.log_severity_level = 3
    session = ort.InferenceSession(str(keth / "model.onnx"), so, providers=["CPUExecutionProvider"])

    def forward(rows):
        """The engine's batching: rows sorted by length (stable), batches of 8, padded."""
        out = [None] * len(rows)
        order = sorted(range(len(rows)), key=lambda r: len(rows[r]["ids"]))
        for start in range(0, len(order), 8):
            batch = order[start:start + 8]
            length = max(len(rows[r]["ids"]) for r in batch)
            marks = max([1] + [len(rows[r]["markers"]) for r in batch])
            feed = {"input_ids": np.full((len(batch), length), pad, np.int64),
                    "attention_mask": np.zeros((len(batch), length), np.int64),
                    "marker_pos": np.zeros((len(batch), marks), np.int64),
                    "marker_mask": np.zeros((len(batch), marks), bool),
                    "qtype": np.array([rows[r]["kind"] for r in batch], np.int64)}
            for b, r in enumerate(batch):
                row = rows[r]
                feed["input_ids"][b, :len(row["ids"])] = row["ids"]
                feed["attention_mask"][b, :len(row["ids"])] = 1
                feed["marker_pos"][b, :len(row["markers"])] = row["markers"]
                feed["marker_mask"][b, :len(row["markers"])] = True
            logits, act, pooled = session.run(["logits", "act_logits", "pooled"], feed)
            for b, r in enumerate(batch):
                a = np.exp(act[b] - act[b].max())
                out[r] = {"logits": logits[b][:len(rows[r]["markers"])].tolist(), "act": float(a[0] / a.sum()),
                          "pooled": pooled[b]}
        return out

    class Reference(ref.Reference):
        def forward(self, rows):
            return forward(rows)

    model = Reference(tok, None, ids, cfg["max_len"], cfg["head_max_len"])
    return ref, model


def run_peer(job, reply):
    """The same call in plain Python; its seconds and whether it agrees with the engine's reply."""
    import time

    ref, model = _ort_reference(job)
    method, args = call_args(job["workload"], job["states"], job["options"])
    t0 = time.perf_counter()
    if method == "embed":
        q = ref.Question("q", args["questions"]["q"])
        rows = [ref.build_row(model.tok, s, q.kind, q.instructions, q.texts, range(q.n), model.max_len, model.budget,
                              model.ids) for s in args["states"]]
        vectors = [o["pooled"] for o in model.forward(rows)]
        seconds = time.perf_counter() - t0
        same = reply is not None and np.allclose(np.array(json.loads(reply), dtype=np.float32)[:, 0],
                                                 np.array(vectors), atol=1e-5)
    elif method == "learn":
        got = model.learn(args["states"], args["labels"], args["questions"])
        options = dict(ref.DEFAULTS, experience_k=0, cache=False)
        model.decide_batch(args["states"], args["questions"], options)
        seconds = time.perf_counter() - t0
        same = reply is not None and json.loads(reply)["stored"] == got["stored"]
    else:
        want = model.decide_batch(args["states"], args["questions"], dict(ref.DEFAULTS, **args["options"]))
        seconds = time.perf_counter() - t0
        same = reply is not None and [r["answers"]["q"]["choice"] for r in json.loads(reply)] == \
            [r["answers"]["q"]["choice"] for r in want]
    return {"peer_seconds": seconds, "peer_same": bool(same)}


# ---- driver ----

def fixture_models(tmp):
    import make_fixtures

    assert make_fixtures.main(["make_fixtures.py", str(tmp / "fx")]) == 0
    lib = (tmp / "fx" / "ort_library.txt").read_text().strip()
    dirs = {}
    # A model's limits are its configuration; the network reads any length.
    for name, max_len in (("keth512", 512), ("keth_long", 1 << 20)):
        d = tmp / name
        d.mkdir()
        for f in ("model.onnx", "tokenizer.json"):
            (d / f).write_bytes((tmp / "fx" / "keth" / f).read_bytes())
        (d / "rl_agent_config.json").write_text(json.dumps(
            {"encoder": "tiny-bert", "max_len": max_len, "head_max_len": 192, "temperature": [1.0, 1.0, 1.0]}))
        dirs[name] = str(d)
    return lib, dirs


def point(opts, lib, dirs, workload, states, n, peer):
    job = {"module_dir": opts.module_dir, "tools": str(ROOT / "tools"), "bench": str(ROOT / "bench"),
            "keth": dirs["keth_long" if workload == "direct" else "keth512"], "lib": lib,
            "workload": workload, "states": states, "options": n, "peer": peer}
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(job)], capture_output=True, text=True,
                              timeout=opts.timeout)
    except subprocess.TimeoutExpired:
        return {"seconds": None, "peak_mb": None, "error": f"did not finish in {opts.timeout} s"}
    if done.returncode != 0:
        return {"seconds": None, "peak_mb": None, "error": f"child failed: {done.stderr.strip()[-160:]}"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def fits(xs, ys):
    """(exponent of a log-log fit, slope of a least-squares line) over the finished points."""
    pts = [(x, y) for x, y in zip(xs, ys) if y is not None and y > 0]
    if len(pts) < 3:
        return None, None
    x, y = np.array([p[0] for p in pts], float), np.array([p[1] for p in pts], float)
    exponent = np.polyfit(np.log(x), np.log(y), 1)[0]
    slope = np.polyfit(x, y, 1)[0]
    return exponent, slope


def sweep(opts, lib, dirs, workload, points, by, peer_max):
    """Runs the points; prints one table and its fits."""
    rows = []
    for states, n in points:
        size = n if by == "options" else states * n
        peer = size <= peer_max
        r = point(opts, lib, dirs, workload, states, n, peer)
        rows.append((states, n, size, r))
        print(f"    {states:>5} x {n:>7}: " + (f"{r['seconds']:.3f} s, +{r['peak_mb']:.1f} MB"
                                                 if r["seconds"] is not None else r["error"]), file=sys.stderr)
    base = next(((size, r["seconds"]) for _, _, size, r in rows if r["seconds"]), None)
    print(f"\n{workload}, against {'option count' if by == 'options' else 'states x options'}")
    print(f"{'states':>7} {'options':>8} {'seconds':>9} {'peak MB':>9} {'x linear':>9} {'python s':>9}  note")
    for states, n, size, r in rows:
        if r["seconds"] is None:
            print(f"{states:>7} {n:>8} {'-':>9} {'-':>9} {'-':>9} {'-':>9}  {r['error']}")
            continue
        linear = r["seconds"] / (base[1] * size / base[0])
        peer = f"{r['peer_seconds']:9.3f}" if "peer_seconds" in r else f"{'':>9}"
        error = r["error"] or ""
        if "option markers fit" in error:
            error = "ends with the marker message"
        note = error + ("" if "peer_same" not in r else
                                     " python agrees" if r["peer_same"] else " PYTHON DISAGREES")
        print(f"{states:>7} {n:>8} {r['seconds']:9.3f} {r['peak_mb']:9.1f} {linear:9.2f} {peer}  {note.strip()}")
    sizes = [size for _, _, size, _ in rows]
    e_t, s_t = fits(sizes, [r["seconds"] for *_, r in rows])
    e_m, s_m = fits(sizes, [r["peak_mb"] for *_, r in rows])
    unit = "option" if by == "options" else "state x option"
    if e_t is not None:
        print(f"  time: exponent {e_t:.2f}, slope {s_t * 1e6:.3f} us per {unit}")
    if e_m is not None:
        print(f"  peak memory: exponent {e_m:.2f}, slope {s_m * 1024 * 1024:.1f} bytes per {unit}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module-dir", default="")
    ap.add_argument("--max-options", type=int, default=1 << 17)
    ap.add_argument("--workloads", default="tournament,one_per_pass,direct,embed,learn")
    ap.add_argument("--grid", action="store_true")
    ap.add_argument("--timeout", type=float, default=300)
    opts = ap.parse_args()
    tmp = Path(tempfile.mkdtemp())
    lib, dirs = fixture_models(tmp)
    counts = []
    n = 1024
    while n <= opts.max_options:
        counts.append(n)
        n *= 2
    for workload in opts.workloads.split(","):
        states = STATES_FOR_OPTIONS[workload]
        sweep(opts, lib, dirs, workload, [(states, n) for n in counts], "options", PEER_MAX_OPTIONS[workload])
        if opts.grid and workload in GRID:
            sweep(opts, lib, dirs, workload, GRID[workload], "product", PEER_MAX_PRODUCT[workload])


if __name__ == "__main__":
    main()
