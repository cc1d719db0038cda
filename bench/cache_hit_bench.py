"""A decision served from the cache, through call_json, against call_json("stats", "") in the same run.

A cache hit runs no model: the call reads its arguments, parses the questions, renders each
definition for the cache key, hashes, looks the answers up and writes the reply. This measures
that cost as a multiple of the cheapest call there is, `stats`, on the generated keth fixture model
(the model never runs on a hit, so its size does not matter), for three argument shapes:

1. the three questions of bench/decide_bench.py (a choice of 8 described options, a score of 5
   levels, a noul) about a state of two chat messages;
2. one noul question about a short string;
3. the shape of 1 with 18 questions (its three, six times over with other instructions).

For each, `stats` given the same arguments (which it reads and ignores) shows what reading the
arguments alone costs. Rounds are interleaved and the best of each kept, so the
machine's other load meets all of them alike.

Usage: python bench/cache_hit_bench.py [--calls 5000] [--rounds 7]
"""

import argparse
import json
import math
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "bench"))

import make_fixtures  # noqa: E402
from decide_bench import QUESTIONS  # noqa: E402  (the questions of the decide benchmark)

STATE = [{"role": "user", "content": "please read the report before noon; the user is in a hurry (ticket 1)"},
         {"role": "agent", "content": "I opened the report and found 1 problems in section 1"}]

SHAPES = [
    ("3 questions, 2 messages", {"state": STATE, "questions": QUESTIONS}),
    ("1 noul, short state", {"state": "the task is done", "questions": {"done": QUESTIONS["done"]}}),
    ("18 questions, 2 messages", {"state": STATE, "questions": {
        f"{k}{i}": {**v, "instructions": f"{v['instructions']} (part {i})"}
        for i in range(6) for k, v in QUESTIONS.items()}}),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    import _selvarin

    out = Path(tempfile.mkdtemp(prefix="cache_hit_bench_"))
    if make_fixtures.main(["make_fixtures.py", str(out)]) != 0:
        sys.exit("could not write the fixture models")
    lib = (out / "ort_library.txt").read_text().strip()
    if not lib:
        sys.exit("onnxruntime is not installed")
    engine = _selvarin.Engine()
    engine.call_json("load_keth", json.dumps({"dir": str(out / "keth"), "options": {"ort_dylib": lib}}))

    calls = [("stats", "stats", "")]
    for name, shape in SHAPES:
        text = json.dumps(shape)
        # The first call decides and stores the answers; every timed call is served from the cache.
        first = json.loads(engine.call_json("decide", text))
        again = json.loads(engine.call_json("decide", text))
        assert all(not a["vond"]["cached"] for a in first["answers"].values())
        assert all(a["vond"]["cached"] for a in again["answers"].values())
        calls.append((name, "decide", text))
        calls.append((name, "stats", text))

    best = {c: math.inf for c in calls}
    for _ in range(args.rounds):
        for c in calls:
            _, method, text = c
            t0 = time.perf_counter()
            for _ in range(args.calls):
                engine.call_json(method, text)
            best[c] = min(best[c], (time.perf_counter() - t0) / args.calls)

    stats = best[calls[0]]
    print(f"call_json on the keth fixture model, best of {args.rounds} interleaved rounds of {args.calls} calls")
    print(f"{'call':<50} {'us':>8} {'x stats':>8}")
    for c in calls:
        label = ("cache-hit decide: " if c[1] == "decide" else "stats, its arguments: ") + c[0] if c[2] else "stats"
        print(f"{label:<50} {best[c] * 1e6:>8.2f} {best[c] / stats:>8.2f}")
    print("goal: a cache-hit decide of the first shape at most 3 x stats")


if __name__ == "__main__":
    main()
