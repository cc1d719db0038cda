"""Louvain and graph-build benchmark against networkx (and igraph when installed), same run, same edges.

Usage: python bench/louvain_compare.py BUILD_DIR [--quick]

BUILD_DIR holds the bench executables (configure with -DSELVARIN_BENCH=ON and build the targets
bench_louvain and bench_graph). Each workload's edge list is written to a temporary file; ours is
timed inside bench_louvain (name interning included, file reading excluded), the peers on a graph
already built from the same edges (repeats folded into edge weights), with one level of Louvain:
networkx `louvain_communities(max_level=1)` and igraph `community_multilevel(return_levels=True)[0]`.
Every figure is the best of a few runs; the output is ratios (peer time / our time, so above 1 means
we are faster), not bare times alone.

The graph-build workload times the whole `build_graph` of a synthetic memory (records to graph with
blocks) on 2 threads against each peer building its graph from the memory's edge list and running
one Louvain level on it.
"""

from __future__ import annotations

import argparse
import collections
import os
import random
import re
import subprocess
import sys
import tempfile
import time

import networkx as nx

try:
    import igraph as ig
except ImportError:  # igraph is optional
    ig = None


def best_of(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def planted_partition(groups, size, p_in_edges, p_out_edges, seed):
    """A multigraph with `groups` dense groups joined by a few random edges (repeats possible)."""
    rng = random.Random(seed)
    n = groups * size
    edges = []
    for g in range(groups):
        base = g * size
        for _ in range(size * p_in_edges):
            edges.append((base + rng.randrange(size), base + rng.randrange(size)))
    for _ in range(n * p_out_edges // 10):
        edges.append((rng.randrange(n), rng.randrange(n)))
    rng.shuffle(edges)
    return [(f"n{a}", f"n{b}") for a, b in edges]


def power_law(n, m_per_node, seed):
    rng = random.Random(seed)
    g = nx.barabasi_albert_graph(n, m_per_node, seed=seed)
    edges = [(f"v{a}", f"v{b}") for a, b in g.edges()]
    rng.shuffle(edges)
    return edges


def read_edges(path):
    with open(path, encoding="utf-8") as f:
        return [tuple(line.rstrip("\n").split("\t", 1)) for line in f if "\t" in line]


def write_edges(edges, path):
    with open(path, "w", encoding="utf-8") as f:
        for a, b in edges:
            f.write(f"{a}\t{b}\n")


def run_ours(exe, args):
    out = subprocess.run([exe, *args], check=True, capture_output=True, text=True).stdout
    fields = dict(re.findall(r"(\w+)=([\d.]+)", out))
    return float(fields["seconds"]), fields


def nx_graph(edges):
    weights = collections.Counter(edges)
    g = nx.Graph()
    for (a, b), w in weights.items():
        if g.has_edge(a, b):
            g[a][b]["weight"] += w
        else:
            g.add_edge(a, b, weight=w)
    return g


def ig_graph(edges):
    names = {}
    pairs = []
    for a, b in edges:
        i = names.setdefault(a, len(names))
        j = names.setdefault(b, len(names))
        pairs.append((i, j))
    return ig.Graph(n=len(names), edges=pairs)


def peer_louvain_nx(g, repeats):
    return best_of(lambda: nx.community.louvain_communities(g, weight="weight", max_level=1, seed=1), repeats)


def peer_louvain_ig(g, repeats):
    return best_of(lambda: g.community_multilevel(return_levels=True)[0], repeats)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir", nargs="?", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench"))
    ap.add_argument("--quick", action="store_true", help="smaller workloads")
    ns = ap.parse_args()
    bench_louvain = os.path.join(ns.build_dir, "bench", "bench_louvain")
    bench_graph = os.path.join(ns.build_dir, "bench", "bench_graph")
    scale = 1 if ns.quick else 4
    repeats = 3

    workloads = [
        ("planted 50x200", planted_partition(50, 50 * scale, 4, 2, 7)),
        ("planted 500x200", planted_partition(500, 50 * scale, 4, 2, 8)),
        # networkx is very slow on hub-heavy graphs, so this one stays small.
        ("power-law", power_law(10_000 * (2 if scale > 1 else 1), 3, 9)),
    ]

    print(f"{'workload':<28}{'nodes':>9}{'edges':>10}  {'ours s':>9}  {'networkx':>12}  {'igraph':>12}")
    with tempfile.TemporaryDirectory() as tmp:
        memory_records = 25_000 * scale
        memory_edges = os.path.join(tmp, "memory.tsv")
        run_ours(bench_graph, [str(memory_records), "2", "1", memory_edges])
        workloads.append((f"memory {memory_records} records", read_edges(memory_edges)))

        for name, edges in workloads:
            path = os.path.join(tmp, "edges.tsv")
            write_edges(edges, path)
            ours, fields = run_ours(bench_louvain, [path, str(repeats)])
            g = nx_graph(edges)
            t_nx = peer_louvain_nx(g, 1 if len(edges) > 100_000 else repeats)
            cols = f"{t_nx / ours:>11.1f}x"
            if ig is not None:
                t_ig = peer_louvain_ig(ig_graph(edges), repeats)
                cols += f"  {t_ig / ours:>11.1f}x"
            else:
                cols += f"  {'n/a':>12}"
            print(f"{name:<28}{fields['nodes']:>9}{len(edges):>10}  {ours:>9.4f}  {cols}")

        # Whole graph build on 2 threads against each peer building its graph and one Louvain level.
        ours, fields = run_ours(bench_graph, [str(memory_records), "2", str(repeats)])
        edges = read_edges(memory_edges)
        t_nx = best_of(lambda: nx.community.louvain_communities(nx_graph(edges), weight="weight", max_level=1, seed=1),
                       1)
        cols = f"{t_nx / ours:>11.1f}x"
        if ig is not None:
            t_ig = best_of(lambda: ig_graph(edges).community_multilevel(return_levels=True)[0], repeats)
            cols += f"  {t_ig / ours:>11.1f}x"
        else:
            cols += f"  {'n/a':>12}"
        print(f"{'build_graph ' + str(memory_records):<28}{fields['nodes']:>9}{fields['pairs']:>10}  {ours:>9.4f}  {cols}")
    print("ratios are peer time / our time: above 1 means ours is faster")
    return 0


if __name__ == "__main__":
    sys.exit(main())
