"""A process forked while other threads are inside engine calls gets a working engine.

fork copies only the forking thread, and each lock as it was: one held by a thread inside an engine
call would stay held for ever in the child. The program (FORK_WHILE_BUSY in process_scenarios.py)
keeps threads busy in query, decide, ingest and learn while its main thread forks repeatedly; each
child, under an alarm, makes a call of each kind, checks the replies, and ends the way programs do.

A fork made from another thread than the main one holds the main thread's calls back as well.

Other code's at-fork hooks run on the forking thread while fork holds engine calls back, and the
calls they make answer (FORK_HOOK); the threads they start and the forks they make work too
(FORK_HOOK_ACTS).
"""
import os

import pytest

import process_scenarios as ps

pytestmark = pytest.mark.skipif(os.environ.get("SELVARIN_SANITIZER") is not None,
                                reason="the children of a sanitized process inherit its runtime's threads state")

RUNS = 20
FORKS = 3
# The orders these programs meet are fixed by the hooks' registration, not by timing.
HOOK_ACT_RUNS = 3

ENDINGS = [
    "_exit",  # nothing released: the calls themselves
    "exit",  # the interpreter's normal exit releases the engines
    "del",  # the engines deleted
    "reload",  # load_keth again: the inherited model goes, the new one decides
]


@pytest.mark.parametrize("ending", ENDINGS)
def test_a_process_forked_during_engine_calls_works_and_ends(fixtures, ending):
    out, lib = fixtures
    interpreters = ps.pythons()
    assert interpreters, "no CPython 3.10 or later found"
    scenarios = {f"{version} {ending}": (python, ps.FORK_WHILE_BUSY, [str(out / "keth"), ending, str(FORKS)], 120)
                 for version, python in interpreters}
    # A child that waits for ever is ended by its alarm only: the first such run is enough.
    failed, made = ps.run_scenarios(scenarios, RUNS, ps.child_env(lib), stop_at_first_failure=True)
    assert not failed, ps.summary(failed, made)


@pytest.mark.parametrize("ending, sides", [("_exit", "side"), ("reload", "side"), ("_exit", "two sides")])
def test_a_fork_from_a_side_thread_holds_the_main_threads_calls_back(fixtures, ending, sides):
    # Two side threads fork at once too: their forks take turns at the gate, each holding it a
    # while, and each fork's reopening lets the calls in.
    out, lib = fixtures
    scenarios = {f"{version} {ending}": (python, ps.FORK_WHILE_BUSY, [str(out / "keth"), ending, str(FORKS), sides], 120)
                 for version, python in ps.pythons()}
    assert scenarios, "no CPython 3.10 or later found"
    failed, made = ps.run_scenarios(scenarios, RUNS, ps.child_env(lib), stop_at_first_failure=True)
    assert not failed, ps.summary(failed, made)


HOOK_KINDS = ["before", "after_in_parent", "after_in_child"]


def test_engine_calls_of_other_code_at_fork_hooks_answer(fixtures):
    # Registered before the import, a `before` hook runs after the module's own and an
    # `after_in_parent` hook before the module's: their calls are made while fork holds the other
    # threads' calls back. An `after_in_child` hook runs in the child, whose gate fork made open.
    out, lib = fixtures
    scenarios = {f"{version} {kind} hook registered {registered} the import":
                 (python, ps.FORK_HOOK, [kind, registered, str(out / "keth")], 120)
                 for version, python in ps.pythons() for kind in HOOK_KINDS for registered in ["before", "after"]}
    assert scenarios, "no CPython 3.10 or later found"
    failed, made = ps.run_scenarios(scenarios, RUNS, ps.child_env(lib), stop_at_first_failure=True)
    assert not failed, ps.summary(failed, made)


@pytest.mark.parametrize("act", ["thread", "fork", "subprocess"])
def test_threads_and_forks_of_other_code_at_fork_hooks_work(act):
    # A thread that a child's hook starts calls the engine at once (the child's gate is open before
    # any hook runs there); a fork made by any hook (os.fork, or subprocess with a preexec_fn) goes
    # through on the thread that holds the fork's gate, and its child's calls answer.
    scenarios = {f"{version} {kind} hook registered {registered} the import":
                 (python, ps.FORK_HOOK_ACTS, [kind, registered, act], 90)
                 for version, python in ps.pythons() for kind in HOOK_KINDS for registered in ["before", "after"]}
    assert scenarios, "no CPython 3.10 or later found"
    failed, made = ps.run_scenarios(scenarios, HOOK_ACT_RUNS, ps.child_env(), stop_at_first_failure=True)
    assert not failed, ps.summary(failed, made)
