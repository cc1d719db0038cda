"""The demo: its model part says its answers come from a fixture with random weights, and its
misspelled query shows the fuzzy stage."""
import importlib.util
from pathlib import Path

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
