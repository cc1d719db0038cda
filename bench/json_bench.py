"""JSON reader/writer throughput against orjson, measured in the same run on the same text.

Generates a snapshot-shaped JSON text (~50 MB by default: arrays of seven-member function records,
arrays of pairs, a large object of texts), runs bench_json (our parser and reply writer) on it, runs
orjson.loads / orjson.dumps on the same text, and prints MB/s and the ratios (ours / orjson). Our
writer spreads the items of a large container over the pool; orjson writes on one thread (run under
`taskset -c 0` for a one-core comparison).

Usage: python bench/json_bench.py [--bin build/bench/bench/bench_json] [--mb 50] [--rounds 5]
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

import orjson

WORDS = ("load parse store index query rank merge split token graph node edge block term "
         "vector dense sparse cache policy probe recall concept passage entity café naïve "
         "größe 東京 данные").split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def generate(target_bytes, seed=7):
    rng = random.Random(seed)
    atfs, links, texts, concepts = [], [], {}, []
    size = 0
    i = 0
    while size < target_bytes:
        fid = f"fn_{i:07d}"
        rec = {
            "id": fid,
            "action": sentence(rng, 4),
            "input": sentence(rng, 3),
            "logic": sentence(rng, 12) + ("\n\t\"quoted\"" if i % 7 == 0 else ""),
            "data_connections": [f"data_{rng.randrange(5000)}" for _ in range(rng.randrange(1, 6))],
            "access": ",".join(rng.choice(WORDS) for _ in range(2)),
            "events": ",".join(rng.choice(WORDS) for _ in range(2)),
        }
        atfs.append(rec)
        links.append([fid, f"fn_{rng.randrange(i + 1):07d}"])
        texts[fid] = sentence(rng, 40)
        concepts.append([fid, rng.choice(WORDS)])
        size += 630
        i += 1
    doc = {"version": 1, "atfs": atfs, "links": links, "texts": texts, "concepts": concepts,
           "scores": [rng.random() for _ in range(len(atfs))]}
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def best(fn, rounds):
    t = float("inf")
    out = None
    for _ in range(rounds):
        t0 = time.perf_counter()
        out = fn()
        t = min(t, time.perf_counter() - t0)
    return t, out


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "bench", "bench", "bench_json"))
    ap.add_argument("--mb", type=float, default=50)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    data = generate(int(args.mb * 1e6))
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        f.write(data)
        path = f.name
    try:
        ours = json.loads(subprocess.run([args.bin, path, str(args.rounds)], check=True,
                                         capture_output=True, text=True).stdout)
    finally:
        os.unlink(path)

    mb = len(data) / 1e6
    t_load, obj = best(lambda: orjson.loads(data), args.rounds)
    t_dump, dumped = best(lambda: orjson.dumps(obj), args.rounds)
    t0 = time.perf_counter()
    orjson.dumps(obj)
    t_dump_first = time.perf_counter() - t0
    o_parse = mb / t_load
    o_write = len(dumped) / 1e6 / t_dump

    print(f"input: {mb:.1f} MB snapshot-shaped JSON, best of {args.rounds}")
    print(f"parse: ours {ours['parse_mb_s']:8.1f} MB/s   orjson.loads {o_parse:8.1f} MB/s   "
          f"ratio ours/orjson {ours['parse_mb_s'] / o_parse:.2f}")
    print(f"write: ours {ours['write_mb_s']:8.1f} MB/s   orjson.dumps {o_write:8.1f} MB/s   "
          f"ratio ours/orjson {ours['write_mb_s'] / o_write:.2f}")
    if "write_first_mb_s" in ours:
        o_first = len(dumped) / 1e6 / t_dump_first
        print(f"write, one cold round: ours {ours['write_first_mb_s']:8.1f} MB/s   orjson.dumps {o_first:8.1f} MB/s   "
              f"ratio ours/orjson {ours['write_first_mb_s'] / o_first:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
