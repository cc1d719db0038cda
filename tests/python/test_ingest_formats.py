"""Document formats through call_json: what `ingest` and `ingest_batch` leave in the memory, as the
snapshot shows it (records in order, links, texts)."""
import json

import pytest

import _selvarin


def call(engine, method, **args):
    return json.loads(engine.call_json(method, json.dumps(args)))


def atf(rid, action="", input="", logic="", data=(), access="", events=""):
    return {"id": rid, "action": action, "input": input, "logic": logic,
            "data_connections": list(data), "access": access, "events": events}


def passage(rid, keywords):
    return atf(rid, "Passage", data=keywords)


@pytest.fixture
def engine():
    return _selvarin.Engine('{"auto_density": false}')


FORMAT_CASES = [
    pytest.param(
        {"text": "abc"},
        [passage("doc_0541574b", ["Abc"])], [], {"doc_0541574b": "abc"},
        id="no format and no source: auto, passage named after 'doc'"),
    pytest.param(
        {"text": "Alpha beta gamma. Delta epsilon. Zeta eta. Theta iota.\n\nKappa.",
         "format": {"text": None}, "source": "My Notes.txt"},
        [passage("my_notes_txt_9a982c82", ["Alpha", "Beta", "Delta", "Epsilon", "Eta", "Gamma", "Zeta"]),
         passage("my_notes_txt_cc1bdce8", ["Iota", "Theta"]),
         passage("my_notes_txt_c204ed72", ["Kappa"])],
        [],
        {"my_notes_txt_9a982c82": "Alpha beta gamma. Delta epsilon. Zeta eta.",
         "my_notes_txt_cc1bdce8": "Theta iota.", "my_notes_txt_c204ed72": "Kappa."},
        id="text format as a one-member object, three sentences per passage"),
    pytest.param(
        {"text": "stray line\n## Charge [ID: `F1`]\r\n- **Action:** Charge card\n**Input:** order id, amount\n"
                 "**Links:** F2; (F3)\n**Events:** created | paid\n- retries 3 times\n",
         "format": "atf"},
        [atf("F1", "Charge card", "order id, amount", data=["amount", "order_id"], events="created,paid")],
        [["F1", "F2"], ["F1", "F3"]],
        {"F1": "Charge card order id, amount F2; (F3) created | paid - retries 3 times"},
        id="atf: fields, list items, links, free lines"),
    pytest.param(
        {"text": "(Block Payments) The payment block.\n\n(Function charge_card) uses (Data card_ref) to charge."
                 "\n\nRetries are capped.",
         "format": "entity_tags"},
        [atf("Payments", "Dynamic Parse"), atf("charge_card", "Dynamic Parse", data=["card_ref", "Payments"])],
        [],
        {"Payments": "Payments The payment block. Retries are capped.",
         "charge_card": "charge card uses card ref to charge."},
        id="entity_tags: the carried block collects untagged paragraphs"),
    pytest.param(
        {"text": "Intro prose.\n\n# Billing [ID: pay]\n**Action:** Pay\n**Data:** ledger\n\n# Notes\n## Retries\n\n"
                 "Retries are capped.\n\n(Function refund) uses (Data ledger).",
         "format": "auto"},
        [atf("pay", "Pay", data=["ledger"]), atf("refund", "Dynamic Parse", data=["ledger"]),
         passage("doc_0b47771c", ["Intro", "Prose"]), passage("doc_7de94efc", ["Capped", "Notes", "Retries"])],
        [],
        {"pay": "Pay ledger", "refund": "refund uses ledger.", "doc_0b47771c": "Intro prose.",
         "doc_7de94efc": "Notes / Retries: Retries are capped."},
        id="auto: ATF records, then entity records, then passages with heading paths"),
    pytest.param(
        {"text": "Hello world.", "format": "atf", "source": "notes"},
        [passage("notes_572077eb", ["Hello", "World"])], [], {"notes_572077eb": "Hello world."},
        id="atf without a record falls back to passages"),
    pytest.param(
        {"text": "-- !! **", "format": "entity_tags"}, [], [], {},
        id="nothing alphanumeric: no fallback, nothing stored"),
]


@pytest.mark.parametrize("args, atfs, links, texts", FORMAT_CASES)
def test_ingest_formats(engine, args, atfs, links, texts):
    reply = call(engine, "ingest", **args)
    assert reply["ingest"]["atfs_added"] == len(atfs)
    snap = call(engine, "snapshot")
    assert snap["atfs"] == atfs
    assert snap["links"] == links
    assert snap["texts"] == texts


def test_equal_ids_in_one_document_are_merged_before_counting(engine):
    text = ("# [ID: F]\n**Data:** x, z\n**Access:** r2,r1\n"
            "# [ID: F]\n**Data:** y, x\n**Access:** r1, r3\n**Events:** e1\n**Logic:** l2\n")
    reply = call(engine, "ingest", text=text, format="atf")
    assert reply["ingest"]["atfs_added"] == 1
    snap = call(engine, "snapshot")
    assert snap["atfs"] == [atf("F", "F", logic="l2", data=["x", "y", "z"], access="r1,r2,r3", events="e1")]
    assert snap["texts"] == {"F": "y, x r1, r3 e1 l2"}  # the second record's text replaces the first


def test_ingest_batch_reads_format_and_source_per_document(engine):
    docs = [
        {"text": "abc", "source": "First Doc"},
        {"text": "# X [ID: x]\n**Data:** d", "format": "atf", "source": "ignored"},
        {"text": "(Component Core) about the core", "format": {"entity_tags": None}},
        {"text": "abc", "format": "text"},
    ]
    reply = call(engine, "ingest_batch", docs=docs)
    assert reply["ingest"]["atfs_added"] == 4
    snap = call(engine, "snapshot")
    assert [a["id"] for a in snap["atfs"]] == ["first_doc_0541574b", "x", "Core", "doc_0541574b"]
    assert snap["texts"] == {"first_doc_0541574b": "abc", "x": "d", "Core": "Core about the core",
                             "doc_0541574b": "abc"}


BOMB = "(Function f) " * 8000  # 104 kB asking for 128 MB of text: the paragraph served once per tag
BOMB_ERROR = ("invalid input: entity tags would expand the document's texts past 2712576 bytes "
              "(16 times the document's size plus 1048576 bytes)")


@pytest.mark.parametrize("method,args", [
    ("ingest", {"text": BOMB, "format": "entity_tags"}),
    ("ingest", {"text": BOMB}),
    ("ingest_batch", {"docs": [{"text": "# X [ID: x]\n**Data:** d", "format": "atf"}, {"text": BOMB}]}),
], ids=["entity_tags", "auto", "batch"])
def test_entity_tag_expansion_past_the_bound_is_refused(engine, method, args):
    call(engine, "ingest", text="# Held [ID: held]\n**Action:** stays", format="atf")
    before = engine.call_json("snapshot", "")
    with pytest.raises(ValueError) as info:
        engine.call_json(method, json.dumps(args))
    assert str(info.value) == BOMB_ERROR
    assert engine.call_json("snapshot", "") == before
