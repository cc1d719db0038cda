"""Messages quote at most the first 256 bytes of a value they received, marked with "…" when cut."""
import json

import pytest

import _selvarin

BIG = "x" * (1 << 20)
CUT = "x" * 256 + "\u2026"


@pytest.fixture(scope="module")
def keth_engine(fixtures):
    out, lib = fixtures
    engine = _selvarin.Engine()
    engine.call_json("load_keth", json.dumps({"dir": str(out / "keth"), "options": {"ort_dylib": lib}}))
    return engine


def predict_error(engine, questions):
    with pytest.raises(ValueError) as info:
        engine.call_json("predict", json.dumps({"state": "s", "questions": questions}))
    return str(info.value)


def test_record_reader_messages_quote_a_prefix():
    text = json.dumps({"cluster_engine": BIG})
    with pytest.raises(ValueError) as info:
        _selvarin.Engine(text)
    assert str(info.value) == ("json error: unknown variant `" + CUT + "`, expected `deterministic` or "
                               f"`fast_memory` at line 1 column {len(text) - 1}")
    with pytest.raises(ValueError) as info:
        _selvarin.Engine().call_json("load_embedder", json.dumps({"dir": "d", "options": {"intra_threads": BIG}}))
    assert str(info.value) == 'json error: invalid type: string "' + "x" * 256 + '"\u2026, expected usize'


def test_question_messages_quote_a_prefix(keth_engine):
    # A character that would be cut in two is left out whole.
    long_type = "t" * 255 + "\u00e9" * 10
    assert predict_error(keth_engine, {"q": {"type": long_type, "instructions": "i"}}) == (
        'invalid input: question q: unknown type Some("' + "t" * 255 + '"\u2026); use one of [choice, noul, score]')
    assert predict_error(keth_engine, {BIG: {"type": "choice"}}) == (
        "invalid input: question " + CUT + ": no 'instructions'; add the text the model should answer")


def test_file_errors_name_the_file_by_a_prefix(tmp_path):
    long_dir = str(tmp_path) + "/" + "d" * 300
    with pytest.raises(ValueError) as info:
        _selvarin.Engine().call_json("load_keth", json.dumps({"dir": long_dir}))
    message = str(info.value)
    assert message == "io error: File name too long (os error 36): " + (long_dir + "/rl_agent_config.json")[:256] + "\u2026"


def learn_error(engine, label):
    with pytest.raises(ValueError) as info:
        engine.call_json("learn", json.dumps({"states": ["s"], "labels": [{"q": label}],
                                              "questions": {"q": {"type": "choice", "instructions": "i",
                                                                  "criteria": ["a", "b"]}}}))
    return str(info.value)


def test_bad_label_messages_quote_a_prefix(keth_engine):
    # A string label keeps its quotes; any other value is quoted as its compact JSON.
    assert learn_error(keth_engine, BIG) == 'invalid input: question q: bad label "' + "x" * 256 + '"\u2026'
    assert learn_error(keth_engine, "c") == 'invalid input: question q: bad label "c"'
    numbers = [10000] * 100000
    assert learn_error(keth_engine, numbers) == ("invalid input: question q: bad label " +
                                                  json.dumps(numbers, separators=(",", ":"))[:256] + "\u2026")
