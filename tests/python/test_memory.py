"""The memory methods through call_json: ingestion, queries by stage, density, snapshot/restore,
and concurrent readers with a writer."""
import json
import threading

import pytest

import _selvarin


def call(engine, method, **args):
    return json.loads(engine.call_json(method, json.dumps(args)))


def atf(rid, action, inputs="", data="", links="", logic=""):
    lines = [f"# {action} [ID: {rid}]", f"**Action:** {action}"]
    if inputs:
        lines.append(f"**Input:** {inputs}")
    if logic:
        lines.append(f"**Logic:** {logic}")
    if data:
        lines.append(f"**Data:** {data}")
    if links:
        lines.append(f"**Links:** {links}")
    return "\n".join(lines) + "\n"


PAYMENTS = "".join([
    atf("charge_card", "Charge card", "order id, amount", "payments", "send_receipt",
        "retries the gateway call on timeouts"),
    atf("send_receipt", "Send receipt", "order id, email", "orders", "", "renders the receipt template"),
    atf("refund_order", "Refund order", "order id", "payments, ledger", "charge_card", "reverses a capture"),
    atf("archive_ledger", "Archive ledger", "year", "ledger", "", "moves old entries to cold storage"),
])


@pytest.fixture
def engine():
    return _selvarin.Engine('{"auto_density": false}')


@pytest.fixture
def payments(engine):
    call(engine, "ingest", text=PAYMENTS, format="atf", source="payments")
    return engine


def test_empty_memory_replies():
    engine = _selvarin.Engine()
    assert engine.call_json("query", '{"q": "parse"}') == (
        '{"query":"parse","matched":false,"handoff":true,"stage":"empty_memory","confidence":0.0,'
        '"term_coverage":0.0,"hits":[],"blocks":[]}')
    assert engine.call_json("traverse", '{"start": "x"}') == (
        '{"start":null,"resolved_by":"empty_memory","nodes":[],"edges":[]}')
    assert engine.call_json("snapshot", "") == '{"version":1,"atfs":[],"links":[],"texts":{},"concepts":[]}'


def test_ingest_reply_and_stats(payments):
    stats = call(payments, "stats")
    assert stats["atfs"] == 4 and stats["keth_loaded"] is False
    assert list(stats) == ["atfs", "nodes", "edges", "blocks", "vocabulary", "keth_loaded"]
    reply = call(payments, "ingest", text=atf("charge_card", "Charge card v2"), format="atf")
    assert reply == {"ingest": {"atfs_added": 1, "atfs_total": 4, "nodes": reply["ingest"]["nodes"],
                                "edges": reply["ingest"]["edges"], "blocks": reply["ingest"]["blocks"]},
                     "density": None}


def test_auto_density_reply_has_summary():
    engine = _selvarin.Engine()
    reply = call(engine, "ingest", text=PAYMENTS, format="atf")
    assert list(reply["density"]) == ["passes", "rounds", "concepts_added", "violations"]


def test_last_definition_wins_across_documents_and_batches(engine):
    docs = [{"text": atf("a", "First a") + atf("b", "First b"), "format": "atf"},
            {"text": atf("a", "Second a"), "format": "atf"}]
    reply = call(engine, "ingest_batch", docs=docs)
    assert reply["ingest"]["atfs_added"] == 3 and reply["ingest"]["atfs_total"] == 2
    call(engine, "ingest", text=atf("b", "Third b"), format="atf")
    snapshot = call(engine, "snapshot")
    assert [(a["id"], a["action"]) for a in snapshot["atfs"]] == [("a", "Second a"), ("b", "Third b")]


@pytest.mark.parametrize("q, stage, confidence, handoff", [
    ("charge", "exact", 1.0, False),
    ("zzzz qqqq", "hub", 0.025, True),
    ("", "hub", 0.025, True),
])
def test_stages(payments, q, stage, confidence, handoff):
    r = call(payments, "query", q=q)
    assert (r["stage"], r["confidence"], r["handoff"]) == (stage, confidence, handoff)
    assert r["matched"] == (stage not in ("hub", "empty_memory"))
    if stage == "hub":
        assert r["term_coverage"] == 0.0 and all(h["score"] == 0.0 for h in r["hits"])
    assert "corrections" not in r and "dense_similarity" not in r


def test_stem_stage_confidence(payments):
    # One of four terms reaches the index only through its stem: coverage 0.25, no dense support.
    r = call(payments, "query", q="charging wxyq vbnm plkj")
    assert r["stage"] == "stem"
    assert r["term_coverage"] == 0.25 and r["confidence"] == 0.46875 and r["handoff"] is True


def test_fuzzy_stage_reports_corrections(payments):
    r = call(payments, "query", q="templte")
    assert r["stage"] == "fuzzy"
    assert r["corrections"] and all(len(c) == 3 for c in r["corrections"])
    assert r["confidence"] == pytest.approx(0.5 * (0.5 + 0.5 * r["term_coverage"]))
    assert list(r)[-1] == "corrections"


def test_k_zero_returns_one_hit(payments):
    assert len(call(payments, "query", q="order", k=0)["hits"]) == 1


def test_snapshot_round_trip_and_restore_rules(payments):
    snap = payments.call_json("snapshot", "")
    other = _selvarin.Engine('{"auto_density": false}')
    reply = call(other, "restore", snapshot=json.loads(snap))
    assert reply == {"atfs": 4, "nodes": call(payments, "stats")["nodes"]}
    assert other.call_json("snapshot", "") == snap
    assert call(other, "query", q="receipt") == call(payments, "query", q="receipt")
    for empty in [{}, None, 5, []]:
        assert call(_selvarin.Engine(), "restore", snapshot=empty) == {"atfs": 0, "nodes": 0}


def test_restore_reads_a_snapshot_given_as_its_text(payments):
    snap = payments.call_json("snapshot", "")
    other = _selvarin.Engine('{"auto_density": false}')
    assert call(other, "restore", snapshot=snap) == {"atfs": 4, "nodes": call(payments, "stats")["nodes"]}
    assert other.call_json("snapshot", "") == snap
    # An object without members restores an empty memory, as that object itself does.
    assert call(_selvarin.Engine(), "restore", snapshot="{}") == {"atfs": 0, "nodes": 0}


@pytest.mark.parametrize("text, holds", [
    (json.dumps, "a string"),  # the snapshot's text encoded twice
    (lambda snap: '"text"', "a string"),
    (lambda snap: "[1,2]", "an array"),
    (lambda snap: "[]", "an array"),
    (lambda snap: "null", "null"),
    (lambda snap: "5", "a number"),
    (lambda snap: "-3", "a number"),
    (lambda snap: " -2.5e3 ", "a number"),
    (lambda snap: "true", "a boolean"),
], ids=["encoded_twice", "string", "array", "empty_array", "null", "integer", "negative_integer", "float", "boolean"])
def test_restore_of_a_text_holding_no_object_fails_and_changes_nothing(payments, text, holds):
    before = payments.call_json("snapshot", "")
    stats = payments.call_json("stats", "")
    with pytest.raises(ValueError) as info:
        call(payments, "restore", snapshot=text(before))
    assert str(info.value) == f"invalid input: the snapshot text holds no object, but {holds}"
    assert payments.call_json("snapshot", "") == before
    assert payments.call_json("stats", "") == stats


@pytest.mark.parametrize("cut", [0, 1, 100, -1])
def test_restore_of_a_text_that_does_not_read_changes_nothing(payments, cut):
    snap = payments.call_json("snapshot", "")
    with pytest.raises(ValueError) as info:
        call(payments, "restore", snapshot=snap[:cut])
    # The reader's own message, as for any JSON text read inside the arguments.
    assert str(info.value).startswith("json error: ") and " at line 1 column " in str(info.value)
    assert payments.call_json("snapshot", "") == snap


@pytest.mark.parametrize("snapshot, expected", [
    ({"texts": []}, "expected a map"),
    ({"atfs": None}, "expected a sequence"),
    ({"links": [["a"]]}, "json error: "),
    ({"concepts": [["a", 1]]}, "expected a string"),
    ({"atfs": [{"id": "x"}]}, "missing field"),
])
def test_failed_restore_changes_nothing(payments, snapshot, expected):
    before = payments.call_json("snapshot", "")
    with pytest.raises(ValueError) as info:
        call(payments, "restore", snapshot=snapshot)
    assert str(info.value).startswith("json error: ") and expected in str(info.value)
    assert payments.call_json("snapshot", "") == before


def test_clear_keeps_configuration(payments):
    assert payments.call_json("clear", "") == '{"ok":true}'
    assert call(payments, "stats")["atfs"] == 0
    assert call(payments, "query", q="charge")["stage"] == "empty_memory"


def test_density_measures_without_changing(payments):
    before = payments.call_json("snapshot", "")
    report = call(payments, "density")
    assert payments.call_json("snapshot", "") == before
    assert set(["passes", "violations", "probe_recall"]) <= set(report)
    outcome = call(payments, "ensure_density")
    assert list(outcome) == ["before", "after", "rounds", "concepts_added"]


def test_concurrent_readers_with_a_writer(engine):
    call(engine, "ingest", text=PAYMENTS, format="atf")
    errors = []
    stop = threading.Event()

    def reader():
        try:
            while not stop.is_set():
                r = call(engine, "query", q="order receipt")
                assert r["stage"] in ("exact", "hub", "empty_memory")
                s = call(engine, "stats")
                assert s["atfs"] in (0, 4, 5)
                json.loads(engine.call_json("snapshot", ""))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(6)]
    for t in threads:
        t.start()
    for i in range(30):
        call(engine, "ingest", text=atf("extra", f"Extra step {i}"), format="atf")
        if i % 10 == 9:
            engine.call_json("clear", "")
            call(engine, "ingest", text=PAYMENTS, format="atf")
    stop.set()
    for t in threads:
        t.join()
    assert errors == []
