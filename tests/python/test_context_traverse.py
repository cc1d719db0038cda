"""The memory's context text, graph walk and fast-memory search, as Python sees them."""
import json
import threading

import pytest

import _selvarin

DOC = """# Parse input [ID: parse_input]
**Action:** Parse input
**Input:** raw_file
**Logic:** reads the raw file line by line

# Load config [ID: load_config]
**Action:** Load config
**Data:** settings
**Links:** parse_input
"""

PARSE_BLOCK = (
    '{"name":"C - parse_input","depth":0,"topology_level":"Component","block_type":"topology_memory",'
    '"nodes":[{"id":"F_parse_input","topology_level":"Function","action":"Parse input",'
    '"data_connections":["D_raw_file"],"access":[],"events":[]},'
    '{"id":"D_raw_file","action":"raw_file","topology_level":"Data"}],"sub_blocks":[]}'
)
LOAD_BLOCK = (
    '{"name":"C - load_config","depth":0,"topology_level":"Component","block_type":"topology_memory",'
    '"nodes":[{"id":"F_load_config","topology_level":"Function","action":"Load config",'
    '"data_connections":["D_settings"],"access":[],"events":[]},'
    '{"id":"D_settings","action":"settings","topology_level":"Data"}],"sub_blocks":[]}'
)


def make_engine(cluster_engine="deterministic"):
    return _selvarin.Engine(json.dumps({"auto_density": False, "cluster_engine": cluster_engine}))


@pytest.fixture(params=["deterministic", "fast_memory"])
def engine(request):
    e = make_engine(request.param)
    e.call_json("ingest", json.dumps({"text": DOC, "format": "atf"}))
    return e


def call(engine, method, **args):
    return json.loads(engine.call_json(method, json.dumps(args)))


def labels_by_id(engine):
    walk = call(engine, "traverse", start="parse_input", hops=100, limit=1000)
    return {n["id"]: n["label"] for n in walk["nodes"]}


def render(engine, q, k, max_chars):
    """The context text rebuilt from the query's own hits and blocks."""
    result = call(engine, "query", q=q, k=k)
    if result["handoff"]:
        return ""
    labels = labels_by_id(engine)
    text = ""
    for hit in result["hits"]:
        line = f"- {hit['label']}: {hit['text']}\n" if hit.get("text") else f"- {hit['label']}\n"
        if len((text + line).encode()) > max_chars:
            break
        text += line
    for block in result["blocks"]:
        names = [labels[m] for m in block["members"] if m in labels][:8]
        line = f"[{block['name']}] related: {', '.join(names)}\n"
        if len((text + line).encode()) > max_chars:
            break
        text += line
    return text


# ---- context ------------------------------------------------------------------------------------

def test_context_on_empty_memory():
    assert make_engine().call_json("context", '{"q": "parse"}') == (
        '{"context":"","matched":false,"handoff":true,"stage":"empty_memory","confidence":0.0}')


def test_context_reply_members(engine):
    reply = call(engine, "context", q="parse input")
    assert list(reply) == ["context", "matched", "handoff", "stage", "confidence"]
    result = call(engine, "query", q="parse input", k=5)
    assert (reply["matched"], reply["handoff"], reply["stage"], reply["confidence"]) == (
        result["matched"], result["handoff"], result["stage"], result["confidence"])
    assert reply["context"].startswith("- parse_input Parse input: ")
    assert reply["context"].endswith("\n")


@pytest.mark.parametrize("q", ["parse input", "settings", "raw file", "config", "load"])
@pytest.mark.parametrize("k, max_chars", [(5, 2000), (1, 2000), (2, 60), (5, 45), (5, 0), (0, 2000)])
def test_context_text_is_the_rendered_query(engine, q, k, max_chars):
    reply = call(engine, "context", q=q, k=k, max_chars=max_chars)
    assert reply["context"] == render(engine, q, k, max_chars)
    assert len(reply["context"].encode()) <= max_chars


def test_context_defaults(engine):
    assert engine.call_json("context", '{"q": "parse"}') == engine.call_json(
        "context", '{"q": "parse", "k": 5, "max_chars": 2000}')


@pytest.mark.parametrize("logic, hit_bytes", [
    # one hit line of exactly 2000 bytes: a budget of 1999 leaves it out
    (["x"], 2000),
    # two hit lines of 2001 bytes together: a budget of 2001 takes both
    (["x", ""], 2001),
])
def test_context_default_budget_is_2000_bytes(logic, hit_bytes):
    def memory(pad):
        doc = "".join(f"# Zeta {i} [ID: zeta_{i}]\n**Action:** Zeta {i}\n**Logic:** {x * pad}\n\n"
                      for i, x in enumerate(logic))
        e = make_engine()
        e.call_json("ingest", json.dumps({"text": doc, "format": "atf"}))
        return e

    def hit_lines(e):
        text = call(e, "context", q="zeta", max_chars=10**6)["context"]
        return sum(len(line.encode()) for line in text.splitlines(keepends=True) if line.startswith("- "))

    e = memory(100 + hit_bytes - hit_lines(memory(100)))
    assert hit_lines(e) == hit_bytes
    budget = {n: call(e, "context", q="zeta", max_chars=n)["context"] for n in (1999, 2000, 2001)}
    assert call(e, "context", q="zeta")["context"] == budget[2000]
    assert budget[2000] != budget[1999 if hit_bytes == 2000 else 2001]


def test_context_budget_zero_and_handoff(engine):
    zero = call(engine, "context", q="parse input", max_chars=0)
    assert zero["context"] == "" and zero["matched"] is True
    hub = call(engine, "context", q="xyzzy")
    assert hub == {"context": "", "matched": False, "handoff": True, "stage": "hub",
                   "confidence": hub["confidence"]}


# ---- traverse -----------------------------------------------------------------------------------

def test_traverse_on_empty_memory():
    assert make_engine().call_json("traverse", '{"start": "parse"}') == (
        '{"start":null,"resolved_by":"empty_memory","nodes":[],"edges":[]}')


def test_traverse_walk(engine):
    reply = engine.call_json("traverse", '{"start": "parse_input", "hops": 1}')
    assert reply == (
        '{"start":"F_parse_input","resolved_by":"id","nodes":['
        '{"id":"F_parse_input","label":"parse_input Parse input","level":"function","depth":0},'
        '{"id":"F_load_config","label":"load_config Load config","level":"function","depth":1},'
        '{"id":"D_raw_file","label":"raw_file","level":"data","depth":1}],'
        '"edges":[["F_parse_input","F_load_config"],["F_parse_input","D_raw_file"]]}')
    two = call(engine, "traverse", start="F_parse_input")
    assert [(n["id"], n["depth"]) for n in two["nodes"]] == [
        ("F_parse_input", 0), ("F_load_config", 1), ("D_raw_file", 1), ("D_settings", 2)]
    assert two["edges"][-1] == ["F_load_config", "D_settings"]


def test_traverse_defaults_and_limits(engine):
    assert engine.call_json("traverse", '{"start": "raw_file"}') == engine.call_json(
        "traverse", '{"start": "raw_file", "hops": 2, "limit": 50}')
    for args in ({"hops": 0}, {"limit": 0}, {"limit": 1}):
        reply = call(engine, "traverse", start="raw_file", **args)
        assert reply["start"] == "D_raw_file"
        assert [n["id"] for n in reply["nodes"]] == ["D_raw_file"] and reply["edges"] == []


def test_traverse_start_by_query(engine):
    reply = call(engine, "traverse", start="Load", hops=0)
    assert (reply["start"], reply["resolved_by"]) == ("F_load_config", "exact")
    assert call(engine, "traverse", start="xyzzy", hops=0)["resolved_by"] == "hub"


# ---- fastmemory_search --------------------------------------------------------------------------

def test_fastmemory_search_on_empty_memory():
    assert make_engine().call_json("fastmemory_search", '{"q": ""}') == "[]"


@pytest.mark.parametrize("q, blocks", [
    ("", [PARSE_BLOCK, LOAD_BLOCK]),
    ("c", [PARSE_BLOCK, LOAD_BLOCK]),
    ("RAW", [PARSE_BLOCK]),
    ("Load Config", [LOAD_BLOCK]),
    ("f_", [PARSE_BLOCK, LOAD_BLOCK]),
    ("topology_memory", []),
    ("function", []),
])
def test_fastmemory_search(engine, q, blocks):
    assert engine.call_json("fastmemory_search", json.dumps({"q": q})) == "[" + ",".join(blocks) + "]"


def test_fast_memory_engine_takes_blocks_from_the_topology():
    e = make_engine("fast_memory")
    reply = call(e, "ingest", text=DOC, format="atf")
    assert reply["ingest"]["blocks"] == 2
    hits = {h["id"]: h["block"] for h in call(e, "query", q="config settings raw input", k=10)["hits"]}
    assert hits["F_load_config"] == "C - load_config"
    assert hits["F_parse_input"] == "C - parse_input"


def test_readers_alongside_a_writer():
    e = make_engine("fast_memory")
    errors = []

    def read():
        try:
            for _ in range(30):
                json.loads(e.call_json("context", '{"q": "parse input"}'))
                json.loads(e.call_json("traverse", '{"start": "parse_input"}'))
                json.loads(e.call_json("fastmemory_search", '{"q": "config"}'))
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    def write():
        for i in range(10):
            e.call_json("ingest", json.dumps({"text": DOC.replace("parse_input", f"parse_{i}"), "format": "atf"}))

    threads = [threading.Thread(target=read) for _ in range(4)] + [threading.Thread(target=write)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
