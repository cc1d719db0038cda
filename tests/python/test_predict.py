"""`predict` and the keth model through the engine, checked against a reference built here.

The reference builds every model row with the `tokenizers` package and plain Python (header, option
pieces, caps, item room), runs the fixture network's numpy formulas (tools/fixture_models.py) and
forms the answers, so a fault anywhere on the engine's path (row building, batching, output
reading, temperatures, answers, rounding) shows up as a difference.
"""
import json
import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import _selvarin

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import fixture_models as fm  # noqa: E402
from decide_reference import build_row as reference_row  # noqa: E402
from decide_reference import confidence, render, round4, softmax, text_of  # noqa: E402

MASK = "[MASK]"
CLS, SEP, MASK_ID = 2, 3, 4


@pytest.fixture
def engine(fixtures):
    out, lib = fixtures
    e = _selvarin.Engine()
    reply = e.call_json("load_keth", json.dumps({"dir": str(out / "keth"), "options": {"ort_dylib": lib}}))
    assert reply == '{"ok":true}'
    return e


@pytest.fixture(scope="session")
def tokenizer(fixtures):
    from tokenizers import Tokenizer
    return Tokenizer.from_file(str(fixtures[0] / "keth" / "tokenizer.json"))


# ---- the reference ----

def option_texts(q):
    kind, crit = q["type"], q.get("criteria")
    if kind == "choice":
        if isinstance(crit, list):
            return [text_of(c) for c in crit], [text_of(c) for c in crit]
        texts = [k if d is None or d == "" else f"{k}: {text_of(d)}" for k, d in crit.items()]
        return texts, list(crit)
    if kind == "score":
        return [f"level {i}: {text_of(d)}" for i, d in enumerate(crit)], []
    desc = {k.lower(): v for k, v in (crit or {}).items()}
    f, t = desc.get("false"), desc.get("true")
    return [
        "false: " + ("no, the statement does not hold" if f in (None, "") else text_of(f)),
        "true: " + ("yes, the statement holds" if t in (None, "") else text_of(t)),
    ], []


def build_row(tok, state, q, max_len=64, budget=24):
    texts = option_texts(q)[0]
    row = reference_row(tok, state, q["type"], text_of(q["instructions"]), texts, range(len(texts)), max_len, budget,
                        (CLS, SEP, MASK_ID))
    return row["ids"], row["markers"]


def reference_answer(tok, state, q, vocab_size):
    row, markers = build_row(tok, state, q)
    qtype = {"choice": 0, "score": 1, "noul": 2}[q["type"]]
    logits, act, _ = fm.keth_reference(vocab_size, [row], [[1] * len(row)], [markers], [[True] * len(markers)],
                                       [qtype])
    p = softmax(logits[0].tolist())
    act_p = softmax(act[0].tolist())[0]
    if q["type"] == "noul":
        answer = {"type": "noul", "noul": round4(p[1]), "confidence": round4(max(p[1], 1 - p[1]))}
    elif q["type"] == "score":
        answer = {"type": "score", "score": round4(sum(i * v for i, v in enumerate(p))),
                  "legend": {str(i): d for i, d in enumerate(q["criteria"])},
                  "probabilities": {str(i): round4(v) for i, v in enumerate(p)},
                  "confidence": round4(confidence(p))}
    else:
        labels = option_texts(q)[1]
        best = max(range(len(p)), key=lambda i: (p[i], i))
        answer = {"type": "choice", "choice": labels[best],
                  "probabilities": {labels[i]: round4(v) for i, v in enumerate(p)},
                  "confidence": round4(confidence(p))}
    answer["action"] = {"act_probability": round4(act_p)}
    return answer, len(row)


QUESTIONS = {
    "pick": {"type": "choice", "instructions": "which option is best",
             "criteria": {"red": "a red one", "green": None, "blue": "blue"}},
    "rate": {"type": "score", "instructions": "how good is it", "criteria": ["bad", "good", {"n": 1.5}]},
    "ok": {"type": "noul", "instructions": "is the task done"},
    "two": {"type": "choice", "instructions": "go or stop", "criteria": ["go", "stop"]},
    # The same option texts as "ok": the engine encodes them once per call.
    "open": {"type": "noul", "instructions": "is the file open"},
}

STATES = [
    "the red one is good",
    {"user": "hello", "item": [1, 2.5, None, True]},
    [{"role": "user", "content": "red green blue"}, {"role": "agent", "content": "wait"}],
    ["one two three four five six seven eight nine ten " * 6 + "done"],
    {"t": "one two three four five six seven eight nine ten " * 6 + "done"},
    None,
    "a [MASK] in the state",
]


def compare(reply, expected):
    """Equal replies, the act probability within the numpy/runtime summation difference."""
    got = json.loads(reply)
    assert list(got) == ["model", "answers", "usage"]
    assert got["model"] == "vond-keth-onnx"
    assert list(got["answers"]) == list(expected["answers"])
    for qid, want in expected["answers"].items():
        have = got["answers"][qid]
        assert list(have) == list(want), qid
        assert have["action"]["act_probability"] == pytest.approx(want["action"]["act_probability"], abs=1.01e-4)
        have = dict(have, action=None)
        want = dict(want, action=None)
        assert have == want, qid
    assert got["usage"] == expected["usage"]


@pytest.mark.parametrize("state", STATES, ids=range(len(STATES)))
def test_predict_matches_reference(engine, tokenizer, fixtures, state):
    vocab = json.loads((fixtures[0] / "fixtures.json").read_text())["vocab_size"]
    answers, tokens = {}, 0
    for qid, q in QUESTIONS.items():
        answers[qid], n = reference_answer(tokenizer, state, q, vocab)
        tokens += n
    expected = {"answers": answers, "usage": {"input_tokens": tokens, "output_tokens": 0}}
    reply = engine.call_json("predict", json.dumps({"state": state, "questions": QUESTIONS}))
    compare(reply, expected)


def test_predict_empty_questions(engine):
    assert engine.call_json("predict", '{"state": "s", "questions": {}}') == (
        '{"model":"vond-keth-onnx","answers":{},"usage":{"input_tokens":0,"output_tokens":0}}')


@pytest.mark.parametrize("args, message", [
    ({"state": "s", "questions": []}, "invalid input: questions must be an object of id -> definition"),
    ({"state": "s", "questions": "q"}, "invalid input: questions must be an object of id -> definition"),
    ({"questions": {}}, "invalid input: missing argument 'state'"),
    ({"state": 1}, "invalid input: missing argument 'questions'"),
    ({"state": "s", "questions": {"a": {"instructions": "x"}}},
     "invalid input: question a: unknown type None; use one of [choice, noul, score]"),
    ({"state": "s", "questions": {"big": {"type": "choice", "instructions": "which one of these options is best",
                                          "criteria": [f"red green blue {i}" for i in range(20)]}}},
     "invalid input: question big: only 14 of 20 option markers fit in max_len=64 (head_max_len=24)"),
])
def test_predict_errors(engine, args, message):
    with pytest.raises(ValueError) as info:
        engine.call_json("predict", json.dumps(args))
    assert str(info.value) == message


def test_predict_needs_a_model():
    with pytest.raises(ValueError) as info:
        _selvarin.Engine().call_json("predict", "{}")
    assert str(info.value) == "model not loaded: call load_keth first"


def test_stats_and_forget_after_load(engine, fixtures):
    stats = json.loads(engine.call_json("stats", "{}"))
    assert list(stats)[5:] == ["keth_loaded", "system1", "experience_cases", "keth"]
    assert stats["keth_loaded"] is True
    assert stats["system1"] == {"decisions": 0, "cache_hits": 0, "rows_scored": 0, "forward_rounds": 0,
                                "script_gated": 0}
    assert list(stats["system1"]) == ["decisions", "cache_hits", "rows_scored", "forward_rounds", "script_gated"]
    assert stats["experience_cases"] == 0
    assert stats["keth"] == {"dir": str(fixtures[0] / "keth"), "encoder": "tiny-bert", "english_only": False}
    assert list(stats["keth"]) == ["dir", "encoder", "english_only"]
    assert engine.call_json("forget", "{}") == '{"ok":true}'
    assert json.loads(engine.call_json("stats", "{}"))["experience_cases"] == 0


def test_failed_load_keeps_the_current_model(engine, fixtures, tmp_path):
    before = json.loads(engine.call_json("stats", "{}"))["keth"]
    (tmp_path / "rl_agent_config.json").write_text('{"max_len": -1}')
    with pytest.raises(ValueError) as info:
        engine.call_json("load_keth", json.dumps({"dir": str(tmp_path)}))
    assert str(info.value).startswith("json error: invalid value: integer `-1`")
    with pytest.raises(ValueError) as info:
        engine.call_json("load_keth", json.dumps({"dir": str(tmp_path / "missing")}))
    assert str(info.value) == ("io error: No such file or directory (os error 2): "
                               f"{tmp_path / 'missing' / 'rl_agent_config.json'}")
    # A NUL byte would cut the path short and open another file than the one named.
    out, _ = fixtures
    with pytest.raises(ValueError) as info:
        engine.call_json("load_keth", json.dumps({"dir": str(out / "keth") + "\u0000/x"}))
    assert str(info.value) == f"io error: the path contains a NUL byte: {out / 'keth'}\u0000/x/rl_agent_config.json"
    assert json.loads(engine.call_json("stats", "{}"))["keth"] == before


def test_construction_with_keth_dir(fixtures):
    out, lib = fixtures
    e = _selvarin.Engine(json.dumps({"keth_dir": str(out / "keth_nopool"), "keth": {"ort_dylib": lib}}))
    stats = json.loads(e.call_json("stats", "{}"))
    assert stats["keth"]["dir"] == str(out / "keth_nopool")
    reply = json.loads(e.call_json("predict", json.dumps({"state": "s", "questions": QUESTIONS})))
    assert list(reply["answers"]) == list(QUESTIONS)


def test_concurrent_predict(engine):
    args = json.dumps({"state": {"user": "is the red one good"}, "questions": QUESTIONS})
    want = engine.call_json("predict", args)
    results, errors = [], []

    def worker():
        try:
            for _ in range(20):
                results.append(engine.call_json("predict", args))
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 160
    assert all(r == want for r in results)


_FORKED_PREDICT = r"""
import json, os, signal, sys
import _selvarin
lib, keth, intra, ending = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
engine = _selvarin.Engine()
engine.call_json("load_keth", json.dumps({"dir": keth, "options": {"ort_dylib": lib, "intra_threads": intra}}))
args = json.dumps({"state": "a forked worker", "questions": {"n": {"type": "noul", "instructions": "is it?"}}})
want = engine.call_json("predict", args)
pid = os.fork()
if pid == 0:
    signal.alarm(20)  # a child that waits for a thread its parent had ends here instead
    code = 0 if engine.call_json("predict", args) == want else 3
    # sys.exit releases the engine and its model, then runs the exit functions, in the child
    os._exit(code) if ending == "_exit" else sys.exit(code)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("ending", ["_exit", "exit"])
@pytest.mark.parametrize("intra_threads", [0, 1])
def test_a_forked_process_runs_the_model_it_inherited(fixtures, intra_threads, ending):
    # fork copies only the forking thread: the model's own threads and the runtime's intra-op
    # threads stay behind in the parent.
    out, lib = fixtures
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", _FORKED_PREDICT, lib, str(out / "keth"), str(intra_threads),
                           ending],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])


def test_reference_sanity():
    # The reference's own rounding: halves away from zero, as the engine writes numbers.
    assert round4(0.03125) == 0.0313
    assert round4(-0.03125) == -0.0313
    assert np.isclose(confidence([0.2, 0.5, 0.3]), 0.0628, atol=5e-5)
