"""predict on the keth fixture model: the engine against onnxruntime called directly from Python.

Generates the fixtures (tools/make_fixtures.py), runs bench_predict (the engine's KethModel::predict
and, apart, its forward pass on the same prepared rows), then runs exactly the batches the engine
feeds the runtime through an onnxruntime InferenceSession from Python, in the same run. Prints rows
per second of each and the engine's own overhead (question parsing, row building, batching,
answers) as a share of a predict call. The fixture network is tiny, so the runtime's own time per
batch is small and the overhead share is an upper bound of what a real model would show.

Usage: python bench/predict_compare.py [--bench PATH] [--calls 2000] [--intra N]

--intra sets the intra-op thread count on both sides (0: each runtime's own choice).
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
import onnxruntime as ort

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import make_fixtures  # noqa: E402


# The same questions and state as predict_bench.cpp.
QUESTIONS = {
    "pick": {"type": "choice", "instructions": "which option is best for the user",
             "criteria": {"red": "a red one", "green": "the green one", "blue": "blue", "none": None}},
    "rate": {"type": "score", "instructions": "how good is the answer", "criteria": ["bad", "good", "best"]},
    "done": {"type": "noul", "instructions": "is the task done"},
    "next": {"type": "choice", "instructions": "what should the agent do next",
             "criteria": ["run", "stop", "wait", "go", "read", "write", "open", "close"]},
    "fine": {"type": "noul", "instructions": "was there an error", "criteria": {"true": "an error was seen"}},
    "size": {"type": "score", "instructions": "how many files", "criteria": ["one", "two", "three", "four", "five"]},
    "mood": {"type": "choice", "instructions": "how does the user feel", "criteria": ["good", "bad"]},
    "open": {"type": "noul", "instructions": "is the file open"},
}
STATE = [
    {"role": "user", "content": "hello agent, read the file and write the answer"},
    {"role": "agent", "content": "the file is open; one error in the red task, the green task is done"},
    {"role": "user", "content": "good, stop the red task and run the blue one, then close the file"},
]


def find_bench():
    hits = sorted(glob.glob(os.path.join(ROOT, "build*", "**", "bench_predict"), recursive=True),
                  key=os.path.getmtime)
    return hits[-1] if hits else None


def engine_predict(fixture_dir, lib, calls, intra):
    """Seconds for `calls` predict calls through the Python module, or None when it cannot load."""
    try:
        import _selvarin
        engine = _selvarin.Engine()
        engine.call_json("load_keth", json.dumps({"dir": os.path.join(fixture_dir, "keth"),
                                                  "options": {"ort_dylib": lib, "intra_threads": intra}}))
    except Exception as exc:  # noqa: BLE001 - the module may not be built or wired
        print(f"(engine module skipped: {exc})")
        return None
    bench_args = json.dumps({"state": STATE, "questions": QUESTIONS})
    for _ in range(20):
        engine.call_json("predict", bench_args)
    t0 = time.perf_counter()
    for _ in range(calls):
        engine.call_json("predict", bench_args)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=find_bench())
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--intra", type=int, default=0)
    args = ap.parse_args()
    if not args.bench:
        sys.exit("bench_predict not found: build with -DSELVARIN_BENCH=ON")

    with tempfile.TemporaryDirectory() as tmp:
        make_fixtures.main(["make_fixtures.py", tmp])
        lib = open(os.path.join(tmp, "ort_library.txt")).read().strip()
        batches_path = os.path.join(tmp, "batches.json")
        out = subprocess.run([args.bench, os.path.join(tmp, "keth"), lib, str(args.calls), batches_path,
                              str(args.intra)],
                             check=True, capture_output=True, text=True).stdout
        ours = json.loads(out)
        batches = json.load(open(batches_path))

        so = ort.SessionOptions()
        # The engine asks for level 3 (layout optimisations); Python exposes the levels up to "all".
        so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        if args.intra:
            so.intra_op_num_threads = args.intra
        sess = ort.InferenceSession(os.path.join(tmp, "keth", "model.onnx"), so, providers=["CPUExecutionProvider"])
        feeds = []
        for b in batches:
            B, L, M = b["B"], b["L"], b["M"]
            feeds.append({
                "input_ids": np.array(b["input_ids"], dtype=np.int64).reshape(B, L),
                "attention_mask": np.array(b["attention_mask"], dtype=np.int64).reshape(B, L),
                "marker_pos": np.array(b["marker_pos"], dtype=np.int64).reshape(B, M),
                "marker_mask": np.array(b["marker_mask"], dtype=bool).reshape(B, M),
                "qtype": np.array(b["qtype"], dtype=np.int64),
            })
        engine_s = engine_predict(tmp, lib, args.calls, args.intra)
        names = [o.name for o in sess.get_outputs()]
        for _ in range(20):
            for f in feeds:
                sess.run(names, f)
        t0 = time.perf_counter()
        for _ in range(args.calls):
            for f in feeds:
                sess.run(names, f)
        py_s = time.perf_counter() - t0

    rows = ours["rows_per_call"] * args.calls
    predict_rate = rows / ours["predict_s"]
    forward_rate = rows / ours["forward_s"]
    py_rate = rows / py_s
    overhead = 1.0 - ours["forward_s"] / ours["predict_s"]
    build_share = ours["build_s"] / ours["predict_s"]
    print(f"rows per call {ours['rows_per_call']}, calls {args.calls}, batches per call {len(batches)}")
    print(f"engine predict           {predict_rate:12.0f} rows/s")
    print(f"engine forward only      {forward_rate:12.0f} rows/s")
    print(f"python onnxruntime       {py_rate:12.0f} rows/s  (same batches)")
    print(f"ratio predict / python   {predict_rate / py_rate:8.2f}  (above 1: the whole engine path is faster)")
    print(f"ratio forward / python   {forward_rate / py_rate:8.2f}")
    print(f"engine overhead share    {overhead * 100:7.1f} %  of a predict call (goal: under 10 %)")
    print(f"  of which rows (tokenizer) {build_share * 100:5.1f} %  (questions parsed and rows built, no model run)")
    print(f"python session time vs engine predict: {py_s / ours['predict_s'] * 100:6.1f} %")
    if engine_s is not None:
        engine_rate = rows / engine_s
        print(f"module call_json predict {engine_rate:12.0f} rows/s  (JSON in and out, from Python)")
        print(f"ratio module / python    {engine_rate / py_rate:8.2f}")


if __name__ == "__main__":
    main()
