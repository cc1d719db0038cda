"""Dropping an engine that holds models releases them while the interpreter lock is held.

An engine is released by the interpreter with its lock held, and releasing a model hands the
release to the model's own thread and waits for it: should that thread ever need the interpreter
lock, the process would stop there for good. Each child (on every CPython from 3.10 on found here)
loads both models into engines that have run them, drops the engines one way each, and must print
"released" and exit within its time.
"""
import os

import pytest

import process_scenarios as ps

pytestmark = pytest.mark.skipif(os.environ.get("SELVARIN_SANITIZER") is not None,
                                reason="the children would need the sanitizer's runtime preloaded")

RELEASE = r"""
import gc, json, sys
import _selvarin
keth, embedder, way = sys.argv[1:4]
QUESTIONS = {"pick": {"type": "choice", "instructions": "which one", "criteria": ["red", "green", "blue"]}}
def loaded():
    engine = _selvarin.Engine('{"auto_density": false}')
    engine.call_json("load_keth", json.dumps({"dir": keth, "options": {"intra_threads": 1}}))
    engine.call_json("load_embedder", json.dumps({"dir": embedder, "options": {"intra_threads": 1}}))
    engine.call_json("ingest", json.dumps({"text": "Function alpha calls beta. Eviction removes pages."}))
    engine.call_json("decide", json.dumps({"state": "the red task", "questions": QUESTIONS}))
    return engine
if way == "last reference":
    engine = loaded()
    del engine
elif way == "collector":
    cycle = [loaded()]
    cycle.append(cycle)
    del cycle
    gc.collect()
else:  # the interpreter's exit drops the module's globals
    kept = loaded()
print("released")
"""

WAYS = ["last reference", "collector", "exit"]


@pytest.mark.parametrize("way", WAYS)
def test_dropping_an_engine_releases_its_models_with_the_interpreter_lock_held(fixtures, way):
    out, lib = fixtures
    interpreters = ps.pythons()
    assert interpreters, "no CPython 3.10 or later found"
    scenarios = {version: (python, RELEASE, [str(out / "keth"), str(out / "embedder"), way], 60,
                           lambda stdout: None if stdout == "released\n" else "printed " + repr(stdout))
                 for version, python in interpreters}
    failed, made = ps.run_scenarios(scenarios, 1, ps.child_env(lib))
    assert not failed, ps.summary(failed, made)
