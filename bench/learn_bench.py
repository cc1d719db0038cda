"""`learn` and the decisions around it, on the real MiniLM embedder ("text" space), in one run.

1. learn of --states labelled sentences (8 labels) into an empty memory: the whole call (embedding
   included), the same texts through `embed_text` alone, and learn without the embedding: the two
   trust evaluations it runs, timed by bench_experience on the same vectors
   (on a busy machine a difference of two long runs says little). Peer for that part: the same two
   leave-one-out evaluations in numpy (BLAS products + argpartition) on the same vectors.
2. decide latency, p50 and p99 over --decides single-state calls (cache off) on an engine holding
   --memory examples: on a quiet engine, then while another thread runs `learn` of the same size
   over and over. A decide waits neither for the trust evaluations nor for the embedding, only
   shares the machine with them (bench/learn_wait_bench.py measures that wait at 100,000 examples).

Usage: python bench/learn_bench.py [--states 10000] [--memory 2000] [--decides 200]
Needs the extension module importable (make module) and the test packages (fixture generator).
"""

import argparse
import json
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

import make_fixtures  # noqa: E402
from experience_compare import find_bench, numpy_evaluations  # noqa: E402
import real_embedder  # noqa: E402

import _selvarin  # noqa: E402

QUESTION = {"topic": {"type": "choice", "instructions": "Which topic is this sentence from?",
                      "criteria": [f"t{i}" for i in range(8)]}}


def texts(n):
    """n real sentences of Python's documentation topics, labelled by topic (8 labels, cycled)."""
    import re

    from pydoc_data.topics import topics

    out = []
    for i, name in enumerate(sorted(topics)):
        for s in re.split(r"(?<=[.!?])\s+", " ".join(topics[name].split())):
            if 30 <= len(s) <= 200:
                out.append((s, f"t{i % 8}"))
    base = len(out)
    k = 0
    while len(out) < n:  # past the real sentences: the same ones numbered, still distinct texts
        s, t = out[k % base]
        out.append((f"{s} ({k // base + 1})", t))
        k += 1
    return out[:n]


def call(engine, method, **args):
    return json.loads(engine.call_json(method, json.dumps(args)))


def engine_with(keth, embedder, lib):
    e = _selvarin.Engine()
    call(e, "load_keth", dir=str(keth), options={"ort_dylib": lib})
    call(e, "load_embedder", dir=str(embedder), options={"ort_dylib": lib})
    return e


def percentiles(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2], xs[min(len(xs) - 1, int(len(xs) * 0.99))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--states", type=int, default=10000)
    ap.add_argument("--memory", type=int, default=2000)
    ap.add_argument("--decides", type=int, default=200)
    args = ap.parse_args()

    tmp = Path(tempfile.mkdtemp())
    assert make_fixtures.main(["make_fixtures.py", str(tmp / "fx")]) == 0
    lib = (tmp / "fx" / "ort_library.txt").read_text().strip()
    real = real_embedder.make_real_embedder(tmp / "minilm")
    if real is None:
        sys.exit("the real embedder packages are not installed")
    keth = tmp / "fx" / "keth"

    data = texts(args.states)
    states = [s for s, _ in data]
    labels = [{"topic": t} for _, t in data]

    e = engine_with(keth, real, lib)
    t0 = time.perf_counter()
    reply = call(e, "learn", states=states, labels=labels, questions=QUESTION)
    t_learn = time.perf_counter() - t0
    t0 = time.perf_counter()
    vectors = call(e, "embed_text", texts=states)
    t_embed = time.perf_counter() - t0
    v = np.asarray(vectors, dtype=np.float32)
    v /= np.maximum(np.linalg.norm(v, axis=1, keepdims=True), 1e-12)
    lab = np.array([int(t[1:]) for _, t in data])
    t0 = time.perf_counter()
    np_trust, np_override = numpy_evaluations(v, lab, 8)
    t_numpy = time.perf_counter() - t0
    path = tmp / "learned.bin"
    with open(path, "wb") as f:
        f.write(np.array([len(v), v.shape[1], 8], dtype="<u8").tobytes())
        f.write(v.astype("<f4").tobytes())
        f.write(lab.astype("<u8").tobytes())
    got = json.loads(subprocess.run([find_bench(None), str(path)], capture_output=True, text=True,
                                    check=True).stdout.strip().splitlines()[-1])
    rest = got["learn_s"]
    print(f"learn of {args.states} states (text space): {t_learn:.2f} s with embedding "
          f"({args.states / t_learn:.0f} states/s); embed_text of the same texts {t_embed:.2f} s; "
          f"without embedding (trust + override trust) {rest:.2f} s; numpy the same two {t_numpy:.2f} s "
          f"(numpy/engine {t_numpy / rest:.2f}x)")
    print(f"  trust {reply['trust']['topic']} (numpy {np_trust:.4f}), stored {reply['stored']['topic']}, "
          f"override {got['override_trust']:.4f} (numpy {np_override:.4f})")

    # Decide latency with and without a concurrent learn.
    mem = texts(args.memory)
    e = engine_with(keth, real, lib)
    call(e, "learn", states=[s for s, _ in mem], labels=[{"topic": t} for _, t in mem], questions=QUESTION)
    probe = [s for s, _ in texts(args.memory + args.decides)[args.memory:]]
    options = {"cache": False}

    def latencies():
        out = []
        for s in probe:
            t = time.perf_counter()
            call(e, "decide", state=s, questions=QUESTION, options=options)
            out.append(time.perf_counter() - t)
        return out

    quiet = latencies()

    def while_running(work):
        stop = threading.Event()
        runs = []

        def loop():
            while not stop.is_set():
                t = time.perf_counter()
                work()
                runs.append(time.perf_counter() - t)

        th = threading.Thread(target=loop)
        th.start()
        time.sleep(0.2)
        got = latencies()
        stop.set()
        th.join()
        return got, runs

    mem_states = [s for s, _ in mem]
    mem_labels = [{"topic": t} for _, t in mem]
    during_learn, learns = while_running(lambda: call(e, "learn", states=mem_states, labels=mem_labels,
                                                          questions=QUESTION))
    # The same embedding load without the learn's evaluations: how much of the slowdown is the shared
    # embedder session rather than the learn itself.
    during_embed, _ = while_running(lambda: call(e, "embed_text", texts=mem_states))
    q50, q99 = percentiles(quiet)
    print(f"decide latency over {args.decides} calls on a memory of {args.memory}+ examples (cache off):")
    print(f"  quiet                      p50 {q50 * 1e3:8.2f} ms  p99 {q99 * 1e3:8.2f} ms")
    for name, xs in (("during learn", during_learn), ("during embed_text only", during_embed)):
        b50, b99 = percentiles(xs)
        print(f"  {name:26} p50 {b50 * 1e3:8.2f} ms  p99 {b99 * 1e3:8.2f} ms  "
              f"(p50 {b50 / q50:.2f}x, p99 {b99 / q99:.2f}x quiet)")
    print(f"  {len(learns)} learns of {args.memory} ran beside them, mean {np.mean(learns):.2f} s")


if __name__ == "__main__":
    main()
