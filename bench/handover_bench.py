"""What the way a session's runs reach the runtime costs a `decide`: this build against an earlier one.

Each measurement is a child process that loads a keth model (the tiny fixture model, and the
MiniLM-bodied one of tools/minilm_keth.py) with the runtime's default intra-op threads and with 1,
then calls `decide` (cache off, 3 questions) from 1 and from 16 threads for --seconds, and reports
decides/s and, with 16 callers, the 99th percentile latency. With --busy the child and 2 processes
that only spin are pinned to the same 2 cores (taskset). The two builds run alternately, --rounds
times, and each keeps its best round; the table gives this build's rate as a multiple of the peer's.

The peer is the build given by --peer (a directory holding its `_selvarin` module), for instance the
last one before every call into a session went through a thread the session owns:

    git worktree add /tmp/before <that commit>^
    .venv/bin/python -m pip install --no-build-isolation --no-deps --target /tmp/before-mod /tmp/before
    .venv/bin/python bench/handover_bench.py --peer /tmp/before-mod

Usage: python bench/handover_bench.py --peer DIR [--module DIR] [--seconds 2] [--rounds 2]
       [--models tiny,minilm] [--no-busy]
--module is this build's module directory (default: the one this Python imports).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import make_fixtures  # noqa: E402
import minilm_keth  # noqa: E402

CHILD = r"""
import json, sys, threading, time
import _selvarin
keth, lib, intra, callers, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
engine = _selvarin.Engine('{"auto_density": false}')
engine.call_json("load_keth", json.dumps({"dir": keth, "options": {"ort_dylib": lib, "intra_threads": intra}}))
QUESTIONS = {"pick": {"type": "choice", "instructions": "which one", "criteria": ["red", "green", "blue"]},
             "done": {"type": "noul", "instructions": "is it finished"},
             "size": {"type": "choice", "instructions": "how large", "criteria": ["small", "large"]}}
def args(i):
    return json.dumps({"state": f"the red task number {i} waits in the queue", "questions": QUESTIONS,
                       "options": {"cache": False}})
for i in range(20):
    engine.call_json("decide", args(i))
latencies, start, go = [], threading.Event(), time.perf_counter
def loop(t):
    mine = []
    start.wait()
    end = go() + seconds
    i = t * 1000000
    while True:
        t0 = go()
        if t0 >= end:
            break
        engine.call_json("decide", args(i))
        mine.append(go() - t0)
        i += 1
    latencies.extend(mine)
threads = [threading.Thread(target=loop, args=(t,)) for t in range(callers)]
for th in threads:
    th.start()
t0 = go()
start.set()
for th in threads:
    th.join()
elapsed = go() - t0
latencies.sort()
print(json.dumps({"rate": len(latencies) / elapsed, "p99_ms": 1000 * latencies[int(0.99 * (len(latencies) - 1))]}))
"""

SPIN = "while True: pass"


def measure(module, keth, lib, intra, callers, seconds, busy):
    env = dict(os.environ, PYTHONPATH=module)
    pin = ["taskset", "-c", "0,1"] if busy else []
    spinners = [subprocess.Popen(pin + [sys.executable, "-c", SPIN]) for _ in range(2 if busy else 0)]
    try:
        done = subprocess.run(pin + [sys.executable, "-c", CHILD, keth, lib, str(intra), str(callers), str(seconds)],
                              capture_output=True, text=True, env=env, timeout=600)
    finally:
        for p in spinners:
            p.kill()
            p.wait()
    if done.returncode != 0:
        raise SystemExit(f"child failed ({module}): {done.stderr[-2000:]}")
    return json.loads(done.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", required=True, help="module directory of the earlier build")
    ap.add_argument("--module", default=None, help="module directory of this build")
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--models", default="tiny,minilm")
    ap.add_argument("--no-busy", action="store_true")
    args = ap.parse_args()
    if args.module is None:
        import _selvarin
        args.module = str(Path(_selvarin.__file__).parent)

    base = tempfile.mkdtemp()
    assert make_fixtures.main(["make_fixtures.py", os.path.join(base, "fx")]) == 0
    lib = open(os.path.join(base, "fx", "ort_library.txt")).read().strip()
    models = {}
    for name in args.models.split(","):
        if name == "tiny":
            models[name] = os.path.join(base, "fx", "keth")
        elif name == "minilm":
            made = minilm_keth.make_minilm_keth(Path(ROOT) / "build" / "bench_models" / "minilm_keth")
            if made is None:
                print("MiniLM keth: a package is missing, skipped")
                continue
            models[name] = str(made)

    print(f"this build: {args.module}\npeer:       {args.peer}\n{args.seconds:g} s per measurement, "
          f"best of {args.rounds} rounds, builds alternating; ratio = this build's decides/s over the peer's")
    print(f"{'model':7} {'intra':>5} {'callers':>7} {'busy':>4} | {'peer /s':>8} {'this /s':>8} {'ratio':>6} |"
          f" {'peer p99':>8} {'this p99':>8}")
    for model, keth in models.items():
        for intra in (0, 1):
            for callers in (1, 16):
                for busy in ((False,) if args.no_busy else (False, True)):
                    best = {}
                    for _ in range(args.rounds):
                        for side, module in (("peer", args.peer), ("this", args.module)):
                            got = measure(module, keth, lib, intra, callers, args.seconds, busy)
                            if side not in best or got["rate"] > best[side]["rate"]:
                                best[side] = got
                    p, t = best["peer"], best["this"]
                    p99 = (f" {p['p99_ms']:7.2f}ms {t['p99_ms']:7.2f}ms" if callers > 1 else "")
                    print(f"{model:7} {intra or 'dflt':>5} {callers:>7} {'yes' if busy else 'no':>4} | "
                          f"{p['rate']:8.0f} {t['rate']:8.0f} {t['rate'] / p['rate']:6.2f} |{p99}", flush=True)


if __name__ == "__main__":
    main()
