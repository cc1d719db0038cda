"""A process whose daemon threads are inside engine calls when the interpreter exits ends cleanly.

While the exit functions run, calls in flight answer as usual; once the interpreter finalizes,
CPython ends a daemon thread that tries to take the interpreter lock back, by unwinding its stack
(3.14 parks it), while the main thread goes on to tear down the interpreter and the static objects
of every library, the thread pool's among them. The exiting thread's own calls as it finalizes
answer, whoever imported the module and whatever another thread was doing (a fork).
The children here (programs in process_scenarios.py) start daemon threads that call one method in a
loop and let the main thread end at once, on every CPython from 3.10 on that this machine has: each
must exit with status 0 and write nothing to standard error. On 3.10 a run that ends by that
interpreter's own crash at exit (process_scenarios.freed_interpreter_crash) is made once more, and
the second run must end cleanly.
"""
import json
import os
import subprocess
import sys

import pytest

import process_scenarios as ps

pytestmark = pytest.mark.skipif(os.environ.get("SELVARIN_SANITIZER") is not None,
                                reason="a sanitizer's runtime reports the objects left to the ending threads")

METHODS = ["query", "ingest", "decide", "learn", "load_keth", "load_embedder"]
RUNS = 20
# The flusher is inside a call whenever the exit begins (its writes are long): every run meets the
# order under test.
STOP_AND_JOIN_RUNS = 5
# The exit meets the pool's start at some moment of its own in each run: enough runs to see a fault
# that shows in one exit of a hundred.
POOL_START_RUNS = 40
# Whoever imported the module, the finalizing thread's call either answers or waits for ever.
FINALIZING_RUNS = 3


@pytest.fixture(scope="module")
def interpreters():
    found = ps.pythons()
    assert found, "no CPython 3.10 or later found"
    return found


def test_exit_with_engine_calls_in_flight_on_daemon_threads_is_clean(fixtures, interpreters):
    out, lib = fixtures
    scenarios = {f"{version} {method}": (python, ps.EXIT_IN_FLIGHT, [method, str(out / "keth"), str(out / "embedder")], 120)
                 for version, python in interpreters for method in METHODS}
    failed, made = ps.run_scenarios(scenarios, RUNS, ps.child_env(lib), again_if=ps.freed_interpreter_crash)
    assert not failed, ps.summary(failed, made)
    print("interpreters:", ", ".join(version for version, _ in interpreters))


@pytest.mark.parametrize("writers", [0, 4])
def test_engine_calls_of_exit_functions_still_answer(writers):
    # The thread that runs the exit still gets its replies, also while daemon threads were writing
    # when the exit began: none of them keeps the memory locked.
    env = ps.child_env()
    for _ in range(10 if writers else 1):
        done = subprocess.run([sys.executable, "-c", ps.EXIT_FUNCTION_CALLS, str(writers)], capture_output=True,
                              text=True, env=env, timeout=60)
        assert done.returncode == 0 and done.stderr == "", done.stderr[-1500:]
        assert json.loads(done.stdout)["stage"] != "empty_memory", done.stdout


@pytest.mark.parametrize("writers", [0, 4])
def test_calls_that_start_after_the_exit_began_answer_on_other_threads(interpreters, writers):
    # Only calls still in flight when the interpreter finalizes are left behind. An exit function
    # that starts a thread and joins it, or hands a call to a thread that was waiting, waits for them.
    scenarios = {version: (python, ps.EXIT_FUNCTION_JOINS, [str(writers)], 60) for version, python in interpreters}
    failed, made = ps.run_scenarios(scenarios, RUNS, ps.child_env(), stop_at_first_failure=True,
                                    again_if=ps.freed_interpreter_crash)
    assert not failed, ps.summary(failed, made)


@pytest.mark.parametrize("daemons", [0, 4])
def test_an_early_run_of_the_exit_functions_leaves_every_call_to_answer(interpreters, daemons):
    # A program that runs the exit functions itself goes on: its non-daemon worker, inside engine
    # calls at that moment, must answer and be joined, and the real exit that follows still leaves
    # the daemon threads' calls in flight behind as it finalizes and answers the calls of its exit
    # functions.
    scenarios = {version: (python, ps.EARLY_EXIT_FUNCTIONS, [str(daemons)], 60) for version, python in interpreters}
    failed, made = ps.run_scenarios(scenarios, RUNS, ps.child_env(), stop_at_first_failure=True,
                                    again_if=ps.freed_interpreter_crash)
    assert not failed, ps.summary(failed, made)


@pytest.mark.parametrize("writers", [0, 4])
@pytest.mark.parametrize("order", ["before", "after", "early"])
def test_an_exit_function_stops_and_joins_a_daemon_thread_inside_an_engine_call(interpreters, order, writers):
    # While the exit functions run the interpreter is whole: the daemon thread's call in flight
    # answers and the thread can be joined, whichever exit functions run before it, after an early
    # run of the exit functions too.
    scenarios = {version: (python, ps.EXIT_FUNCTION_STOPS_A_DAEMON, [order, str(writers)], 60)
                 for version, python in interpreters}
    failed, made = ps.run_scenarios(scenarios, STOP_AND_JOIN_RUNS, ps.child_env(), stop_at_first_failure=True,
                                    again_if=ps.freed_interpreter_crash)
    assert not failed, ps.summary(failed, made)


def test_a_daemon_threads_first_write_as_the_process_exits_ends_cleanly(interpreters):
    # The write starts the thread pool, or runs a loop on it, while the exit tears the pool's
    # library down: without the pool's exit gate about one exit in a hundred aborts, more under load.
    scenarios = {version: (python, ps.EXIT_STARTS_THE_POOL, [], 60) for version, python in interpreters}
    failed, made = ps.run_scenarios(scenarios, POOL_START_RUNS, ps.child_env(), again_if=ps.freed_interpreter_crash)
    assert not failed, ps.summary(failed, made)


@pytest.mark.parametrize("where", ["main", "worker", "daemon"])
def test_a_call_of_the_exiting_thread_as_the_interpreter_finalizes_answers(interpreters, where):
    # Whichever thread imported the module, and when: the thread that finalizes is the exiting one.
    scenarios = {version: (python, ps.FINALIZING_CALL, [where], 60, ps.saved_at_exit)
                 for version, python in interpreters}
    failed, made = ps.run_scenarios(scenarios, FINALIZING_RUNS, ps.child_env(), stop_at_first_failure=True)
    assert not failed, ps.summary(failed, made)


def test_a_fork_under_way_as_the_interpreter_finalizes_holds_no_call_back(interpreters):
    # The forking thread is ended (or parked) with the fork's gate closed; the exiting thread's call
    # passes it.
    scenarios = {version: (python, ps.FORK_AS_THE_INTERPRETER_FINALIZES, [], 60, ps.saved_at_exit)
                 for version, python in interpreters}
    failed, made = ps.run_scenarios(scenarios, FINALIZING_RUNS, ps.child_env(), stop_at_first_failure=True,
                                    again_if=ps.freed_interpreter_crash)
    assert not failed, ps.summary(failed, made)


@pytest.mark.parametrize("order", ["sub,main", "main,sub", "sub,main,sub"])
def test_sub_interpreters_refuse_the_import_and_leave_the_main_interpreter_working(interpreters, order):
    # The module's state is the process's: a sub-interpreter that imported it would end it with
    # itself (the fork hooks and the watch on the exit are set up once, for the main interpreter).
    scenarios = {version: (python, ps.SUBINTERPRETER, [order], 60, ps.check_subinterpreter_output(order))
                 for version, python in interpreters}
    failed, made = ps.run_scenarios(scenarios, RUNS, ps.child_env(), stop_at_first_failure=True)
    assert not failed, ps.summary(failed, made)
