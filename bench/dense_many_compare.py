"""The exact many-queries kernel against numpy and against the one-query kernel, in one run.

For N stored rows of 384 dims (unit vectors) and batches of Q queries, measures in the same run:
  engine many  - one `dot_rows_many` call (bench_dense_many), on the pool and pinned to one core;
  engine one   - Q calls of the one-query kernel `dot_rows`, on the pool;
  numpy one    - Q products `V @ q`, one BLAS thread and the default threads;
  numpy batch  - one product `Q @ V.T`, one BLAS thread and the default threads.
Every side writes into a preallocated Q x N float32 array. The engine's numbers are the plain
component-order sums (checked bit-equal to the definition); numpy's BLAS sums in its own order,
so its numbers differ in the last bits (the largest difference is printed).

Each measure is the best of its rounds, and the whole set is run --passes times, alternating the
sides, keeping each side's best: the machine is shared. Ratios are numpy time / engine time
(above 1: the engine is faster), pairing one BLAS thread with the engine on one core and default
threads with the engine on the pool.

Usage: python bench/dense_many_compare.py [--bench PATH] [--sizes 2000,20000,100000]
                                          [--batches 1,16,200] [--passes 2]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from experience_compare import find_bench

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIM = 384


def unit_rows(rng, n):
    v = rng.standard_normal((n, DIM), dtype=np.float32)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    return v


def write_file(path, rows, queries):
    with open(path, "wb") as f:
        f.write(np.array([len(rows), DIM, len(queries)], dtype="<u8").tobytes())
        f.write(rows.astype("<f4").tobytes())
        f.write(queries.astype("<f4").tobytes())


def read_file(path):
    header = np.fromfile(path, dtype="<u8", count=3)
    n, dim, q = (int(x) for x in header)
    data = np.fromfile(path, dtype="<f4", offset=24)
    return data[: n * dim].reshape(n, dim), data[n * dim:].reshape(q, dim)


def best_us(fn):
    """Best of enough rounds for about a second (at least 3, at most 15), in microseconds."""
    t0 = time.perf_counter()
    fn()
    once = time.perf_counter() - t0
    rounds = int(min(max(1.0 / max(once, 1e-6), 3), 15))
    best = once
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best * 1e6


def numpy_times(path, batches):
    rows, queries = read_file(path)
    out = {}
    for q in batches:
        block = np.ascontiguousarray(queries[:q])
        scores = np.empty((q, len(rows)), dtype=np.float32)
        one = np.empty(len(rows), dtype=np.float32)

        def one_at_a_time():
            for j in range(q):
                np.matmul(rows, block[j], out=one)

        out[q] = {"one_us": best_us(one_at_a_time), "batch_us": best_us(lambda: np.matmul(block, rows.T, out=scores))}
    return out


def numpy_one_thread(path, batches):
    """numpy_times in a child process whose BLAS runs on one thread."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    code = (f"import json, sys; sys.path.insert(0, {os.path.join(ROOT, 'bench')!r}); import dense_many_compare as b; "
            f"print(json.dumps(b.numpy_times({path!r}, {batches!r})))")
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True).stdout
    return {int(k): v for k, v in json.loads(out.strip().splitlines()[-1]).items()}


def engine_times(bench, path, batches, one_core):
    cmd = [bench, path] + [str(q) for q in batches]
    if one_core:
        cmd = ["taskset", "-c", str(min(os.sched_getaffinity(0)))] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    got = {}
    for line in out.strip().splitlines():
        r = json.loads(line)
        if not r["equal"]:
            sys.exit(f"engine results differ from the definition at N {r['n']}, Q {r['q']}")
        got[r["q"]] = r
    return got


def keep_best(best, got):
    for q, r in got.items():
        mine = best.setdefault(q, dict(r))
        for k, v in r.items():
            if k.endswith("_us"):
                mine[k] = min(mine[k], v)


def max_difference(path, q):
    rows, queries = read_file(path)
    # The definition in float32, component by component in order: a reference for numpy's error.
    block = queries[:q].astype(np.float32)
    exact = np.zeros((q, len(rows)), dtype=np.float32)
    for c in range(DIM):
        exact += block[:, c:c + 1] * rows[:, c][None, :]
    return float(np.max(np.abs(block @ rows.T - exact)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench")
    ap.add_argument("--sizes", default="2000,20000,100000")
    ap.add_argument("--batches", default="1,16,200")
    ap.add_argument("--passes", type=int, default=2)
    args = ap.parse_args()
    bench = find_bench(args.bench, "bench_dense_many")
    sizes = [int(s) for s in args.sizes.split(",")]
    batches = [int(s) for s in args.batches.split(",")]
    rng = np.random.default_rng(3)
    print("times in ms; ratios numpy / engine (above 1: the engine is faster)")
    print(f"{'N':>7} {'Q':>4} | {'many pool':>9} {'many 1c':>8} {'one-q pool':>10} | {'np one 1t':>9} {'np one':>8} "
          f"{'np bat 1t':>9} {'np batch':>8} | {'bat1t/1c':>8} {'bat/pool':>8} {'one/pool':>8} {'oneq/many':>9}")
    with tempfile.TemporaryDirectory() as tmp:
        for n in sizes:
            path = os.path.join(tmp, f"rows{n}.bin")
            write_file(path, unit_rows(rng, n), unit_rows(rng, max(batches)))
            pool, core, np_default, np_one = {}, {}, {}, {}
            for _ in range(args.passes):
                keep_best(pool, engine_times(bench, path, batches, one_core=False))
                keep_best(np_default, numpy_times(path, batches))
                keep_best(core, engine_times(bench, path, batches, one_core=True))
                keep_best(np_one, numpy_one_thread(path, batches))
            for q in batches:
                e, c, d, o = pool[q], core[q], np_default[q], np_one[q]
                ms = lambda us: us / 1000  # noqa: E731
                print(f"{n:>7} {q:>4} | {ms(e['many_us']):>9.2f} {ms(c['many_us']):>8.2f} {ms(e['one_us']):>10.2f} | "
                      f"{ms(o['one_us']):>9.2f} {ms(d['one_us']):>8.2f} {ms(o['batch_us']):>9.2f} {ms(d['batch_us']):>8.2f} | "
                      f"{o['batch_us'] / c['many_us']:>7.2f}x {d['batch_us'] / e['many_us']:>7.2f}x "
                      f"{d['one_us'] / e['many_us']:>7.2f}x {e['one_us'] / e['many_us']:>8.2f}x", flush=True)
            print(f"{'':>7} level {pool[batches[0]]['level']}; numpy's largest difference from the in-order sums "
                  f"(Q {min(batches[-1], 16)}): {max_difference(path, min(batches[-1], 16)):.2e}", flush=True)


if __name__ == "__main__":
    main()
