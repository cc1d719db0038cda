"""Soak: every fork and exit scenario of process_scenarios.py, many times on every CPython >= 3.10.

Not part of `make test` (which runs each scenario 20 times). Run after `make module`:

    .venv/bin/python tests/python/soak_fork_exit.py [RUNS] [WORDS]    # default 200, every scenario

WORDS (a text) keeps only the scenarios whose name contains it, e.g. "exit" or "3.12.1 fork".

Prints, per scenario and interpreter, how many runs failed and the first failure, and exits 1 when
any did, but for the runs that ended as CPython 3.10 itself ends at exit with daemon threads
(process_scenarios.freed_interpreter_crash), which are counted apart. A fork scenario makes no
more runs once one failed (its failures are waits that only the child's alarm ends, so one costs an
alarm, not RUNS of them).
"""
import os
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parents[1] / "tools")]

import make_fixtures  # noqa: E402
import process_scenarios as ps  # noqa: E402

EXIT_METHODS = ["query", "ingest", "decide", "learn", "load_keth", "load_embedder"]
FORK_ENDINGS = ["_exit", "exit", "del", "reload"]
HOOK_KINDS = ["before", "after_in_parent", "after_in_child"]


def main(argv):
    runs = int(argv[1]) if len(argv) > 1 else 200
    out = Path(tempfile.mkdtemp(prefix="soak_fixtures_"))
    assert make_fixtures.main(["make_fixtures.py", str(out)]) == 0
    lib = (out / "ort_library.txt").read_text().strip()
    keth, embedder = str(out / "keth"), str(out / "embedder")
    scenarios = {}
    for version, python in ps.pythons():
        for method in EXIT_METHODS:
            scenarios[f"{version} exit, daemon threads in {method}"] = (python, ps.EXIT_IN_FLIGHT, [method, keth, embedder], 120)
            scenarios[f"{version} exit after an early run of the exit functions, daemon threads in {method}"] = (
                python, ps.EXIT_IN_FLIGHT, [method, keth, embedder, "early"], 120)
        for writers in (0, 4):
            scenarios[f"{version} exit function joins a new call, {writers} writers"] = (
                python, ps.EXIT_FUNCTION_JOINS, [str(writers)], 60)
            for order in ("before", "after", "early"):
                scenarios[f"{version} exit function registered {order} stops and joins a daemon, {writers} writers"] = (
                    python, ps.EXIT_FUNCTION_STOPS_A_DAEMON, [order, str(writers)], 60)
            scenarios[f"{version} early run of the exit functions, a worker and {writers} daemon writers"] = (
                python, ps.EARLY_EXIT_FUNCTIONS, [str(writers)], 60)
        scenarios[f"{version} exit as a daemon thread's first write starts the pool"] = (
            python, ps.EXIT_STARTS_THE_POOL, [], 60)
        for where in ("main", "worker", "daemon"):
            scenarios[f"{version} exit with a destructor's call, the module imported by the {where} thread"] = (
                python, ps.FINALIZING_CALL, [where], 60, ps.saved_at_exit)
        scenarios[f"{version} exit with a destructor's call while a daemon thread forks"] = (
            python, ps.FORK_AS_THE_INTERPRETER_FINALIZES, [], 60, ps.saved_at_exit)
        for order in ("sub,main", "main,sub"):
            scenarios[f"{version} sub-interpreter import, {order}"] = (
                python, ps.SUBINTERPRETER, [order], 60, ps.check_subinterpreter_output(order))
        for ending in FORK_ENDINGS:
            scenarios[f"{version} fork during calls, child ends by {ending}"] = (
                python, ps.FORK_WHILE_BUSY, [keth, ending, "3"], 120)
        for ending in ("_exit", "reload"):
            scenarios[f"{version} fork from a side thread during calls, child ends by {ending}"] = (
                python, ps.FORK_WHILE_BUSY, [keth, ending, "3", "side"], 120)
        scenarios[f"{version} forks from two side threads at once during calls, children end by _exit"] = (
            python, ps.FORK_WHILE_BUSY, [keth, "_exit", "3", "two sides"], 120)
        for kind in HOOK_KINDS:
            for registered in ("before", "after"):
                scenarios[f"{version} fork with a {kind} hook registered {registered} the import"] = (
                    python, ps.FORK_HOOK, [kind, registered, keth], 120)
                for act in ("thread", "fork", "subprocess"):
                    scenarios[f"{version} fork with a {kind} hook registered {registered} the import that "
                              f"makes a {act}"] = (python, ps.FORK_HOOK_ACTS, [kind, registered, act], 90)
    if len(argv) > 2:
        scenarios = {name: s for name, s in scenarios.items() if argv[2] in name}
    started = time.monotonic()
    # The fork scenarios' names, after the interpreter's version, begin with "fork".
    forks = {name: s for name, s in scenarios.items() if name.split(" ", 1)[1].startswith("fork")}
    failed, made = ps.run_scenarios({name: s for name, s in scenarios.items() if name not in forks}, runs,
                                    ps.child_env(lib))
    fork_failed, fork_made = ps.run_scenarios(forks, runs, ps.child_env(lib), stop_at_first_failure=True)
    failed.update(fork_failed)
    made.update(fork_made)
    # Where daemon threads are busy as the interpreter exits (not the fork scenarios, whose children
    # end in other ways, nor the sub-interpreter ones).
    exits = {name for name in scenarios if "exit" in name and name not in forks}
    interpreter_crashes, failed_for_us = 0, set()
    for name in sorted(scenarios):
        runs_failed = failed.get(name, [])
        line = f"{name}: {made.get(name, 0) - len(runs_failed)} of {made.get(name, 0)} runs passed"
        ours = [run for run in runs_failed if not (name in exits and ps.freed_interpreter_crash(name, run[0], run[2]))]
        if len(ours) < len(runs_failed):
            interpreter_crashes += len(runs_failed) - len(ours)
            line += f"; {len(runs_failed) - len(ours)} ended by the interpreter's own crash at exit"
        runs_failed = ours
        if runs_failed:
            line += f"; first failure: status {runs_failed[0][0]}, stderr {runs_failed[0][2][-300:]!r}"
            failed_for_us.add(name)
        print(line)
    print(f"{len(scenarios)} scenarios, {sum(made.values())} runs ({interpreter_crashes} ended by the interpreter's own "
          f"crash at exit), {time.monotonic() - started:.0f} s")
    return 1 if failed_for_us else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
