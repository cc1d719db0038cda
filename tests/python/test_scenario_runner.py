"""The scenario runner lets only CPython 3.10's own crash at exit pass, and only on a second run.

The exit tests make a failed run once more when `freed_interpreter_crash` says it ended as that
interpreter can end by itself. A runner that retried other failures, or a predicate that said yes to
more, would let a real failure of the engine pass as the interpreter's. The runner is driven here
with tiny child programs (no engine in them) whose n-th run ends as told.
"""
import signal
import sys

import pytest

import process_scenarios as ps

SEGV = -signal.SIGSEGV

# Counts its runs in the file sys.argv[1], prints the run's number and ends as the n-th entry of
# sys.argv[2] says (the last one from then on): "ok", "exit1" (a message on standard error, status 1),
# "warn" (a message on standard error, status 0) or "segv" (killed by SIGSEGV with nothing on standard
# error, as 3.10 ends when it crashes at exit).
PROGRAM = r"""
import os, signal, sys
counter, outcomes = sys.argv[1], sys.argv[2].split(",")
with open(counter) as f:
    n = int(f.read()) + 1
with open(counter, "w") as f:
    f.write(str(n))
print(n, flush=True)
outcome = outcomes[min(n, len(outcomes)) - 1]
if outcome == "segv":
    signal.signal(signal.SIGSEGV, signal.SIG_DFL)  # no fault handler's report
    os.kill(os.getpid(), signal.SIGSEGV)
elif outcome == "exit1":
    sys.exit(f"run {n} failed")
elif outcome == "warn":
    print(f"run {n} warned", file=sys.stderr)
"""


@pytest.fixture
def scenario(tmp_path):
    """scenario(name, outcomes, *check) -> (the scenario's entry, a function giving its runs so far)."""
    def make(name, outcomes, *check):
        counter = tmp_path / name
        counter.write_text("0")
        return (sys.executable, PROGRAM, [str(counter), ",".join(outcomes)], 30, *check), \
            lambda: int(counter.read_text())
    return make


@pytest.mark.parametrize("name, status, stderr, crash", [
    pytest.param("3.10.13 query", SEGV, "", True, id="3.10 silent SIGSEGV"),
    pytest.param("3.10.13", SEGV, "", True, id="3.10 silent SIGSEGV, named for the interpreter alone"),
    pytest.param("3.10.13 query", 1, "Traceback (most recent call last):\n  ...\nRuntimeError: boom\n", False,
                 id="traceback"),
    pytest.param("3.10.13 query", SEGV, "Fatal Python error: Segmentation fault\n", False, id="SIGSEGV with a report"),
    pytest.param("3.10.13 query", SEGV, "wrong reply\n", False, id="SIGSEGV after a message"),
    pytest.param("3.10.13 query", 1, "", False, id="status 1"),
    pytest.param("3.10.13 query", "timeout", "", False, id="timeout"),
    pytest.param("3.10.13 query", -signal.SIGABRT, "", False, id="SIGABRT"),
    pytest.param("3.10.13 query", -signal.SIGBUS, "", False, id="SIGBUS"),
    pytest.param("3.11.7 query", SEGV, "", False, id="3.11"),
    pytest.param("3.12.1 query", SEGV, "", False, id="3.12"),
    pytest.param("3.13.0 query", SEGV, "", False, id="3.13"),
    pytest.param("3.13.10 query", SEGV, "", False, id="3.13.10"),  # "3.10" inside a later version's number
])
def test_only_a_silent_segmentation_fault_on_3_10_is_the_interpreters_crash(name, status, stderr, crash):
    assert ps.freed_interpreter_crash(name, status, stderr) is crash


@pytest.mark.parametrize("outcomes, again, made, failed", [
    pytest.param(["ok"], True, 1, [], id="passed, not offered"),
    pytest.param(["warn"], None, 1, [(0, "1\n", "run 1 warned\n")], id="status 0 with a message fails"),
    pytest.param(["segv", "ok"], None, 1, [(SEGV, "1\n", "")], id="no again_if"),
    pytest.param(["segv", "ok"], False, 1, [(SEGV, "1\n", "")], id="rejected"),
    pytest.param(["exit1", "ok"], False, 1, [(1, "1\n", "run 1 failed\n")], id="rejected status 1"),
    pytest.param(["segv", "ok"], True, 2, [], id="retried, passes"),
    # A third run would pass: the second run's failure stands all the same.
    pytest.param(["segv", "exit1", "ok"], True, 2, [(1, "2\n", "run 2 failed\n")], id="retried, fails otherwise"),
    pytest.param(["segv", "segv", "ok"], True, 2, [(SEGV, "2\n", "")], id="retried, fails again, not retried again"),
])
def test_a_failed_run_is_made_again_only_when_again_if_says_so_and_the_second_run_counts(
        scenario, outcomes, again, made, failed):
    entry, runs = scenario("3.10.13 exit", outcomes)
    asked = []

    def again_if(*args):
        asked.append(args)
        return again

    got_failed, got_made = ps.run_scenarios({"3.10.13 exit": entry}, 1, {}, workers=1,
                                            again_if=again_if if again is not None else None)
    assert got_failed == ({"3.10.13 exit": failed} if failed else {})
    assert got_made == {"3.10.13 exit": made} and runs() == made
    # Asked about the first run's failure alone, with what that run left.
    first = {"ok": [], "warn": [], "segv": [("3.10.13 exit", SEGV, "")],
             "exit1": [("3.10.13 exit", 1, "run 1 failed\n")]}
    assert asked == (first[outcomes[0]] if again is not None else [])


@pytest.mark.parametrize("stop, made_of_bad", [(True, 1), (False, 3)])
def test_stop_at_first_failure_makes_no_more_runs_of_the_failed_scenario(scenario, stop, made_of_bad):
    bad, bad_runs = scenario("bad", ["exit1"])
    good, good_runs = scenario("good", ["ok"])
    failed, made = ps.run_scenarios({"bad": bad, "good": good}, 3, {}, workers=1, stop_at_first_failure=stop)
    assert made == {"bad": made_of_bad, "good": 3} and (bad_runs(), good_runs()) == (made_of_bad, 3)
    assert failed == {"bad": [(1, f"{n}\n", f"run {n} failed\n") for n in range(1, made_of_bad + 1)]}


@pytest.mark.parametrize("outcomes, verdict, failed", [
    pytest.param(["ok"], None, [], id="right"),
    pytest.param(["ok"], "not the reply", [(0, "1\n", "wrong output: not the reply")], id="wrong"),
    pytest.param(["segv", "ok"], "not the reply", [(0, "2\n", "wrong output: not the reply")],
                 id="wrong after a retry"),  # the retried run's output is the one checked
])
def test_a_check_that_answers_a_message_fails_a_run_that_ended_with_status_0(scenario, outcomes, verdict, failed):
    seen = []

    def check(stdout):
        seen.append(stdout)
        return verdict

    entry, _ = scenario("checked", outcomes, check)
    got_failed, _ = ps.run_scenarios({"checked": entry}, 1, {}, workers=1, again_if=lambda *_: True)
    assert got_failed == ({"checked": failed} if failed else {})
    assert seen == [f"{len(outcomes)}\n"]
