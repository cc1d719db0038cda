"""How long a `decide` waits behind a `learn` of one example onto a large memory, in one run.

An engine holds --memory stored examples of 384-dim vectors (the cheap 384-wide vote embedder of
decide_bench.py, on the tiny fixture keth model), learned in one call. Then, --rounds times: one
thread learns one more example (the call re-evaluates the whole memory's trust) while this thread
calls `decide` (cache off, the memory's votes on) over and over until the learn returns. The wait
of a decide is its latency minus the quiet latency; the peer is that quiet latency, the same decide
on the same engine with nothing else running, measured in the same run (before and after the
rounds). A decide that had to wait for the learn's evaluations shows it in its worst latency.

Usage: python bench/learn_wait_bench.py [--memory 100000] [--rounds 5] [--quiet 200]
Needs the extension module importable (make module) and the test packages (fixture generator).
Run it with an earlier build's Python (its .venv) for a before/after on one machine.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import make_fixtures  # noqa: E402
from decide_bench import vote_embedder  # noqa: E402

import _selvarin  # noqa: E402

LABELS = [f"option {i}" for i in range(8)]
QUESTION = {"pick": {"type": "choice", "instructions": "which option", "criteria": LABELS}}


def call(engine, method, **args):
    return json.loads(engine.call_json(method, json.dumps(args)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--memory", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quiet", type=int, default=200)
    args = ap.parse_args()

    base = tempfile.mkdtemp()
    assert make_fixtures.main(["make_fixtures.py", os.path.join(base, "fx")]) == 0
    lib = open(os.path.join(base, "fx", "ort_library.txt")).read().strip()
    words = vote_embedder(os.path.join(base, "vote_embedder"))
    rng = np.random.default_rng(3)

    def texts(n, tag):
        return [" ".join(rng.choice(words, 6)) + f" {tag}{i}" for i in range(n)]

    engine = _selvarin.Engine()
    load = {"ort_dylib": lib, "intra_threads": 1}
    call(engine, "load_keth", dir=os.path.join(base, "fx", "keth"), options=load)
    call(engine, "load_embedder", dir=os.path.join(base, "vote_embedder"), options=load)
    t0 = time.perf_counter()
    stored = call(engine, "learn", states=texts(args.memory, "s"), questions=QUESTION,
                  labels=[{"pick": LABELS[int(x)]} for x in rng.integers(0, 8, args.memory)])
    print(f"stored {stored['stored']['pick']} examples of 384 dims in {time.perf_counter() - t0:.1f} s")

    probe = texts(1, "probe")[0]
    decide_args = json.dumps({"state": probe, "questions": QUESTION,
                              "options": {"cache": False, "experience_k": 8}})

    def decide():
        t = time.perf_counter()
        engine.call_json("decide", decide_args)
        return time.perf_counter() - t

    for _ in range(5):
        decide()
    quiet = [decide() for _ in range(args.quiet)]

    rows = []
    for r in range(args.rounds):
        new = texts(1, f"new{r}-")
        done = threading.Event()
        learn_time = []

        def learn():
            t = time.perf_counter()
            call(engine, "learn", states=new, questions=QUESTION, labels=[{"pick": LABELS[r % 8]}])
            learn_time.append(time.perf_counter() - t)
            done.set()

        th = threading.Thread(target=learn)
        th.start()
        during = []
        while not done.is_set():
            during.append(decide())
        th.join()
        rows.append((learn_time[0], during))

    quiet += [decide() for _ in range(args.quiet)]
    q50 = statistics.median(quiet)
    print(f"{'':>22} {'calls':>6} {'median':>8} {'p90':>8} {'p99':>8} {'worst':>8}  (ms)")
    print(f"{'quiet (the peer)':>22} {len(quiet):>6} " + " ".join(f"{x * 1e3:>8.2f}" for x in spread(quiet)))
    waits = []
    for r, (learn_s, during) in enumerate(rows):
        waits.append(max(during) - q50)
        print(f"{f'during learn {r} ({learn_s:.1f} s)':>22} {len(during):>6} "
              + " ".join(f"{x * 1e3:>8.2f}" for x in spread(during)))
    print(f"worst wait of a decide behind a learn of one example onto {args.memory}, its worst latency minus the "
          f"quiet median: {max(waits) * 1e3:.1f} ms (goal: under 50 ms); the quiet decide's own worst minus its "
          f"median: {(max(quiet) - q50) * 1e3:.1f} ms")


def spread(xs):
    """Median, 90th and 99th percentiles, and the worst."""
    xs = sorted(xs)
    return [xs[len(xs) // 2], xs[min(len(xs) - 1, int(len(xs) * 0.9))], xs[min(len(xs) - 1, int(len(xs) * 0.99))],
            xs[-1]]

if __name__ == "__main__":
    main()
