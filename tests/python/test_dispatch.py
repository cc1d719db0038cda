"""Argument reading of the dispatcher: order of checks, messages, defaults, replies it builds."""
import json

import pytest

import _selvarin

DEFAULTS = (
    '{"permute":false,"permute_below_confidence":0.0,"permute_groups":false,'
    '"permute_shortlisted_final":true,"experience_k":8,"experience_weight":2.0,'
    '"experience_temperature":0.2,"experience_candidates":3,"experience_auto_trust":false,'
    '"experience_below_margin":0.5,"experience_override_agree":6,"experience_override_min_trust":0.6,'
    '"experience_memory_first_margin":0.2,"embed_shortlist":0,"embed_shortlist_union":false,'
    '"max_options_per_pass":16,"finalists_per_group":3,"min_confidence":0.0,'
    '"oos_min_similarity":null,"oos_below_probability":null,"script_gate":true,"cache":true,'
    '"round_probabilities":true}'
)


@pytest.fixture
def engine():
    return _selvarin.Engine()


def error_of(engine, method, args):
    with pytest.raises(ValueError) as info:
        engine.call_json(method, args if isinstance(args, str) else json.dumps(args))
    return str(info.value)


@pytest.mark.parametrize("args", ["", "{}", "[]", "5", '{"options": {"permute": 7}}'])
def test_decide_defaults_ignores_its_arguments(engine, args):
    assert engine.call_json("decide_defaults", args) == DEFAULTS


@pytest.mark.parametrize("method", ["decide_defaults", "stats", "clear", "density", "ensure_density", "snapshot"])
@pytest.mark.parametrize("args", ["5", "null", '"x"', "[{}]", '{"q": 1}'])
def test_methods_without_arguments_accept_any_argument_value(engine, method, args):
    assert engine.call_json(method, args) == engine.call_json(method, "")


def test_clear_replies_ok(engine):
    assert engine.call_json("clear", "[1]") == '{"ok":true}'


@pytest.mark.parametrize("method, args, message", [
    # required strings
    ("query", {}, "invalid input: missing argument 'q'"),
    ("query", {"q": 5}, "invalid input: argument 'q' must be a string"),
    ("query", {"q": None}, "invalid input: argument 'q' must be a string"),
    ("context", {"k": 2}, "invalid input: missing argument 'q'"),
    ("traverse", {"start": []}, "invalid input: argument 'start' must be a string"),
    ("fastmemory_search", {}, "invalid input: missing argument 'q'"),
    ("restore", {}, "invalid input: missing argument 'snapshot'"),
    # ingest reads format before text, and ignores a non-string source
    ("ingest", {}, "invalid input: missing argument 'text'"),
    ("ingest", {"text": 1}, "invalid input: argument 'text' must be a string"),
    # ingest_batch converts every document before anything is ingested
    ("ingest_batch", {}, "invalid input: missing argument 'docs'"),
    ("ingest_batch", {"docs": {}}, "invalid input: 'docs' must be an array"),
    ("ingest_batch", {"docs": [{"text": "a"}, {"format": "atf"}]}, "invalid input: missing argument 'text'"),
    ("ingest_batch", {"docs": ["a"]}, "invalid input: missing argument 'text'"),
    ("ingest_batch", {"docs": [{"text": 5}]}, "invalid input: argument 'text' must be a string"),
    # arrays of the decision methods
    ("learn", {}, "invalid input: missing argument 'states'"),
    ("learn", {"states": 1}, "invalid input: 'states' must be an array"),
    ("learn", {"states": []}, "invalid input: missing argument 'labels'"),
    ("learn", {"states": [], "labels": {}}, "invalid input: 'labels' must be an array"),
    ("embed", {"states": "x"}, "invalid input: 'states' must be an array"),
    ("decide_batch", {}, "invalid input: missing argument 'states'"),
    # the decider is looked up exactly where each method places it
    ("predict", {}, "model not loaded: call load_keth first"),
    ("forget", {}, "model not loaded: call load_keth first"),
    ("learn", {"states": [], "labels": []}, "model not loaded: call load_keth first"),
    ("embed", {"states": []}, "model not loaded: call load_keth first"),
    ("decide_batch", {"states": []}, "model not loaded: call load_keth first"),
    ("decide", {}, "invalid input: missing argument 'state'"),
    ("decide", {"state": 1}, "invalid input: missing argument 'questions'"),
    ("decide", {"state": 1, "questions": {}}, "model not loaded: call load_keth first"),
    ("decide", {"state": 1, "questions": {}, "options": 5},
     "json error: invalid type: integer `5`, expected struct DecideOptions"),
    ("decide", {"state": 1, "questions": {}, "options": {"experience_k": 3.0}},
     "json error: invalid type: floating point `3.0`, expected usize"),
    ("decide", {"state": 1, "questions": {}, "options": {"experience_k": -1}},
     "json error: invalid value: integer `-1`, expected usize"),
    ("decide", {"state": 1, "questions": {}, "options": {"min_confidence": None}},
     "json error: invalid type: unit value, expected f64"),
    ("decide", {"state": 1, "questions": {}, "options": list(json.loads(DEFAULTS).values()) + [1]},
     "json error: invalid length 24, expected fewer elements in array"),
    ("decide_with_memory", {"state": 1}, "invalid input: missing argument 'questions'"),
    ("decide_with_memory", {"state": 1, "questions": {}, "style": "object"},
     'invalid input: unknown grounding style "object" (passages | labelled | object)'),
    ("decide_with_memory", {"state": 1, "questions": {}, "style": 'a"b\\c\n'},
     'invalid input: unknown grounding style "a\\"b\\\\c\\n" (passages | labelled | object)'),
    ("decide_with_memory", {"state": 1, "questions": {}, "style": True},
     "json error: invalid type: boolean `true`, expected struct GroundStyle"),
    ("decide_with_memory", {"state": 1, "questions": {}, "style": [False, 1, "k", True, 5]},
     "json error: invalid length 5, expected fewer elements in array"),
    ("decide_with_memory", {"state": 1, "questions": {}, "style": {"top": None}},
     "json error: invalid type: null, expected usize"),
    ("decide_with_memory", {"state": 1, "questions": {}, "style": "passages"},
     "model not loaded: call load_keth first"),
    ("decide_with_memory", {"state": 1, "questions": {}, "style": {"top": 2}, "query": 5},
     "model not loaded: call load_keth first"),
    # load options: present null is read (and refused), absent gives the defaults
    ("load_keth", {"options": None, "dir": "m"},
     "json error: invalid type: null, expected struct LoadOptions"),
    ("load_keth", {"options": {}}, "invalid input: missing argument 'dir'"),
    ("load_embedder", {"options": ["a", 1, None, 2, 3]},
     "json error: invalid length 5, expected fewer elements in array"),
    ("load_embedder", {"options": {"intra_threads": -1}, "dir": "x"},
     "json error: invalid value: integer `-1`, expected usize"),
    ("load_embedder", {"dir": 3}, "invalid input: argument 'dir' must be a string"),
    # embed_text reads its texts before looking at the embedder slot
    ("embed_text", {}, "invalid input: missing argument 'texts'"),
    ("embed_text", {"texts": "a"}, 'json error: invalid type: string "a", expected a sequence'),
    ("embed_text", {"texts": "\"\\\n\u0001\u0085é"},
     'json error: invalid type: string "\\"\\\\\\n\\u{1}\\u{85}é", expected a sequence'),
    ("embed_text", {"texts": ["a", 1]}, "json error: invalid type: integer `1`, expected a string"),
    ("embed_text", {"texts": None}, "json error: invalid type: null, expected a sequence"),
    ("embed_text", {"texts": ["a"]}, "model error: no embedder loaded: call load_embedder"),
])
def test_argument_errors(engine, method, args, message):
    assert error_of(engine, method, args) == message


def test_format_is_read_before_text(engine):
    message = error_of(engine, "ingest", {"format": "bogus"})
    assert message.startswith("json error: unknown variant `bogus`"), message
    assert error_of(engine, "ingest", {"format": None}).startswith("json error: ")


def test_repeated_key_keeps_last_value(engine):
    assert error_of(engine, "query", '{"q": "a", "q": 5}') == "invalid input: argument 'q' must be a string"


def test_integer_arguments_take_only_plain_non_negative_integers(engine):
    docs = [{"text": f"# Step {i} [ID: step_{i}]\n**Action:** shared step\n**Input:** x{i}\n", "format": "atf"}
            for i in range(7)]
    engine.call_json("ingest_batch", json.dumps({"docs": docs}))

    def hits(k_json):
        reply = json.loads(engine.call_json("query", '{"q": "shared", "k": ' + k_json + '}'))
        return len(reply["hits"])

    assert hits("18446744073709551615") == 7
    assert hits("3") == 3
    assert hits("0") == 1  # 0 reaches the query, which answers k 0 with one hit
    for fallback in ["5.0", '"5"', "-1", "-0", "true", "null", "18446744073709551616", "5e0", "[]"]:
        assert hits(fallback) == 5, fallback


def test_ingest_source_that_is_not_a_string_is_doc(engine):
    reply = json.loads(engine.call_json("ingest", '{"text": "Plain prose about graphs.", "source": 7}'))
    assert reply["ingest"]["atfs_added"] == 1
    snapshot = json.loads(engine.call_json("snapshot", ""))
    assert snapshot["atfs"][0]["id"].startswith("doc_")
