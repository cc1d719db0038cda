"""The experience memory against numpy in the same run, at 2k, 10k, 20k and 100k stored examples.

Writes clustered 384-dimensional unit vectors with 4 labels and 200 state vectors (stored vectors
with noise, normalised), runs bench_experience on them and, in the same run, the same work in numpy:

1. What `learn` evaluates for a memory: the auto-trust (k 8, T 0.2, ties to the higher option) and
   the override trust (count votes, k 8, ties to the lower option) over the same sample of
   min(N, 2000) entries, each against all N - 1 others. numpy batched: products of 250 sampled rows
   at a time against the memory, argpartition for the 8 nearest, both votes from the same neighbours;
   numpy one-query: one product and one argpartition per sampled entry. The engine's figure is one
   `trusts` call (both evaluations, as `learn` runs them).
2. The memory votes of a decide_batch of B = 1, 16, 200 states (soft vote k 8 T 0.2 and count vote
   k 8 of each state): the engine one state at a time (`votes`, what a lone decide takes) and batched
   (`votes_many`, what decide_batch takes); numpy one state at a time (`V @ q`, argpartition) and
   batched (`Q @ V.T`, argpartition per row). Microseconds per state.

The engine runs on its pool; numpy runs twice, with its default BLAS threads and with one (in a child
process), and each numpy figure is the better of the two. Each side's time is the best of its rounds
and the whole set runs --passes times, keeping each side's best (the machine is shared).
Ratios are numpy time / engine time: above 1, the engine is faster. The engine's answers are checked
equal between its one-query and batched paths, and its trust values against numpy's (numpy sums its
products in another order, so a value may differ in the last bits where neighbours nearly tie).

Usage: python bench/experience_compare.py [--bench PATH] [--sizes 2000,10000,20000,100000]
                                          [--batches 1,16,200] [--passes 2] [--no-numpy-one]
"""

import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIM = 384
OPTIONS = 4
STATES = 200


def find_bench(given, name="bench_experience"):
    """The driver `given`, else the newest build of `name` under build/."""
    if given:
        return given
    found = glob.glob(os.path.join(ROOT, "build", "*", "bench", name))
    if not found:
        sys.exit(f"{name} not built: run `make bench`")
    return max(found, key=os.path.getmtime)


def memory(n, rng):
    centres = rng.normal(size=(OPTIONS * 8, DIM)).astype(np.float32)
    which = rng.integers(0, len(centres), size=n)
    v = centres[which] + rng.normal(scale=1.2, size=(n, DIM)).astype(np.float32)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    labels = (which % OPTIONS).astype(np.uint64)
    # A tenth of the labels are noise, so the evaluations have errors to find.
    noisy = rng.random(n) < 0.1
    labels[noisy] = rng.integers(0, OPTIONS, size=int(noisy.sum())).astype(np.uint64)
    return v.astype(np.float32), labels


def states(v, rng):
    q = v[rng.integers(0, len(v), size=STATES)] + rng.normal(scale=0.05, size=(STATES, DIM)).astype(np.float32)
    return (q / np.linalg.norm(q, axis=1, keepdims=True)).astype(np.float32)


def _votes(sims, top, labels, n):
    """Soft votes (k 8, T 0.2) and count votes of each row of `sims` from its 8 nearest `top`."""
    rows = len(top)
    s = np.take_along_axis(sims, top, axis=1).astype(np.float64)
    w = np.exp((s - s.max(axis=1, keepdims=True)) / 0.2)
    idx = np.repeat(np.arange(rows), top.shape[1])
    soft = np.zeros((rows, n))
    np.add.at(soft, (idx, labels[top].ravel()), w.ravel())
    soft /= np.maximum(soft.sum(axis=1, keepdims=True), 1e-12)
    counts = np.zeros((rows, n))
    np.add.at(counts, (idx, labels[top].ravel()), 1)
    return soft, counts


def numpy_evaluations(v, labels, n, block=250):
    """Trust (k 8, T 0.2, ties to the higher option) and count-vote accuracy (k 8, ties to the lower)
    over the same sample, in numpy: products of `block` sampled rows at a time against the memory
    (block 1: one sampled entry at a time)."""
    total = len(v)
    labels = labels.astype(np.int64)
    sample = np.arange(total) if total <= 2000 else (np.arange(2000, dtype=np.uint64) * total // 2000).astype(np.int64)
    base = np.bincount(labels, minlength=n).max() / total
    right_soft = right_count = 0
    for start in range(0, len(sample), block):
        rows = sample[start:start + block]
        sims = v[rows] @ v.T
        sims[np.arange(len(rows)), rows] = -np.inf
        top = np.argpartition(-sims, 8, axis=1)[:, :8]
        soft, counts = _votes(sims, top, labels, n)
        right_soft += int((n - 1 - np.argmax(soft[:, ::-1], axis=1) == labels[rows]).sum())
        right_count += int((np.argmax(counts, axis=1) == labels[rows]).sum())
    acc = right_soft / len(sample)
    return min(max((acc - base) / (1 - base), 0.0), 1.0), right_count / len(sample)


def numpy_votes_one(v, labels, queries, n):
    for q in queries:
        sims = (v @ (q / max(np.linalg.norm(q), 1e-12)))[None, :]
        _votes(sims, np.argpartition(-sims, 8, axis=1)[:, :8], labels, n)


def numpy_votes_batch(v, labels, queries, n):
    q = queries / np.maximum(np.linalg.norm(queries, axis=1, keepdims=True), 1e-12)
    sims = q @ v.T
    _votes(sims, np.argpartition(-sims, 8, axis=1)[:, :8], labels, n)


def best_s(fn, least_rounds=3, budget=1.0):
    t0 = time.perf_counter()
    fn()
    best = time.perf_counter() - t0
    for _ in range(int(min(max(budget / max(best, 1e-6), least_rounds), 20))):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def engine_run(bench, path, batches):
    out = subprocess.run([bench, "--votes", ",".join(map(str, batches)), path], capture_output=True, text=True,
                         check=True).stdout
    lines = [json.loads(x) for x in out.strip().splitlines()]
    evaluation = lines[0]
    votes = {r["batch"]: r for r in lines[1:]}
    if not evaluation["equal"] or not all(r["equal"] for r in votes.values()):
        sys.exit(f"the engine's batched answers differ from its one-query answers at N {evaluation['n_entries']}")
    return evaluation, votes


def numpy_side(path, batches, one_query_learn):
    """numpy's times on the memory and states in `path`: the evaluations batched and (optionally) one
    sampled entry at a time, and the votes of each batch size one state at a time and batched."""
    v, labels, queries = read_file(path)
    lab = labels.astype(np.int64)
    out = {"votes": {}}
    got = []
    out["batch_s"] = best_s(lambda: got.append(numpy_evaluations(v, labels, OPTIONS)), 1, 0)
    out["trust"] = got[-1]
    if one_query_learn:
        out["one_s"] = best_s(lambda: numpy_evaluations(v, labels, OPTIONS, block=1), 1, 0)
    for b in batches:
        one = best_s(lambda: numpy_votes_one(v, lab, queries[:b], OPTIONS)) / b * 1e6
        bat = best_s(lambda: numpy_votes_batch(v, lab, queries[:b], OPTIONS)) / b * 1e6
        out["votes"][b] = (one, bat)
    return out


def numpy_one_thread(path, batches, one_query_learn):
    """numpy_side in a child process whose BLAS runs on one thread."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    code = (f"import json, sys; sys.path.insert(0, {os.path.join(ROOT, 'bench')!r}); import experience_compare as b; "
            f"print(json.dumps(b.numpy_side({path!r}, {batches!r}, {one_query_learn!r})))")
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True).stdout
    got = json.loads(out.strip().splitlines()[-1])
    got["votes"] = {int(k): tuple(x) for k, x in got["votes"].items()}
    return got


def keep_best(best, got):
    """Each figure's best over the runs so far (numpy's over its default threads and one thread)."""
    if not best:
        best.update(got)
        best["votes"] = dict(got["votes"])
        return
    for key in ("batch_s", "one_s"):
        if key in got:
            best[key] = min(best[key], got[key])
    for b, (one, bat) in got["votes"].items():
        old = best["votes"][b]
        best["votes"][b] = (min(old[0], one), min(old[1], bat))


def write_file(path, v, labels, queries):
    with open(path, "wb") as f:
        f.write(np.array([len(v), DIM, OPTIONS], dtype="<u8").tobytes())
        f.write(v.astype("<f4").tobytes())
        f.write(labels.astype("<u8").tobytes())
        f.write(np.array([len(queries)], dtype="<u8").tobytes())
        f.write(queries.astype("<f4").tobytes())


def read_file(path):
    n, dim, _ = (int(x) for x in np.fromfile(path, dtype="<u8", count=3))
    v = np.fromfile(path, dtype="<f4", count=n * dim, offset=24).reshape(n, dim)
    labels = np.fromfile(path, dtype="<u8", count=n, offset=24 + 4 * n * dim)
    at = 24 + 4 * n * dim + 8 * n
    q = int(np.fromfile(path, dtype="<u8", count=1, offset=at)[0])
    queries = np.fromfile(path, dtype="<f4", count=q * dim, offset=at + 8).reshape(q, dim)
    return v, labels, queries


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench")
    ap.add_argument("--sizes", default="2000,10000,20000,100000")
    ap.add_argument("--batches", default="1,16,200")
    ap.add_argument("--passes", type=int, default=2)
    ap.add_argument("--no-numpy-one", action="store_true", help="skip numpy's one-query leave-one-out (slow)")
    args = ap.parse_args()
    bench = find_bench(args.bench)
    sizes = [int(s) for s in args.sizes.split(",")]
    batches = [int(s) for s in args.batches.split(",")]
    rng = np.random.default_rng(11)
    evaluations, votes = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for n_entries in sizes:
            v, labels = memory(n_entries, rng)
            path = os.path.join(tmp, f"m{n_entries}.bin")
            write_file(path, v, labels, states(v, rng))
            engine, engine_votes, peer = None, {}, {}
            for _ in range(args.passes):
                e, ev = engine_run(bench, path, batches)
                if engine is None or e["learn_s"] < engine["learn_s"]:
                    engine = e
                for b, r in ev.items():
                    mine = engine_votes.setdefault(b, dict(r))
                    mine["one_us"] = min(mine["one_us"], r["one_us"])
                    mine["many_us"] = min(mine["many_us"], r["many_us"])
                keep_best(peer, numpy_side(path, batches, not args.no_numpy_one))
                keep_best(peer, numpy_one_thread(path, batches, not args.no_numpy_one))
            evaluations.append((n_entries, engine, peer["batch_s"], peer.get("one_s"), peer["trust"]))
            votes.append((n_entries, engine_votes, peer["votes"]))
            print(f"measured {n_entries}", file=sys.stderr, flush=True)

    print("1. learn's trust + override trust evaluation (seconds; ratio numpy / engine, above 1: engine faster)")
    print(f"{'entries':>8} {'engine':>8} {'np batch':>9} {'np one':>8} {'batch/eng':>9} {'one/eng':>8}"
          f"  {'grid s':>7}  trust engine / numpy, override engine / numpy")
    for n_entries, e, nb, no, (pt, po) in evaluations:
        one = f"{no:>8.3f}" if no is not None else f"{'-':>8}"
        one_ratio = f"{no / e['learn_s']:>7.2f}x" if no is not None else f"{'-':>8}"
        print(f"{n_entries:>8} {e['learn_s']:>8.3f} {nb:>9.3f} {one} {nb / e['learn_s']:>8.2f}x {one_ratio}"
              f"  {e['grid_s']:>7.3f}  {e['trust']:.4f} / {pt:.4f}, {e['override_trust']:.4f} / {po:.4f}")
    print("\n2. memory votes of a decide_batch (microseconds per state; ratio numpy / engine)")
    print(f"{'entries':>8} {'states':>6} | {'eng one':>8} {'eng batch':>9} | {'np one':>8} {'np batch':>8} | "
          f"{'npone/eng1':>10} {'npbat/engbat':>12} {'eng1/engbat':>11}")
    for n_entries, ev, nv in votes:
        for b in batches:
            if b not in ev:
                continue
            e1, eb = ev[b]["one_us"], ev[b]["many_us"]
            n1, nb = nv[b]
            print(f"{n_entries:>8} {b:>6} | {e1:>8.1f} {eb:>9.1f} | {n1:>8.1f} {nb:>8.1f} | "
                  f"{n1 / e1:>9.2f}x {nb / eb:>11.2f}x {e1 / eb:>10.2f}x")


if __name__ == "__main__":
    main()
