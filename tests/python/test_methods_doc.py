"""Every example call of docs/methods.md, run in order on one engine: its reply (or ValueError text)
must be the one the document shows. Replies are compared as JSON, member by member and in order;
`…` stands only for numbers a model gives: one number (`"confidence":…`) or all the numbers of one
list of numbers (`[…]`). The docstrings the build makes from the page must be the page's, as plain
text that help() shows within 100 columns."""
import json
import pydoc
import re
import sys
import textwrap
from pathlib import Path

import pytest

import _selvarin

ROOT = Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "methods.md"
sys.path.insert(0, str(ROOT / "tools"))

import method_reference  # noqa: E402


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


class Number:
    """`…` where a value stands: any one JSON number."""


class Numbers:
    """`[…]`: a list holding one or more JSON numbers, and nothing else."""


def expected_value(text):
    """The expected reply as JSON, objects as lists of (name, value) so that order counts. A `…`
    anywhere but where one number or one list's numbers stand makes the example itself wrong."""
    marked = re.sub(r"\[…\]", '"\\\\u0000numbers"', text)
    marked = re.sub(r"(?<=[:\[,])…(?=[,\]}])", '"\\\\u0000number"', marked)

    try:
        parsed = json.loads(marked, object_pairs_hook=lambda pairs: ("object", pairs))
    except json.JSONDecodeError as exc:
        raise ValueError(f"not JSON where `…` stands for numbers only: {exc}") from None
    return placeholders(parsed)


def placeholders(value):
    if value in ("\0numbers", "\0number"):
        return Numbers if value == "\0numbers" else Number
    if isinstance(value, list):
        return [placeholders(v) for v in value]
    if isinstance(value, tuple):
        return ("object", [(k, placeholders(v)) for k, v in value[1]])
    return value


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def differences(expected, got, path="$"):
    """Where `got` (parsed with objects as pairs) departs from `expected`."""
    if expected is Number:
        return [] if is_number(got) else [f"{path}: a number expected, got {got!r}"]
    if expected is Numbers:
        if isinstance(got, list) and got and all(is_number(v) for v in got):
            return []
        return [f"{path}: a list of numbers expected, got {got!r}"]
    if isinstance(expected, tuple):
        if not isinstance(got, tuple):
            return [f"{path}: an object expected, got {got!r}"]
        names, got_names = [k for k, _ in expected[1]], [k for k, _ in got[1]]
        if names != got_names:
            return [f"{path}: members {names} expected, got {got_names}"]
        return [d for (k, e), (_, g) in zip(expected[1], got[1]) for d in differences(e, g, f"{path}.{k}")]
    if isinstance(expected, list):
        if not isinstance(got, list) or len(got) != len(expected):
            return [f"{path}: a list of {len(expected)} expected, got {got!r}"]
        return [d for i, (e, g) in enumerate(zip(expected, got)) for d in differences(e, g, f"{path}[{i}]")]
    if type(got) is not type(expected) or got != expected:
        return [f"{path}: {expected!r} expected, got {got!r}"]
    return []


def reply_differences(expected, got):
    """Where a reply text departs from the page's: the error text exactly, a reply as JSON."""
    if expected.startswith("ValueError: ") or got.startswith("ValueError: "):
        return [] if expected == got else [f"{expected!r} expected, got {got!r}"]
    try:
        shown = expected_value(expected)
    except ValueError as exc:
        return [f"the page's reply: {exc}"]
    try:
        parsed = json.loads(got, object_pairs_hook=lambda pairs: ("object", pairs))
    except json.JSONDecodeError as exc:
        return [f"the reply is not JSON: {exc}"]
    return differences(shown, parsed)


# The page's decide_with_memory answer, and replies that must not pass for it or for others.
ANSWER = ('{"model":"vond","answers":{"route":{"type":"choice","choice":"billing","probabilities":{"billing":…,'
          '"logistics":…},"confidence":…,"action":{"act_probability":…}}},"usage":{"input_tokens":…,"output_tokens":0}}')
WRONG_REPLIES = [
    ("a third vector for two texts", "[[…],[…]]", "[[0.1],[0.2],[0.3]]"),
    ("a vector that is no list of numbers", "[[…],[…]]", '[[0.1],["x"]]'),
    ("an empty answer", ANSWER, '{"model":"vond","answers":{"route":{}},"usage":{"input_tokens":3,"output_tokens":0}}'),
    ("an answer the page hides", '{"model":"vond","answers":{"route":{…}},"usage":{"input_tokens":…,"output_tokens":0}}',
     '{"model":"vond","answers":{"route":{}},"usage":{"input_tokens":3,"output_tokens":0}}'),
    ("an extra member", ANSWER, ANSWER.replace('"confidence":…', '"confidence":0.5,"extra":1').replace("…", "0.5")),
    ("members in another order", '{"atfs":1,"nodes":2}', '{"nodes":2,"atfs":1}'),
    ("a null confidence", ANSWER, ANSWER.replace('"confidence":…', '"confidence":null').replace("…", "0.5")),
    ("a text for a number", ANSWER, ANSWER.replace('"input_tokens":…', '"input_tokens":"many"').replace("…", "0.5")),
    ("another label", ANSWER, ANSWER.replace('"billing"', '"logistics"', 1).replace("…", "0.5")),
    ("an integer for a real", '{"confidence":1.0}', '{"confidence":1}'),
    ("empty vectors", "[[…],[…]]", "[[],[]]"),
    ("a boolean for a number", ANSWER, ANSWER.replace('"confidence":…', '"confidence":true').replace("…", "0.5")),
    ("a boolean in a vector", "[[…],[…]]", "[[0.5],[true]]"),
    ("another error text", "ValueError: invalid input: x", "ValueError: invalid input: y"),
]


@pytest.mark.parametrize("expected, got", [case[1:] for case in WRONG_REPLIES], ids=[c[0] for c in WRONG_REPLIES])
def test_the_comparison_refuses_wrong_replies(expected, got):
    assert reply_differences(expected, got)


def test_the_comparison_takes_any_model_numbers():
    assert not reply_differences(ANSWER, ANSWER.replace("…", "0.25"))
    assert not reply_differences("[[…],[…]]", "[[0.1,0.2],[0.3,-1]]")


@pytest.mark.parametrize("shown", ['{"a":1,…}', '{"a":{…}}', '{"a":[1,2…]}', '{"a":"x"…}'])
def test_an_ellipsis_may_not_hide_structure(shown):
    with pytest.raises(ValueError, match="not JSON"):
        expected_value(shown)


def test_every_method_has_an_example_block():
    text = DOC.read_text()
    documented = {method for _, method, _, _ in example_calls(text)}
    sections = set(re.findall(r"^## ([a-z_]+)$", text, re.M))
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
        faults = reply_differences(expected, got)
        if faults:
            wrong.append(f"methods.md:{number}: {method}\n  " + "\n  ".join(faults) + f"\n  got: {got}")
    assert not wrong, "\n".join(wrong)


def test_the_docstrings_are_the_page():
    # The build wrote them from the page as it is now.
    ref = method_reference.Reference(DOC.read_text(encoding="utf-8"))
    assert _selvarin.__doc__ == ref.module_doc()
    assert _selvarin.Engine.__doc__ == ref.engine_doc()
    assert _selvarin.Engine.call_json.__doc__ == ref.call_json_doc()
    assert _selvarin.PanicException.__doc__ == ref.panic_doc()
    for name in ref.methods:
        assert f"\n{name}\n{'-' * len(name)}\n" + ref.methods[name] in _selvarin.Engine.call_json.__doc__, name


def test_the_method_count_and_listing_are_the_pages():
    # Read from the page here, not through the generator that writes both.
    page = DOC.read_text(encoding="utf-8")
    methods = re.findall(r"^## ([a-z_]+)$", page, re.M)
    doc = _selvarin.Engine.call_json.__doc__
    stated = re.search(r"^method is one of the (\d+) names below", doc, re.M)
    assert stated and int(stated.group(1)) == len(methods), stated
    listing = doc.split("\n\n")[2]
    listed = [name for line in listing.splitlines() for name in re.sub(r"^ *\w+:", "", line).replace(",", " ").split()]
    assert listed == methods
    intro = re.search(r"for each of the (\d+) methods", page)
    assert intro and int(intro.group(1)) == len(methods), intro


# Markdown that must not show through help(). A quoted message is left as it is (its backticks are
# the engine's own), as are the ATF format's field labels (**Name:**) and record headings ("## Title
# [ID: id]"), which are that format's syntax.
MARKDOWN = [
    ("a code span or fence", re.compile(r"`")),
    ("bold", re.compile(r"\*\*[^*\n]*[^*\n:]\*\*")),
    ("a heading", re.compile(r"^[ |]*#+ (?!.*\[ID: )", re.M)),
    ("a table rule", re.compile(r"\|[ \t]*:?-{3,}:?[ \t]*\|")),
]


def markdown_left(text):
    """Each Markdown marker of `text` as (what it is, the line that holds it)."""
    unquoted = re.sub(r'"[^"]*"', lambda quoted: re.sub(r"[^\n]", " ", quoted.group()), text)
    lines = text.splitlines()
    return [(what, lines[text.count("\n", 0, found.start())]) for what, pattern in MARKDOWN
            for found in pattern.finditer(unquoted)]


def test_the_markdown_check_finds_the_pages_markdown():
    assert {what for what, _ in markdown_left(DOC.read_text(encoding="utf-8"))} == {what for what, _ in MARKDOWN}


HELP = [("module", _selvarin), ("Engine", _selvarin.Engine), ("call_json", _selvarin.Engine.call_json),
        ("PanicException", _selvarin.PanicException)]


@pytest.mark.parametrize("shown", [obj for _, obj in HELP], ids=[name for name, _ in HELP])
def test_help_is_plain_text_within_100_columns(shown):
    text = pydoc.render_doc(shown, renderer=pydoc.plaintext)
    faults = [f"{len(line)} columns: {line!r}" for line in text.splitlines() if len(line) > 100]
    faults += [f"{what}: {line!r}" for what, line in markdown_left(text)]
    assert not faults, "\n".join(faults)


def test_the_modules_example_runs():
    example = _selvarin.__doc__.split("Example\n=======\n", 1)[1]
    names = {}
    exec(textwrap.dedent(example), names)  # noqa: S102 - the module's own example
    assert names["hits"]["hits"], names["hits"]


# (what, Markdown lines of a section, the plain text the docstrings show)
RENDERINGS = [
    ("a hard break is reflowed", ["a line `- {label}` per hit, then a", "line per block."],
     'a line "- {label}" per hit, then a line per block.'),
    ("lines are filled to the width", ["word " * 10, "more " * 10],
     " ".join(["word"] * 10 + ["more"] * 7) + "\nmore more more"),
    ("bold shows its words; a name bare, a phrase quoted", ['**ATF** (`"atf"`): `Links` or `Context Links`.'],
     'ATF ("atf"): Links or "Context Links".'),
    ("a message keeps its trailing space", ["starts with `json error: ` or `io error: `"],
     'starts with "json error: " or "io error: "'),
    ("a double-backtick span keeps the backticks it quotes", ["``model error: no `pooled` output``"],
     '"model error: no `pooled` output"'),
    ("ATF field labels in a span are its text", ["`**Key:** value` lines set its fields"],
     '"**Key:** value" lines set its fields'),
    ("a fenced block stands indented", ["Example:", "", "```", "## A [ID: a]", "**Action:** A", "```"],
     "Example:\n\n    ## A [ID: a]\n    **Action:** A"),
    ("example runs are left out", ["Text.", "", "```call", ">>> stats", "{}", "```", "", "More."], "Text.\n\nMore."),
    ("list items hang and follow one another", ["- one", "  two", "- three"], "- one two\n- three"),
    ("a table of two columns lines up", ["| file | content |", "|---|---|", "| `a.json` | required |",
                                         "| `tokenizer.json` | optional |"],
     "  a.json          required\n  tokenizer.json  optional"),
    ("a wider table names its columns", ["| argument | kind | default |", "|---|---|---|", "| `k` | count | 5 |"],
     "  k  kind: count; default: 5"),
]


@pytest.mark.parametrize("lines, plain", [case[1:] for case in RENDERINGS], ids=[case[0] for case in RENDERINGS])
def test_the_page_renders_as_plain_text(lines, plain):
    assert method_reference.render_body(lines) == plain
