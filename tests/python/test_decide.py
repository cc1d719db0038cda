"""`decide`, `decide_batch` and `embed` through the engine on the tiny keth fixture: argument and error
order, failed calls that leave nothing behind, reply shapes and metadata, the decision cache, the
script gate, tournaments, the embedder side, counters, and calls from many threads at once."""
import json
import shutil
import threading

import pytest

import _selvarin

CHOICE = {"type": "choice", "instructions": "what is it", "criteria": ["red", "green", "blue"]}
NOUL = {"type": "noul", "instructions": "is it good"}
SCORE = {"type": "score", "instructions": "how good", "criteria": ["bad", "ok", "good"]}
QUESTIONS = {"c": CHOICE, "n": NOUL, "s": SCORE}
STATS_KEYS = ["decisions", "cache_hits", "rows_scored", "forward_rounds", "script_gated"]


def choice(n, instructions="pick one"):
    return {"type": "choice", "instructions": instructions, "criteria": [f"o{i}" for i in range(n)]}


def load(engine, directory, lib):
    assert engine.call_json("load_keth", json.dumps({"dir": str(directory), "options": {"ort_dylib": lib}})) \
        == '{"ok":true}'
    return engine


@pytest.fixture
def engine(fixtures):
    out, lib = fixtures
    return load(_selvarin.Engine(), out / "keth", lib)


@pytest.fixture
def english_only(fixtures, tmp_path):
    """The fixture model marked English-only (its encoder name says modernbert)."""
    out, lib = fixtures
    d = tmp_path / "keth_en"
    shutil.copytree(out / "keth", d)
    cfg = json.loads((d / "rl_agent_config.json").read_text())
    cfg["encoder"] = "tiny-modernbert"
    (d / "rl_agent_config.json").write_text(json.dumps(cfg))
    return load(_selvarin.Engine(), d, lib)


def with_embedder(engine, fixtures):
    out, lib = fixtures
    assert engine.call_json("load_embedder", json.dumps(
        {"dir": str(out / "embedder"), "options": {"ort_dylib": lib}})) == '{"ok":true}'
    return engine


def call(engine, method, args):
    return json.loads(engine.call_json(method, json.dumps(args)))


def stats(engine):
    return call(engine, "stats", {})["system1"]


# ---- errors, in the order the arguments are read ------------------------------------------------

NO_MODEL = [
    ("decide", {"questions": {}}, "invalid input: missing argument 'state'"),
    ("decide", {"state": "s"}, "invalid input: missing argument 'questions'"),
    ("decide", {"state": "s", "questions": {}, "options": 5},
     "json error: invalid type: integer `5`, expected struct DecideOptions"),
    ("decide", {"state": "s", "questions": {}}, "model not loaded: call load_keth first"),
    ("decide_batch", {}, "invalid input: missing argument 'states'"),
    ("decide_batch", {"states": "s"}, "invalid input: 'states' must be an array"),
    ("decide_batch", {"states": []}, "model not loaded: call load_keth first"),
    ("embed", {"states": {}}, "invalid input: 'states' must be an array"),
    ("embed", {"states": []}, "model not loaded: call load_keth first"),
]


@pytest.mark.parametrize("method,args,message", NO_MODEL)
def test_errors_without_a_model(method, args, message):
    with pytest.raises(ValueError) as info:
        _selvarin.Engine().call_json(method, json.dumps(args))
    assert str(info.value) == message


TOO_LONG = {"big": {"type": "choice", "instructions": "which one of these options is best",
                    "criteria": [f"red green blue {i}" for i in range(20)]}}

# Fifteen options, a short one first: the forward row carries every marker, the reversed row (the
# long options first) one fewer.
COLORS = "red green blue yellow black white grey brown pink orange purple gold silver violet cyan teal navy olive"
LOPSIDED = {"lop": {"type": "choice", "instructions": "pick",
                    "criteria": ["x"] + [f"{word} {COLORS}" for word in COLORS.split()[:14]]}}

FAILING = [
    ("decide_batch", {"states": ["s"]}, "invalid input: missing argument 'questions'"),
    ("decide_batch", {"states": ["s"], "questions": {}, "options": {"experience_k": 3.0}},
     "json error: invalid type: floating point `3.0`, expected usize"),
    ("decide", {"state": "s", "questions": ["a"]}, "invalid input: questions must be an object of id -> definition"),
    ("decide_batch", {"states": ["s"], "questions": None},
     "invalid input: questions must be an object of id -> definition"),
    ("decide", {"state": "s", "questions": {"c": CHOICE, "x": {"instructions": "x"}}},
     "invalid input: question x: unknown type None; use one of [choice, noul, score]"),
    ("decide", {"state": "s", "questions": QUESTIONS, "options": {"oos_min_similarity": 0.5}},
     "invalid input: oos_min_similarity requires load_embedder"),
    ("decide_batch", {"states": [], "questions": {}, "options": {"oos_min_similarity": 0.5}},
     "invalid input: oos_min_similarity requires load_embedder"),
    ("decide", {"state": "s", "questions": {"c": CHOICE, **TOO_LONG}, "options": {"max_options_per_pass": 0}},
     "invalid input: question big: only 14 of 20 option markers fit in max_len=64 "
     "(set max_options_per_pass to shortlist)"),
    ("decide", {"state": "s", "questions": {"c": CHOICE, **LOPSIDED}, "options": {"max_options_per_pass": 0,
                                                                                 "permute": True}},
     "invalid input: question lop: only 14 of 15 option markers fit in max_len=64 "
     "(set max_options_per_pass to shortlist)"),
    ("embed", {"states": ["s"]}, "invalid input: missing argument 'questions'"),
    ("embed", {"states": ["s"], "questions": "q"}, "invalid input: questions must be an object of id -> definition"),
]


@pytest.mark.parametrize("method,args,message", FAILING)
def test_a_failed_call_leaves_nothing_behind(engine, method, args, message):
    with pytest.raises(ValueError) as info:
        engine.call_json(method, json.dumps(args))
    assert str(info.value) == message
    assert stats(engine) == dict.fromkeys(STATS_KEYS, 0)
    # Nothing was stored: the pairs the failed call had answered are not cached.
    if "questions" in args and isinstance(args["questions"], dict):
        good = {k: v for k, v in args["questions"].items() if k == "c"}
        if good:
            reply = call(engine, "decide", {"state": "s", "questions": good})
            assert reply["answers"]["c"]["vond"]["cached"] is False


def test_marker_failure_in_a_later_round_stores_nothing(engine):
    # The first question is finished in round 1; the tournament fails when its final group is built.
    qs = {"c": CHOICE, "t": choice(20)}
    with pytest.raises(ValueError) as info:
        engine.call_json("decide", json.dumps({"state": "s", "questions": qs,
                                               "options": {"max_options_per_pass": 4, "finalists_per_group": 4}}))
    assert "option markers fit" in str(info.value)
    assert stats(engine) == dict.fromkeys(STATS_KEYS, 0)
    assert call(engine, "decide", {"state": "s", "questions": {"c": CHOICE}})["answers"]["c"]["vond"]["cached"] is False


def test_embed_without_pooled_output(fixtures):
    out, lib = fixtures
    e = load(_selvarin.Engine(), out / "keth_nopool", lib)
    with pytest.raises(ValueError) as info:
        e.call_json("embed", json.dumps({"states": ["s"], "questions": {"n": NOUL}}))
    assert str(info.value) == "model error: this model export has no `pooled` output; re-run research/export_onnx.py"
    # Without rows there is nothing to miss.
    assert call(e, "embed", {"states": [], "questions": {"n": NOUL}}) == []
    assert call(e, "embed", {"states": ["s"], "questions": {}}) == [[]]


# ---- replies ------------------------------------------------------------------------------------

def test_reply_shape_and_metadata(engine):
    reply = call(engine, "decide", {"state": {"user": "hello world"}, "questions": QUESTIONS})
    assert list(reply) == ["model", "answers", "usage"]
    assert reply["model"] == "vond"
    assert list(reply["answers"]) == ["c", "n", "s"]
    assert reply["usage"]["output_tokens"] == 0 and reply["usage"]["input_tokens"] > 0
    for answer in reply["answers"].values():
        assert list(answer)[-1] == "vond"
        assert answer["vond"] == {"strategy": "direct", "permuted": False, "rounds": 1, "handoff": False,
                                  "out_of_distribution": False, "cached": False}
    assert list(reply["answers"]["c"]) == ["type", "choice", "probabilities", "confidence", "action", "vond"]
    # The same answers as predict, which runs the same rows.
    predicted = call(engine, "predict", {"state": {"user": "hello world"}, "questions": QUESTIONS})
    for qid, answer in predicted["answers"].items():
        assert {k: v for k, v in reply["answers"][qid].items() if k != "vond"} == answer
    assert reply["usage"] == predicted["usage"]
    assert stats(engine) == {"decisions": 3, "cache_hits": 0, "rows_scored": 3, "forward_rounds": 1,
                             "script_gated": 0}


def test_empty_states_and_questions(engine):
    assert call(engine, "decide_batch", {"states": [], "questions": QUESTIONS}) == []
    assert call(engine, "decide_batch", {"states": ["a", 1], "questions": {}}) == [
        {"model": "vond", "answers": {}, "usage": {"input_tokens": 0, "output_tokens": 0}}] * 2
    assert stats(engine) == dict.fromkeys(STATS_KEYS, 0)


def test_batch_equals_single_calls(engine, fixtures):
    states = ["a red one", {"user": "green"}, [{"role": "user", "content": "blue please"}], 7]
    batch = call(engine, "decide_batch", {"states": states, "questions": QUESTIONS, "options": {"cache": False}})
    single = load(_selvarin.Engine(), fixtures[0] / "keth", fixtures[1])
    for state, reply in zip(states, batch):
        assert call(single, "decide", {"state": state, "questions": QUESTIONS, "options": {"cache": False}}) == reply
    assert stats(engine)["forward_rounds"] == 1  # every row of the round in one forward call
    assert stats(engine)["rows_scored"] == 12


def test_cache_replay(engine):
    args = {"states": ["s1", "s2"], "questions": QUESTIONS}
    first = call(engine, "decide_batch", args)
    before = stats(engine)
    second = call(engine, "decide_batch", args)
    after = stats(engine)
    for a, b in zip(first, second):
        assert b["usage"]["input_tokens"] == 0
        for qid in QUESTIONS:
            expected = json.loads(json.dumps(a["answers"][qid]))
            expected["vond"]["cached"] = True
            assert b["answers"][qid] == expected
            assert list(b["answers"][qid]["vond"]) == list(expected["vond"])
    assert after["decisions"] - before["decisions"] == 6
    assert after["cache_hits"] - before["cache_hits"] == 6
    assert after["rows_scored"] == before["rows_scored"]
    assert after["forward_rounds"] == before["forward_rounds"]


def test_cache_key_follows_options_and_definition_not_id(engine):
    call(engine, "decide", {"state": "s", "questions": {"c": CHOICE}})
    # `cache` false neither looks up nor stores, but writes the same key as true.
    off = call(engine, "decide", {"state": "s", "questions": {"c": CHOICE}, "options": {"cache": False}})
    assert off["answers"]["c"]["vond"]["cached"] is False
    # Another id with the same definition finds the entry; another option does not.
    assert call(engine, "decide", {"state": "s", "questions": {"other": CHOICE}})["answers"]["other"]["vond"]["cached"]
    changed = call(engine, "decide", {"state": "s", "questions": {"c": CHOICE}, "options": {"min_confidence": 0.1}})
    assert changed["answers"]["c"]["vond"]["cached"] is False
    # Within one call every lookup comes before any store.
    both = call(engine, "decide", {"state": "new", "questions": {"a": NOUL, "b": NOUL}})
    assert [a["vond"]["cached"] for a in both["answers"].values()] == [False, False]


def test_answers_follow_definition_order_with_mixed_sources(engine):
    call(engine, "decide", {"state": "s", "questions": {"n": NOUL}})
    reply = call(engine, "decide", {"state": "s", "questions": {"c": CHOICE, "n": NOUL}})
    assert list(reply["answers"]) == ["c", "n"]
    assert [a["vond"]["cached"] for a in reply["answers"].values()] == [False, True]


def test_min_confidence_and_probability_out_of_scope(engine):
    reply = call(engine, "decide", {"state": "s", "questions": QUESTIONS,
                                    "options": {"min_confidence": 0.99, "oos_below_probability": 0.9}})
    for qid, answer in reply["answers"].items():
        assert answer["vond"]["handoff"] is True
    meta = reply["answers"]["c"]["vond"]
    assert list(meta) == ["strategy", "permuted", "rounds", "handoff", "out_of_distribution", "cached",
                          "out_of_scope", "max_similarity"]
    assert meta["out_of_scope"] is True and meta["max_similarity"] is None
    assert "out_of_scope" not in reply["answers"]["n"]["vond"]
    assert "out_of_scope" not in reply["answers"]["s"]["vond"]


def test_unrounded_answers(engine):
    reply = call(engine, "decide", {"state": "s", "questions": {"c": CHOICE}, "options": {"round_probabilities": False}})
    probs = list(reply["answers"]["c"]["probabilities"].values())
    assert any(len(repr(p)) > 8 for p in probs)


# ---- permutation and tournaments ----------------------------------------------------------------

@pytest.mark.parametrize("options,permuted,rows,rounds", [
    ({}, False, 3, 1),
    ({"permute": True}, True, 6, 1),
    ({"permute": True, "permute_below_confidence": -1.0}, False, 6, 1),  # same rows as 0.0
    ({"permute": True, "permute_below_confidence": 1.0}, True, 6, 2),  # every pass re-runs reversed
])
def test_permutation_modes(engine, options, permuted, rows, rounds):
    reply = call(engine, "decide", {"state": "s", "questions": {"c": CHOICE, "n": NOUL, "s": SCORE},
                                    "options": options})
    for answer in reply["answers"].values():
        assert answer["vond"]["permuted"] is permuted
        assert answer["vond"]["rounds"] == rounds
    assert stats(engine)["rows_scored"] == rows
    assert stats(engine)["forward_rounds"] == rounds


def test_reversed_pass_is_the_mean_of_both_orders(engine):
    plain = call(engine, "decide", {"state": "s", "questions": {"c": CHOICE},
                                    "options": {"round_probabilities": False}})
    both = call(engine, "decide", {"state": "s", "questions": {"c": CHOICE},
                                   "options": {"round_probabilities": False, "permute": True}})
    p = plain["answers"]["c"]["probabilities"]
    q = both["answers"]["c"]["probabilities"]
    assert p != q and abs(sum(q.values()) - 1.0) < 1e-12


@pytest.mark.parametrize("n,per_pass,strategy", [(4, 4, "direct"), (5, 4, "tournament"), (5, 0, "direct")])
def test_tournament_threshold(engine, n, per_pass, strategy):
    reply = call(engine, "decide", {"state": "s", "questions": {"t": choice(n)},
                                    "options": {"max_options_per_pass": per_pass}})
    meta = reply["answers"]["t"]["vond"]
    assert meta["strategy"] == strategy
    assert ("shortlist" in meta) == (strategy == "tournament")


def test_tournament_rounds_and_shortlist(engine):
    # 10 options in groups of at most 4: groups of 4, 3, 3, one finalist each, then a final of 3
    # with a forward and a reversed row.
    reply = call(engine, "decide", {"state": "s", "questions": {"t": choice(10)},
                                    "options": {"max_options_per_pass": 4, "finalists_per_group": 1}})
    meta = reply["answers"]["t"]["vond"]
    assert meta["rounds"] == 2 and meta["permuted"] is True
    assert len(meta["shortlist"]) == 3
    probs = reply["answers"]["t"]["probabilities"]
    assert sorted(k for k, v in probs.items() if v > 0) == sorted(meta["shortlist"])
    assert stats(engine)["rows_scored"] == 3 + 2
    assert stats(engine)["forward_rounds"] == 2
    off = call(engine, "decide", {"state": "s", "questions": {"t": choice(10)},
                                  "options": {"max_options_per_pass": 4, "finalists_per_group": 1,
                                              "permute_shortlisted_final": False}})
    assert off["answers"]["t"]["vond"]["permuted"] is False


@pytest.mark.parametrize("options", [
    {"max_options_per_pass": 1},
    {"max_options_per_pass": 2, "finalists_per_group": 2},
    {"max_options_per_pass": 3, "finalists_per_group": 5},
])
def test_tournaments_that_cannot_shrink_still_end(engine, options):
    # Every group keeps all of its options: the candidates are then scored in one final group.
    reply = call(engine, "decide", {"state": "s", "questions": {"t": choice(5)}, "options": options})
    meta = reply["answers"]["t"]["vond"]
    assert meta["strategy"] == "tournament"
    assert meta["rounds"] == 2
    assert meta["shortlist"] == [f"o{i}" for i in range(5)]


def test_group_rounds_with_permute_groups(engine):
    base = {"max_options_per_pass": 4, "finalists_per_group": 1, "permute": True}
    call(engine, "decide", {"state": "s", "questions": {"t": choice(10)}, "options": base})
    assert stats(engine)["rows_scored"] == 3 + 2
    call(engine, "decide", {"state": "x", "questions": {"t": choice(10)}, "options": {**base, "permute_groups": True}})
    assert stats(engine)["rows_scored"] == 5 + 6 + 2


# ---- script gate --------------------------------------------------------------------------------

def test_script_gate(english_only):
    qs = {"c": CHOICE, "n": NOUL}
    replies = call(english_only, "decide_batch", {"states": ["\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440",
                                                            "hello world"], "questions": qs})
    gated, normal = replies
    assert gated["usage"]["input_tokens"] == 0
    reason = "cyrillic script: this checkpoint reads English/Latin text only"
    assert gated["answers"]["n"] == {"type": "noul", "noul": None, "confidence": 0.0,
                                     "action": {"act_probability": 0.0},
                                     "vond": {"handoff": True, "out_of_distribution": True,
                                              "strategy": "script_gate", "reason": reason}}
    assert gated["answers"]["c"]["choice"] is None
    assert gated["answers"]["c"]["probabilities"] == {"red": 0.3333, "green": 0.3333, "blue": 0.3333}
    assert normal["answers"]["c"]["vond"]["strategy"] == "direct"
    assert stats(english_only) == {"decisions": 4, "cache_hits": 0, "rows_scored": 2, "forward_rounds": 1,
                                   "script_gated": 2}
    # Gated states are gated again, never served from the cache.
    again = call(english_only, "decide_batch", {"states": ["\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440"],
                                                "questions": qs})
    assert again[0] == gated
    assert stats(english_only)["script_gated"] == 4
    # The gate off: decided normally.
    off = call(english_only, "decide", {"state": "\u043f\u0440\u0438\u0432\u0435\u0442", "questions": qs,
                                        "options": {"script_gate": False}})
    assert off["answers"]["c"]["vond"]["strategy"] == "direct"


@pytest.mark.parametrize("state,instructions,script", [
    ("hello", "\u043a\u0430\u043a\u043e\u0439 \u0446\u0432\u0435\u0442", "latin"),  # the instructions gate
    ("\u03b1\u03b2", "abcdefgh", "greek"),  # 2 of 10 letters: exactly 0.2000
])
def test_gate_text_includes_instructions(english_only, state, instructions, script):
    reply = call(english_only, "decide", {"state": state, "questions": {
        "q": {"type": "choice", "instructions": instructions, "criteria": ["x", "y"]}}})
    assert reply["answers"]["q"]["vond"]["reason"] == f"{script} script: this checkpoint reads English/Latin text only"


def test_not_english_only_gates_nothing(engine):
    reply = call(engine, "decide", {"state": "\u4e2d\u6587", "questions": {"n": NOUL}})
    assert reply["answers"]["n"]["vond"]["strategy"] == "direct"


# ---- embed --------------------------------------------------------------------------------------

def test_embed_rows(engine):
    states = ["first state", {"x": [1, 2]}]
    qs = {"c": CHOICE, "n": NOUL, "s": SCORE}
    out = call(engine, "embed", {"states": states, "questions": qs})
    assert len(out) == 2 and all(len(per) == 3 for per in out)
    assert all(len(v) == 6 for per in out for v in per)
    alone = call(engine, "embed", {"states": [states[1]], "questions": {"c": CHOICE}})
    # The runtime may group a batch's rows differently from one row alone (its intra-op threads
    # split the work by the batch), which moves the last bits of a 32-bit vector.
    assert alone[0][0] == pytest.approx(out[1][0], rel=1e-5, abs=1e-6)
    assert call(engine, "embed", {"states": [], "questions": qs}) == []
    assert call(engine, "embed", {"states": ["a", "b"], "questions": {}}) == [[], []]
    assert stats(engine) == dict.fromkeys(STATS_KEYS, 0)  # embed counts nothing


# ---- embedder side ------------------------------------------------------------------------------

def test_similarity_out_of_scope_with_an_embedder(engine, fixtures):
    with_embedder(engine, fixtures)
    args = {"state": "red", "questions": {"c": CHOICE, "s": SCORE}, "options": {"oos_min_similarity": 2.0}}
    reply = call(engine, "decide", args)
    meta = reply["answers"]["c"]["vond"]
    assert isinstance(meta["max_similarity"], float) and -1.0 <= meta["max_similarity"] <= 1.0001
    assert meta["out_of_scope"] is True and meta["handoff"] is True
    assert "max_similarity" not in reply["answers"]["s"]["vond"]
    low = call(engine, "decide", {**args, "options": {"oos_min_similarity": -2.0, "cache": False}})
    assert low["answers"]["c"]["vond"]["out_of_scope"] is False
    assert low["answers"]["c"]["vond"]["max_similarity"] == meta["max_similarity"]


def test_shortlist_narrows_a_tournament(engine, fixtures):
    with_embedder(engine, fixtures)
    options = {"embed_shortlist": 2, "max_options_per_pass": 3}
    reply = call(engine, "decide", {"state": "s", "questions": {"t": choice(6)}, "options": options})
    meta = reply["answers"]["t"]["vond"]
    assert meta["rounds"] == 1 and meta["permuted"] is True and len(meta["shortlist"]) == 2
    assert stats(engine)["rows_scored"] == 2  # one final group of 2: forward and reversed
    union = call(engine, "decide", {"state": "s", "questions": {"t": choice(6)},
                                    "options": {**options, "embed_shortlist_union": True, "finalists_per_group": 1}})
    umeta = union["answers"]["t"]["vond"]
    assert set(meta["shortlist"]) <= set(umeta["shortlist"])
    assert umeta["rounds"] == 2
    # A shortlist at least as long as the options keeps them all; a direct question gets none.
    full = call(engine, "decide", {"state": "s", "questions": {"t": choice(4)},
                                   "options": {"embed_shortlist": 9, "max_options_per_pass": 3}})
    assert full["answers"]["t"]["vond"]["rounds"] == 2
    direct = call(engine, "decide", {"state": "s", "questions": {"c": CHOICE}, "options": {"embed_shortlist": 1}})
    assert "shortlist" not in direct["answers"]["c"]["vond"]


def _close(a, b, tolerance=1.01e-4):
    """Equal JSON values, numbers within `tolerance` (the model's outputs, and an embedder's, may move
    in their last bits with the batch they run in, so a value rounded to 4 decimals by one unit)."""
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, (int, float)) and isinstance(b, (int, float)) and abs(a - b) <= tolerance
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(_close(a[k], b[k], tolerance) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(_close(x, y, tolerance) for x, y in zip(a, b))
    return a == b


def test_a_large_batch_on_the_embedder_side_answers_as_single_calls(engine, fixtures):
    # 300 states meet the memory, label and option vectors in several passes of many states each; two
    # question ids share one definition, so one memory and one list of labels. (In the pooled space
    # the state vectors themselves move in their last bits with the model's batch, and a near tie
    # among the neighbors may then fall the other way.)
    with_embedder(engine, fixtures)
    options = {"cache": False, "max_options_per_pass": 4, "oos_min_similarity": 0.2, "embed_shortlist": 3}
    colours = CHOICE["criteria"]
    learned = [f"{colours[i % 3]} thing {i}" for i in range(60)]
    call(engine, "learn", {"states": learned, "labels": [{"c": colours[i % 3], "t": f"o{i % 7}"} for i in range(60)],
                           "questions": {"c": CHOICE, "t": choice(7)}})
    qs = {"c": CHOICE, "again": CHOICE, "t": choice(7)}
    states = [f"probe {i} {colours[i % 3] if i % 4 else 'sky'}" for i in range(300)]
    batch = call(engine, "decide_batch", {"states": states, "questions": qs, "options": options})
    assert all("experience" in batch[1]["answers"][q]["vond"] for q in qs)
    for state, reply in zip(states, batch):
        single = call(engine, "decide", {"state": state, "questions": qs, "options": options})
        assert _close(reply, single), (state, reply, single)


# ---- many threads -------------------------------------------------------------------------------

def run_threads(count, target):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def test_eight_threads_equal_one_and_counters_add_up(engine, fixtures):
    qs = {"c": CHOICE, "n": NOUL, "s": SCORE, "t": choice(6)}
    opts = {"max_options_per_pass": 4, "permute": True}
    states = [f"state number {i}" for i in range(6)]
    reference = load(_selvarin.Engine(), fixtures[0] / "keth", fixtures[1])
    want = {s: call(reference, "decide", {"state": s, "questions": qs, "options": {**opts, "cache": False}})
            for s in states}
    once = stats(reference)
    calls_per_thread = 12
    results = {}

    def work(i):
        for j in range(calls_per_thread):
            s = states[(i + j) % len(states)]
            results[(i, j)] = (s, call(engine, "decide", {"state": s, "questions": qs,
                                                          "options": {**opts, "cache": False}}))

    run_threads(8, work)
    for s, reply in results.values():
        assert reply == want[s]
    total = stats(engine)
    n_calls = 8 * calls_per_thread
    for key in STATS_KEYS:
        assert total[key] == once[key] * n_calls // len(states)


def test_cached_answers_under_threads(engine):
    qs = {"c": CHOICE, "n": NOUL}
    first = call(engine, "decide", {"state": "shared", "questions": qs})

    def work(i):
        for _ in range(10):
            reply = call(engine, "decide", {"state": "shared", "questions": qs})
            for qid in qs:
                expected = json.loads(json.dumps(first["answers"][qid]))
                expected["vond"]["cached"] = True
                assert reply["answers"][qid] == expected

    run_threads(8, work)
    s = stats(engine)
    assert s["decisions"] == 2 + 8 * 10 * 2
    assert s["cache_hits"] == 8 * 10 * 2


def test_deciding_while_models_and_memory_change(engine, fixtures):
    out, lib = fixtures
    qs = {"c": CHOICE, "n": NOUL, "t": choice(6)}
    stop = threading.Event()

    def decide(i):
        j = 0
        while not stop.is_set() or j < 3:
            reply = call(engine, "decide_batch", {"states": [f"s{i}", f"t{j}"], "questions": qs,
                                                  "options": {"max_options_per_pass": 4, "cache": j % 2 == 0}})
            assert [list(r["answers"]) for r in reply] == [list(qs)] * 2
            j += 1

    def churn(i):
        try:
            for _ in range(3):
                engine.call_json("forget", "{}")
                engine.call_json("load_embedder", json.dumps({"dir": str(out / "embedder"),
                                                              "options": {"ort_dylib": lib}}))
                engine.call_json("load_keth", json.dumps({"dir": str(out / "keth"), "options": {"ort_dylib": lib}}))
                call(engine, "embed", {"states": ["x"], "questions": {"n": NOUL}})
        finally:
            stop.set()

    run_threads(7, lambda i: churn(i) if i == 0 else decide(i))


def test_label_vectors_belong_to_the_embedder_that_made_them(engine, fixtures, tmp_path):
    import sys
    from pathlib import Path
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
    import real_embedder
    real = real_embedder.make_real_embedder(tmp_path / "real")
    if real is None:
        pytest.skip("the real embedder packages are not installed")
    args = {"state": "red", "questions": {"c": CHOICE}, "options": {"oos_min_similarity": 0.5, "cache": False}}
    with_embedder(engine, fixtures)
    small = call(engine, "decide", args)["answers"]["c"]["vond"]["max_similarity"]
    assert engine.call_json("load_embedder", json.dumps(
        {"dir": str(real), "options": {"ort_dylib": fixtures[1]}})) == '{"ok":true}'
    big = call(engine, "decide", args)["answers"]["c"]["vond"]["max_similarity"]
    # The labels are embedded again by the new embedder (384 components, not the old 8).
    state, *labels = call(engine, "embed_text", {"texts": ["red"] + CHOICE["criteria"]})
    assert len(state) == 384
    want = max(sum(a * b for a, b in zip(state, label)) for label in labels)
    assert big == want
    assert big != small


def test_state_texts_with_the_key_separator_stay_apart(engine):
    first = call(engine, "decide", {"state": "x\u0001", "questions": {"n": NOUL}})
    assert first["answers"]["n"]["vond"]["cached"] is False
    for state in ["x", "x\u0001\u0001", "\u0001x\u0001"]:
        assert call(engine, "decide", {"state": state, "questions": {"n": NOUL}})["answers"]["n"]["vond"]["cached"] is False
    assert call(engine, "decide", {"state": "x\u0001", "questions": {"n": NOUL}})["answers"]["n"]["vond"]["cached"] is True
