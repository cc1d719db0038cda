"""The density pass as the memory methods run it: the automatic pass after ingestion, the
configured policy, the summary in the ingestion reply, and the timing lines on standard error."""
import json
import os
import re
import subprocess
import sys

import pytest

import _selvarin


def call(engine, method, **args):
    return json.loads(engine.call_json(method, json.dumps(args)))


def atf(rid, action, data=""):
    text = f"# {action} [ID: {rid}]\n**Action:** {action}\n"
    if data:
        text += f"**Data:** {data}\n"
    return text


# Three functions, none linked to another: the default policy fails on isolation and links.
LONELY = atf("parse_header", "Parse header") + atf("flush_cache", "Flush cache") + atf("rotate_keys", "Rotate keys")


def summary_of(outcome):
    after = outcome["after"]
    return {"passes": after["passes"], "rounds": outcome["rounds"],
            "concepts_added": outcome["concepts_added"], "violations": after["violations"]}


def test_ingest_counts_are_taken_before_the_density_pass():
    engine = _selvarin.Engine()
    reply = call(engine, "ingest", text=LONELY, format="atf")
    assert reply["ingest"] == {"atfs_added": 3, "atfs_total": 3, "nodes": 3, "edges": 0, "blocks": 3}
    assert reply["density"]["concepts_added"] > 0
    stats = call(engine, "stats")
    assert stats["nodes"] > 3 and stats["edges"] > 0


def test_summary_is_the_outcome_after_the_pass():
    # The same memory enforced explicitly in a second engine gives the outcome the summary is made of.
    auto = _selvarin.Engine()
    manual = _selvarin.Engine('{"auto_density": false}')
    summary = call(auto, "ingest", text=LONELY, format="atf")["density"]
    assert call(manual, "ingest", text=LONELY, format="atf")["density"] is None
    outcome = call(manual, "ensure_density")
    assert outcome["before"]["violations"] != outcome["after"]["violations"]
    assert summary == summary_of(outcome)
    assert list(summary) == ["passes", "rounds", "concepts_added", "violations"]
    assert auto.call_json("snapshot", "") == manual.call_json("snapshot", "")


def test_empty_batch_still_runs_the_pass():
    reply = call(_selvarin.Engine(), "ingest_batch", docs=[])
    assert reply == {"ingest": {"atfs_added": 0, "atfs_total": 0, "nodes": 0, "edges": 0, "blocks": 0},
                     "density": {"passes": False, "rounds": 0, "concepts_added": 0,
                                 "violations": ["memory has no ATFs"]}}


@pytest.mark.parametrize("policy, passes, rounds", [
    # Nothing asked of links or recall: the lonely memory passes as it is.
    ({"min_links_per_function": 0, "max_isolated_functions": 3, "min_probe_recall": 0}, True, 0),
    # No rounds allowed: the pass measures and changes nothing.
    ([2, 0, 0.95, 5, 400, 0], False, 0),
    # A recall above 1 can never be met: the pass runs until a round finds nothing new.
    ({"min_probe_recall": 1.5, "max_rounds": 50}, False, None),
])
def test_configured_policy_drives_the_pass(policy, passes, rounds):
    engine = _selvarin.Engine(json.dumps({"density": policy}))
    summary = call(engine, "ingest", text=LONELY, format="atf")["density"]
    assert summary["passes"] is passes
    if rounds is not None:
        assert summary["rounds"] == rounds
    if not passes and rounds == 0:
        assert summary["concepts_added"] == 0
        assert call(engine, "snapshot")["concepts"] == []
    if rounds is None:
        assert summary["violations"][-1] == "probe recall 1.000 < 1.500"
        assert 0 < summary["rounds"] < 50
        # The last round found nothing new, so a second pass adds nothing either.
        again = call(engine, "ensure_density")
        assert again["concepts_added"] == 0 and again["rounds"] == 1


def test_report_text_writes_ratios_as_floats():
    engine = _selvarin.Engine('{"auto_density": false}')
    call(engine, "ingest", text=LONELY, format="atf")
    text = engine.call_json("density", "")
    assert '"mean_links_per_function":0.0,"avg_degree":0.0,"singleton_block_ratio":1.0,' in text
    assert '"probe_recall":1.0,' in text
    assert text.endswith('"passes":false,"violations":["3 isolated ATFs (max 0)","3 ATFs have < 2 links"]}')


DURATION = r"[0-9]+(\.[0-9]*[1-9])?(s|ms|\u00b5s|ns)"

TIMING_SCRIPT = """
import json, sys, _selvarin
engine = _selvarin.Engine(json.dumps({"auto_density": sys.argv[1] == "on"}))
doc = {"text": "# Parse header [ID: parse_header]\\n**Action:** Parse header\\n", "format": "atf"}
sys.stderr.write("<batch>\\n"); sys.stderr.flush()
engine.call_json("ingest_batch", json.dumps({"docs": [doc, {"text": ""}]}))
sys.stderr.write("<single>\\n"); sys.stderr.flush()
engine.call_json("ingest", json.dumps(doc))
"""


def run_timed(auto_density, timing_value):
    env = dict(os.environ)
    env.pop("SELVARIN_TIMING", None)
    if timing_value is not None:
        env["SELVARIN_TIMING"] = timing_value
    module_dir = os.path.dirname(_selvarin.__file__)
    env["PYTHONPATH"] = os.pathsep.join([module_dir, env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", TIMING_SCRIPT, auto_density], env=env,
                          capture_output=True, check=True)
    return done.stderr.decode("utf-8")


@pytest.mark.parametrize("auto_density", ["off", "on"])
def test_timing_lines_with_the_variable_set_to_empty(auto_density):
    err = run_timed(auto_density, "")
    batch, single = err.split("<single>\n")
    assert batch.startswith("<batch>\n")
    batch_lines = batch.splitlines()[1:]
    single_lines = single.splitlines()
    assert re.fullmatch(rf"\[selvarin\] ingest_many parse\+merge {DURATION} \(2 docs\)", batch_lines[0])
    rebuild = rf"\[selvarin\] rebuild graph {DURATION} index {DURATION} dense {DURATION} \(1 atfs\)"
    assert re.fullmatch(rebuild, batch_lines[1])
    # The batch writes its density line whether or not the pass ran, after any rebuild of the pass.
    assert re.fullmatch(rf"\[selvarin\] ingest_batch density {DURATION}", batch_lines[-1])
    assert all(re.fullmatch(rebuild, line) for line in batch_lines[2:-1])
    if auto_density == "off":
        assert len(batch_lines) == 3
    # A single ingest writes no density line of its own.
    assert re.fullmatch(r"\[selvarin\] ingest_many parse\+merge .* \(1 docs\)", single_lines[0])
    assert all(re.fullmatch(rebuild, line) for line in single_lines[1:])
    assert len(single_lines) >= 2


def test_no_timing_lines_without_the_variable():
    assert run_timed("on", None) == "<batch>\n<single>\n"
