"""BM25 exact scoring: our term index against bm25s, on the same texts, in the same run.

Generates a synthetic corpus (Zipf-distributed random words, so both tokenisers cut it alike),
runs the C++ bench_bm25 executable on it, runs bm25s (method "lucene", k1 1.2, b 0.75) on it, and
prints the ratios bm25s / ours for indexing and for single-query latency (tokenise, score, top-k);
a ratio above 1 means we are faster. Also reports how often both pick the same top document.

Usage: python bench/bm25_compare.py [--bench PATH] [--docs 10000 100000] [--queries 1000]
"""

import argparse
import glob
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import bm25s

STOP = {
    "been", "could", "does", "from", "have", "into", "such", "than", "that", "their", "them", "then", "there",
    "these", "they", "this", "those", "were", "what", "when", "where", "which", "while", "whom", "with",
    "would", "your", "also", "just", "only", "same", "very", "about", "after", "before", "over", "under",
    "down", "again", "more", "most", "other", "some", "should", "must", "will",
}


def make_vocab(rng, n):
    out, seen = [], set()
    while len(out) < n:
        w = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(4, 10)))
        if w not in seen and w not in STOP:
            seen.add(w)
            out.append(w)
    return out


def zipf_weights(n):
    return [1.0 / (i + 1) for i in range(n)]


def find_bench():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    hits = sorted(glob.glob(os.path.join(root, "build*", "**", "bench_bm25"), recursive=True), key=os.path.getmtime)
    return hits[-1] if hits else None


def run_one(bench, n_docs, n_queries, k, seed):
    rng = random.Random(seed)
    vocab = make_vocab(rng, 30000)
    weights = zipf_weights(len(vocab))
    docs = [" ".join(rng.choices(vocab, weights, k=rng.randint(20, 60))) for _ in range(n_docs)]
    # Distinct words per query: we score a repeated query term once, bm25s once per repeat.
    queries = [" ".join(dict.fromkeys(rng.choices(vocab, weights, k=rng.randint(1, 3)))) for _ in range(n_queries)]

    with tempfile.TemporaryDirectory() as tmp:
        cpath, qpath = os.path.join(tmp, "corpus.txt"), os.path.join(tmp, "queries.txt")
        with open(cpath, "w") as f:
            f.write("\n".join(docs) + "\n")
        with open(qpath, "w") as f:
            f.write("\n".join(queries) + "\n")
        out = subprocess.run([bench, cpath, qpath, str(k)], check=True, capture_output=True, text=True).stdout
    ours = json.loads(out)

    t0 = time.perf_counter()
    corpus_tokens = bm25s.tokenize(docs, stopwords=None, show_progress=False)
    retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
    retriever.index(corpus_tokens, show_progress=False)
    t1 = time.perf_counter()
    peer_lat, peer_top = [], []
    for q in queries:
        a = time.perf_counter()
        qt = bm25s.tokenize([q], stopwords=None, show_progress=False)
        docs_idx, scores = retriever.retrieve(qt, k=k, show_progress=False)
        b = time.perf_counter()
        peer_lat.append((b - a) * 1e6)
        peer_top.append((int(docs_idx[0][0]), float(scores[0][0])))
    t2 = time.perf_counter()

    agree = sum(1 for mine, (theirs, s) in zip(ours["top1"], peer_top) if s > 0 and mine == theirs)
    scored = sum(1 for _, s in peer_top if s > 0)
    # Lucene's form leaves out the constant factor k1 + 1 = 2.2 that ours keeps; the ranking is the
    # same, so the top scores must agree after dividing it out (documents may differ only on ties).
    same_score = sum(1 for mine, (_, s) in zip(ours["top1_score"], peer_top)
                     if s > 0 and abs(mine / 2.2 - s) <= 1e-4 * s)
    our_p50 = statistics.median(ours["latency_us"])
    peer_p50 = statistics.median(peer_lat)
    print(f"docs {n_docs}, queries {n_queries}, k {k}")
    print(f"  index:  ours {ours['index_s'] * 1e3:8.1f} ms   bm25s {(t1 - t0) * 1e3:8.1f} ms   "
          f"ratio {(t1 - t0) / ours['index_s']:6.2f}x")
    print(f"  query:  ours p50 {our_p50:8.1f} us   bm25s p50 {peer_p50:8.1f} us   ratio {peer_p50 / our_p50:6.2f}x")
    print(f"  total:  ours {ours['query_total_s'] * 1e3:8.1f} ms   bm25s {(t2 - t1) * 1e3:8.1f} ms   "
          f"ratio {(t2 - t1) / ours['query_total_s']:6.2f}x")
    print(f"  same top document on {agree} and same top score on {same_score} of {scored} scored queries")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=None, help="path of the bench_bm25 executable")
    ap.add_argument("--docs", type=int, nargs="+", default=[10000, 100000])
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("-k", type=int, default=10)
    args = ap.parse_args()
    bench = args.bench or find_bench()
    if not bench:
        sys.exit("bench_bm25 not found: build with -DSELVARIN_BENCH=ON and pass --bench")
    for n in args.docs:
        run_one(bench, n, args.queries, args.k, seed=n)


if __name__ == "__main__":
    main()
