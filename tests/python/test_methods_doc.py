"""Every example call of docs/methods.md, run in order on one engine: its reply (or ValueError text)
must be the one the document shows, where `…` stands for any text left out."""
import json
import re
from pathlib import Path

import pytest

import _selvarin

DOC = Path(__file__).resolve().parents[2] / "docs" / "methods.md"


def example_calls(text):
    """(line number, method, args_json, expected reply) for each `>>>` line of the `call` blocks."""
    calls = []
    for block in re.finditer(r"^```call\n(.*?)^```$", text, re.M | re.S):
        first_line = text.count("\n", 0, block.start(1)) + 1
        current = None
        for offset, line in enumerate(block.group(1).splitlines()):
            if line.startswith(">>> "):
                method, _, args = line[4:].partition(" ")
                current = [first_line + offset, method, args, []]
                calls.append(current)
            else:
                assert current is not None, f"methods.md:{first_line + offset}: a reply without a call"
                current[3].append(line)
    return [(number, method, args, "\n".join(reply)) for number, method, args, reply in calls]


def matches(expected, got):
    pattern = ".*?".join(re.escape(part) for part in expected.split("…"))
    return re.fullmatch(pattern, got, re.S) is not None


def test_every_method_has_an_example_block():
    text = DOC.read_text()
    documented = {method for _, method, _, _ in example_calls(text)}
    sections = set(re.findall(r"^## (\w+)$", text, re.M))
    assert len(sections) == 23 and documented == sections


def test_examples_give_the_replies_shown(fixtures, monkeypatch):
    out, lib = fixtures
    monkeypatch.setenv("ORT_DYLIB_PATH", lib)
    places = {"{keth}": json.dumps(str(out / "keth"))[1:-1], "{embedder}": json.dumps(str(out / "embedder"))[1:-1]}
    engine = _selvarin.Engine()
    calls = example_calls(DOC.read_text())
    assert calls
    wrong = []
    for number, method, args, expected in calls:
        for place, path in places.items():
            args, expected = args.replace(place, path), expected.replace(place, path)
        try:
            got = engine.call_json(method, args)
        except ValueError as exc:
            got = f"ValueError: {exc}"
        if not matches(expected, got):
            wrong.append(f"methods.md:{number}: {method}\nexpected: {expected}\ngot:      {got}")
    assert not wrong, "\n".join(wrong)
