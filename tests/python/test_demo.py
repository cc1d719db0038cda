"""The demo: its model part says its answers come from a fixture with random weights, its
misspelled query shows the fuzzy stage, and a whole run prints only lines that fit in 100 columns,
opening with what it shows and naming no temporary folder."""
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import _selvarin

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def load_demo():
    spec = importlib.util.spec_from_file_location("demo", DEMO)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    return demo


def test_the_misspelled_query_reaches_the_fuzzy_stage():
    demo = load_demo()
    engine = demo._selvarin.Engine()
    demo.ingest_examples(engine)
    reply = demo.call(engine, "query", q=demo.FUZZY_QUERY, k=3)
    assert reply["stage"] == "fuzzy" and reply["hits"], reply


def test_predict_lines_say_the_model_is_untrained(fixtures, monkeypatch, tmp_path, capsys):
    _, lib = fixtures
    monkeypatch.setenv("ORT_DYLIB_PATH", lib)
    demo = load_demo()
    demo.decide_with_fixture_model(demo._selvarin.Engine(), tmp_path)
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("predict ")]
    assert len(lines) == 2 and all(line.endswith("(untrained keth model: random weights)") for line in lines), lines


def test_a_whole_run_fits_in_100_columns_and_names_no_temporary_folder(tmp_path):
    # The demo's temporary folders land under this directory, so a path of one would show in the
    # output as this text.
    env = dict(os.environ, TMPDIR=str(tmp_path))
    run = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True,
                         encoding="utf-8", env=env, timeout=600)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith(f"_selvarin {_selvarin.__version__} demo: "), lines[:2]
    too_wide = [line for line in lines if len(line.expandtabs()) > 100]
    assert not too_wide, too_wide
    assert str(tmp_path) not in run.stdout, run.stdout
    # A path too long for one line is cut across lines by the demo's wrapping, which indents each
    # continuation: with those cuts joined again, a long temporary directory cannot hide it.
    joined = re.sub(r"\n[ \t]*", "", run.stdout)
    assert str(tmp_path) not in joined, run.stdout
    # The widest parts ran: the queries with their hits, the snapshot's stats, and with the real
    # embedder installed its dense query and the few-shot run.
    assert any(line.startswith(f"query {load_demo().FUZZY_QUERY!r}: stage fuzzy") for line in lines)
    assert any(line.startswith("snapshot: ") for line in lines)
    import real_embedder

    if real_embedder.sources() is not None:
        assert any(line.startswith("embedder: a MiniLM") for line in lines), lines
        assert any(line.startswith("query 'reimburse the buyer': stage dense") for line in lines)
        assert any(line.startswith("few-shot: ") for line in lines), lines
