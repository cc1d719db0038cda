"""One trust evaluation (and the override trust and grid selection) at 2k, 20k and 100k stored examples.

Writes clustered 384-dimensional unit vectors with 4 labels, runs bench_experience (the engine's
leave-one-out evaluations) on them, and in the same run the same auto-trust evaluation in numpy
(block matrix products of the sampled rows against the memory, argpartition for the 8 nearest,
the count vote from the same neighbours). Prints seconds and the numpy/engine ratio (above 1: the engine is faster). Every evaluation looks at min(N, 2000) sampled entries,
each against all N - 1 others, so the work grows with N: the cap bounds the samples, not the scan.

Usage: python bench/experience_compare.py [--bench PATH] [--sizes 2000,20000,100000]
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


def numpy_evaluations(v, labels, n):
    """Trust (k 8, T 0.2, ties to the higher option) and count-vote accuracy (k 8, ties to the lower)
    over the same sample, in numpy: block products of the sampled rows against the memory."""
    total = len(v)
    labels = labels.astype(np.int64)
    sample = np.arange(total) if total <= 2000 else (np.arange(2000, dtype=np.uint64) * total // 2000).astype(np.int64)
    base = np.bincount(labels, minlength=n).max() / total
    right_soft = right_count = 0
    for start in range(0, len(sample), 250):
        rows = sample[start:start + 250]
        sims = v[rows] @ v.T
        sims[np.arange(len(rows)), rows] = -np.inf
        top = np.argpartition(-sims, 8, axis=1)[:, :8]
        s = np.take_along_axis(sims, top, axis=1).astype(np.float64)
        w = np.exp((s - s.max(axis=1, keepdims=True)) / 0.2)
        idx = np.repeat(np.arange(len(rows)), 8)
        votes = np.zeros((len(rows), n))
        np.add.at(votes, (idx, labels[top].ravel()), w.ravel())
        counts = np.zeros((len(rows), n))
        np.add.at(counts, (idx, labels[top].ravel()), 1)
        right_soft += int((n - 1 - np.argmax(votes[:, ::-1], axis=1) == labels[rows]).sum())
        right_count += int((np.argmax(counts, axis=1) == labels[rows]).sum())
    acc = right_soft / len(sample)
    return min(max((acc - base) / (1 - base), 0.0), 1.0), right_count / len(sample)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench")
    ap.add_argument("--sizes", default="2000,20000,100000")
    args = ap.parse_args()
    bench = find_bench(args.bench)
    sizes = [int(s) for s in args.sizes.split(",")]
    rng = np.random.default_rng(11)
    print(f"{'entries':>8} {'trust s':>8} {'override s':>10} {'both s':>8} {'numpy both s':>12} {'numpy/engine':>12} "
          f"{'grid s':>8}  trust engine / numpy, override engine / numpy")
    with tempfile.TemporaryDirectory() as tmp:
        for n_entries in sizes:
            v, labels = memory(n_entries, rng)
            path = os.path.join(tmp, f"m{n_entries}.bin")
            with open(path, "wb") as f:
                f.write(np.array([n_entries, DIM, OPTIONS], dtype="<u8").tobytes())
                f.write(v.astype("<f4").tobytes())
                f.write(labels.astype("<u8").tobytes())
            out = subprocess.run([bench, path], capture_output=True, text=True, check=True).stdout
            got = json.loads(out.strip().splitlines()[-1])
            t0 = time.perf_counter()
            peer_trust, peer_override = numpy_evaluations(v, labels, OPTIONS)
            t_np = time.perf_counter() - t0
            both = got["trust_s"] + got["count_s"]
            print(f"{n_entries:>8} {got['trust_s']:>8.3f} {got['count_s']:>10.3f} {both:>8.3f} {t_np:>12.3f} "
                  f"{t_np / both:>11.2f}x {got['grid_s']:>8.3f}  {got['trust']:.4f} / {peer_trust:.4f}, "
                  f"{got['override_trust']:.4f} / {peer_override:.4f}")


if __name__ == "__main__":
    main()
