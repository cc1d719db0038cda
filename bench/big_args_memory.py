"""Peak memory of calls with one very large string argument, as a multiple of that argument.

Each case runs in its own child process: the argument text is built first, then the peak resident
size is reset (/proc/self/clear_refs) and the call made; the printed figure is the call's peak
growth over the resident size just before it, divided by the size of the large string. The peer
is the input itself: a figure near 1-3 means the call holds a few copies of it at most.

    .venv/bin/python bench/big_args_memory.py [--mb 100] [--module-dir DIR] [case ...]

--module-dir puts another build of the module first on the path (e.g. to compare with a previous
build).
"""
import argparse
import json
import os
import subprocess
import sys
import time

SMALL_MEMORY = (
    "# Parse input [ID: parse_input]\n**Action:** parse the request body\n**Data_Connections:** request\n"
    "# Load config [ID: load_config]\n**Action:** read the settings file\n**Data_Connections:** settings\n")

# name -> (setup calls, code that builds (method, args_json) from `big`, a str of `size` bytes)
CASES = {
    "query_one_word": "('query', json.dumps({'q': big}))",
    "query_words": "('query', json.dumps({'q': words}))",
    "context_words": "('context', json.dumps({'q': words}))",
    "traverse_one_word": "('traverse', json.dumps({'start': big}))",
    "fastmemory_search_one_word": "('fastmemory_search', json.dumps({'q': big}))",
    "ingest_one_word": "('ingest', json.dumps({'text': big, 'format': 'text'}))",
    "ingest_one_word_atf": "('ingest', json.dumps({'text': '# T [ID: t]\\n**Logic:** ' + big, 'format': 'atf'}))",
    "ingest_batch_one_word": "('ingest_batch', json.dumps({'docs': [{'text': big, 'format': 'text'}]}))",
    "restore_one_text": ("('restore', json.dumps({'snapshot': {'atfs': [{'id': 't', 'action': 'a', 'input': '', "
                         "'logic': '', 'data_connections': [], 'access': '', 'events': ''}], 'texts': {'t': big}}}))"),
    "restore_one_id": ("('restore', json.dumps({'snapshot': {'atfs': [{'id': big, 'action': 'a', 'input': '', "
                       "'logic': '', 'data_connections': [], 'access': '', 'events': ''}]}}))"),
}

CHILD = r"""
import json, os, sys, time
sys.path.insert(0, {module_dir!r}) if {module_dir!r} else None
import _selvarin
size = {size}
engine = _selvarin.Engine('{{"auto_density": false}}')
engine.call_json("ingest", json.dumps({{"text": {small!r}, "format": "atf"}}))
big = "x" * size
words = ("alpha beta gamma delta " * (size // 23 + 1))[:size]
method, args = {build}
del big, words

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS:")
t0 = time.perf_counter()
try:
    engine.call_json(method, args)
    outcome = "ok"
except Exception as exc:
    outcome = type(exc).__name__ + ": " + str(exc)[:60]
seconds = time.perf_counter() - t0
peak = status("VmHWM:")
print(json.dumps({{"extra": peak - base, "seconds": seconds, "outcome": outcome}}))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=100)
    ap.add_argument("--module-dir", default="")
    ap.add_argument("cases", nargs="*")
    opts = ap.parse_args()
    size = opts.mb * 1000 * 1000
    print(f"{'case':30} {'peak growth':>12} {'x input':>8} {'seconds':>8}  outcome")
    for name in opts.cases or CASES:
        code = CHILD.format(module_dir=opts.module_dir, size=size, small=SMALL_MEMORY, build=CASES[name])
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"{name:30} child failed ({done.returncode}): {done.stderr.strip()[-200:]}")
            continue
        r = json.loads(done.stdout.strip().splitlines()[-1])
        print(f"{name:30} {r['extra'] / 2**20:10.0f}MB {r['extra'] / size:8.1f} {r['seconds']:8.2f}  {r['outcome']}")


if __name__ == "__main__":
    main()
