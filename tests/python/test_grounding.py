"""`decide_with_memory`: the grounded state and the memory report, against a reference built here.

The reference retrieves with the engine's own `query` and `context` methods, grounds the state in
plain Python as the method documents it (system message for arrays, the style's key for objects and
scalars, joined passages), decides on that state with `decide`, and expects exactly the answer of
`decide_with_memory` followed by the report "memory".
"""

from __future__ import annotations

import json

import pytest

import _selvarin

# Plain-text passages: the query "abc" finds the 3-byte "abc" and then the 4-byte "abcd", so the
# passage budget can be tried at its edge; "beta" finds one long passage.
DOC = "abc\n\nabcd\n\nbeta parser reads the beta file line by line and builds a long description of it\n"

QUESTIONS = {"kind": {"type": "choice", "instructions": "Which part?", "criteria": ["queue", "stack", "parser"]},
             "ok": {"type": "noul", "instructions": "Is it fine?"}}
OPTIONS = {"cache": False}
PASSAGES = {"passages_only": True, "top": 3, "key": "passage", "first": True}
LABELLED = {"passages_only": False, "top": 0, "key": "memory", "first": False}


def call(engine, method, **args):
    return json.loads(engine.call_json(method, json.dumps(args)))


@pytest.fixture
def engine(fixtures):
    out, lib = fixtures
    e = _selvarin.Engine(json.dumps({"auto_density": False}))
    call(e, "ingest", text=DOC, format="text")
    assert call(e, "load_keth", dir=str(out / "keth"), options={"ort_dylib": lib}) == {"ok": True}
    return e


def render(value):
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "))


def style_of(style):
    if style is None or style == "labelled":
        return dict(LABELLED)
    if style == "passages":
        return dict(PASSAGES)
    fields = ["passages_only", "top", "key", "first"]
    out = dict(LABELLED)
    if isinstance(style, list):
        out.update(zip(fields, style))
    else:
        out.update({k: v for k, v in style.items() if k in fields})
    return out


def join_passages(hits, top, max_chars):
    texts = [h["text"] for h in hits if h.get("text")]
    if top:
        texts = texts[:top]
    out = ""
    for i, t in enumerate(texts):
        if i and len(out.encode()) + 2 + len(t.encode()) > max_chars:
            break
        out = t if not i else out + "\n\n" + t
    return out


def ground(state, text, style):
    if not text:
        return state
    plain = not style["passages_only"] and style["key"] == "memory" and not style["first"]
    if isinstance(state, list):  # arrays ignore the style's key and place, empty ones included
        if not state:
            return {"input": state, "memory": text}
        msg = {"role": "system", "content": "memory: " + text}
        return state[:-1] + [msg] + state[-1:]
    key = "memory" if plain else style["key"]
    if isinstance(state, dict):
        if plain:
            out = dict(state)
            out["memory"] = text
            return out
        out = {key: text} if style["first"] else {}
        out.update({k: v for k, v in state.items() if k != key})
        if not style["first"]:
            out[key] = text
        return out
    out = {}
    if style["first"] and not plain:
        out[key] = text
    out["input"] = state
    if not style["first"] or plain:
        out[key] = text
    return out


def expected(engine, state, style_arg=None, query=None, k=3, max_chars=1200):
    style = style_of(style_arg)
    retrieval = query if query is not None else state if isinstance(state, str) else render(state)
    result = call(engine, "query", q=retrieval, k=k)
    context = call(engine, "context", q=retrieval, k=k, max_chars=max_chars)["context"]
    text = join_passages(result["hits"], style["top"], max_chars) if style["passages_only"] and not result["handoff"] else context
    answer = call(engine, "decide", state=ground(state, text, style), questions=QUESTIONS, options=OPTIONS)
    answer["memory"] = {"used": bool(text), "stage": result["stage"], "matched": result["matched"],
                        "handoff": result["handoff"], "confidence": result["confidence"],
                        "hits": [h["id"] for h in result["hits"]]}
    return answer, ground(state, text, style), text


def grounded(engine, state, style=None, **extra):
    args = {"state": state, "questions": QUESTIONS, "options": OPTIONS, **extra}
    if style is not None:
        args["style"] = style
    return call(engine, "decide_with_memory", **args)


CASES = [
    ("string, labelled", "abc beta", None, {}),
    ("string, passages", "abc beta", "passages", {}),
    ("object with x", {"x": "abc"}, "labelled", {}),
    ("object with memory between", {"a": "abc", "memory": "old", "b": 1}, None, {}),
    ("object, passages, old passage", {"x": "abc", "passage": "old"}, "passages", {}),
    ("array of two", ["abc beta", "beta abcd"], None, {}),
    ("array of one", ["abc beta"], "passages", {}),
    ("empty array", [], "passages", {"query": "abc"}),
    ("number", 7, {"key": "input", "first": True}, {"query": "abc"}),
    ("null, key input last", None, {"key": "input"}, {"query": "abc"}),
    ("style array form", {"x": 1}, [True, 1, "ctx", False], {"query": "abc"}),
    ("style object with top only", {"x": 1}, {"top": 2}, {"query": "abc"}),
    ("style object with first only", {"x": 1}, {"first": True}, {"query": "abc"}),
    ("empty style object", {"x": 1}, {}, {"query": "abc"}),
    ("passages 3 + 4 bytes in 8", {"x": 1}, {"passages_only": True}, {"query": "abc", "max_chars": 8}),
    ("passages 3 + 4 bytes in 9", {"x": 1}, {"passages_only": True}, {"query": "abc", "max_chars": 9}),
    ("first passage beyond max_chars", {"x": 1}, {"passages_only": True}, {"query": "beta", "max_chars": 5}),
    ("empty query given", "abc beta", None, {"query": ""}),
    ("no match: handoff, used false", {"x": 1}, "passages", {"query": "zzzz qqqq"}),
]


@pytest.mark.parametrize("name, state, style, extra", CASES, ids=[c[0] for c in CASES])
def test_grounded_answer_matches_the_reference(engine, name, state, style, extra):
    want, _, _ = expected(engine, state, style, extra.get("query"), extra.get("k", 3), extra.get("max_chars", 1200))
    got = grounded(engine, state, style, **extra)
    assert list(got)[-1] == "memory"
    assert got == want


def test_the_reference_exercises_each_edge(engine):
    """The fixture texts reach the cases the table is meant to reach."""
    _, _, text8 = expected(engine, {"x": 1}, {"passages_only": True}, "abc", max_chars=8)
    _, _, text9 = expected(engine, {"x": 1}, {"passages_only": True}, "abc", max_chars=9)
    assert (text8, text9) == ("abc", "abc\n\nabcd")
    _, _, long_first = expected(engine, {"x": 1}, {"passages_only": True}, "beta", max_chars=5)
    assert len(long_first) > 5
    _, state, text = expected(engine, {"x": 1}, "passages", "zzzz qqqq")
    assert text == "" and state == {"x": 1}
    got = grounded(engine, {"x": 1}, "passages", query="zzzz qqqq")
    assert got["memory"]["used"] is False and got["memory"]["handoff"] is True
    _, state, _ = expected(engine, {"x": "abc", "passage": "old"}, "passages")
    assert list(state) == ["passage", "x"] and state["passage"] != "old"
    _, state, _ = expected(engine, ["a", "b"], None, "abc")
    assert len(state) == 3 and state[1]["role"] == "system"


def test_without_a_model_the_memory_is_still_queried_first():
    e = _selvarin.Engine(json.dumps({"auto_density": False}))
    call(e, "ingest", text=DOC, format="text")
    with pytest.raises(ValueError) as err:
        e.call_json("decide_with_memory", json.dumps({"state": "abc beta", "questions": QUESTIONS}))
    assert str(err.value) == "model not loaded: call load_keth first"
    # The style is still read before any work.
    with pytest.raises(ValueError) as err:
        e.call_json("decide_with_memory", json.dumps({"state": "a", "questions": QUESTIONS, "style": "object"}))
    assert str(err.value) == 'invalid input: unknown grounding style "object" (passages | labelled | object)'


def test_the_default_k_is_three(fixtures):
    """Without `k`, decide_with_memory retrieves three hits, where the memory holds more."""
    out, lib = fixtures
    e = _selvarin.Engine(json.dumps({"auto_density": False}))
    call(e, "ingest", text="\n\n".join(f"gamma note number {i} of the list" for i in range(6)) + "\n", format="text")
    assert call(e, "load_keth", dir=str(out / "keth"), options={"ort_dylib": lib}) == {"ok": True}
    assert len(call(e, "query", q="gamma", k=6)["hits"]) > 3
    got = call(e, "decide_with_memory", state="gamma", questions=QUESTIONS, options=OPTIONS)
    assert got["memory"]["hits"] == [h["id"] for h in call(e, "query", q="gamma", k=3)["hits"]]
    assert len(got["memory"]["hits"]) == 3
