"""`decide` and `decide_batch` through the engine, checked against the Python model in decide_reference.py.

Every case runs the same calls on a fresh engine and a fresh reference and compares the replies member
by member (key order included) and the counters of `stats`; the act probability and the unrounded
"max_similarity" may differ by the runtime's summation order. Each case is run twice, so the second
run compares the cached replays.
"""
import json
import math
import shutil

import pytest

import _selvarin
import decide_reference as ref
from test_embedder import reference_vectors
from test_predict import QUESTIONS as PREDICT_QUESTIONS
from test_predict import STATES

MAX_LEN, HEAD_MAX_LEN = 64, 24
GATE_CONFIG = {"encoder": "Tiny-ModernBERT", "max_len": MAX_LEN, "head_max_len": HEAD_MAX_LEN,
               "temperature": [1.0, 1.7, 0.8], "temperature_by_options": {"choice:3-5": 2.5, "score:2": 0.6}}


@pytest.fixture(scope="session")
def gate_dir(fixtures, tmp_path_factory):
    """The tiny keth model marked English-only, with temperatures other than 1."""
    out = tmp_path_factory.mktemp("keth_gate")
    for name in ("model.onnx", "tokenizer.json"):
        shutil.copy(fixtures[0] / "keth" / name, out / name)
    (out / "rl_agent_config.json").write_text(json.dumps(GATE_CONFIG))
    return out


@pytest.fixture(scope="session")
def setup(fixtures, gate_dir):
    from tokenizers import Tokenizer
    out, lib = fixtures
    info = json.loads((out / "fixtures.json").read_text())
    vocab, special = info["vocab_size"], info["special_tokens"]
    keth_tok = Tokenizer.from_file(str(out / "keth" / "tokenizer.json"))
    emb_tok = Tokenizer.from_file(str(out / "embedder" / "tokenizer.json"))
    emb_tok.enable_truncation(32)
    emb_tok.no_padding()

    def embed(texts):
        return list(reference_vectors(emb_tok, vocab, texts))

    def make(kind):
        engine = _selvarin.Engine()
        keth = gate_dir if kind == "gate" else out / "keth"
        assert engine.call_json("load_keth", json.dumps({"dir": str(keth), "options": {"ort_dylib": lib}})) \
            == '{"ok":true}'
        if kind == "embedder":
            assert engine.call_json("load_embedder", json.dumps(
                {"dir": str(out / "embedder"), "options": {"ort_dylib": lib}})) == '{"ok":true}'
        extra = {}
        if kind == "gate":
            extra = dict(temps=tuple(GATE_CONFIG["temperature"]), by_options=GATE_CONFIG["temperature_by_options"],
                         english_only=True)
        model = ref.Reference(keth_tok, vocab, (special["[CLS]"], special["[SEP]"], special["[MASK]"]),
                              MAX_LEN, HEAD_MAX_LEN, embed=embed if kind == "embedder" else None, **extra)
        return engine, model

    return make


def stats_of(engine):
    return json.loads(engine.call_json("stats", "{}"))["system1"]


NEAR = {"act_probability": 1.01e-4, "max_similarity": 1e-6}


def same(got, want, path="$", tol=0.0):
    """Equal JSON values with equal member order; the members of NEAR, and with `tol` every real,
    within their tolerance."""
    if isinstance(want, dict):
        assert isinstance(got, dict) and list(got) == list(want), (path, got, want)
        for k in want:
            if k in NEAR and want[k] is not None and got[k] is not None:
                assert got[k] == pytest.approx(want[k], abs=max(NEAR[k], tol)), (path + "." + k, got[k], want[k])
            else:
                same(got[k], want[k], path + "." + k, tol)
    elif isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want), (path, got, want)
        for i, (g, w) in enumerate(zip(got, want)):
            same(g, w, f"{path}[{i}]", tol)
    elif isinstance(want, float) and isinstance(got, float) and math.isnan(want):
        assert math.isnan(got), (path, got, want)
    elif tol and isinstance(want, float) and isinstance(got, float):
        assert got == pytest.approx(want, abs=tol), (path, got, want)
    else:
        assert type(got) is type(want) and got == want, (path, got, want)


# ---- cases ----

WORDS = ("red green blue one two three four five six seven eight nine ten task done run stop go wait "
         "hello world good bad best worst open close read write file error agent memory").split()

QUESTIONS = {k: PREDICT_QUESTIONS[k] for k in ("pick", "rate", "ok", "two")} | {
    "five": {"type": "score", "instructions": "rate the answer", "criteria": ["worst", "bad", "ok", "good", "best"]},
    "yesno": {"type": "noul", "instructions": "is the file open", "labels": {"false": " closed ", "true": "open"},
              "criteria": {"TRUE": "it is open"}},
}



def choice(n, instructions="which word fits the state", start=0):
    return {"type": "choice", "instructions": instructions, "criteria": WORDS[start:start + n]}


# Short instructions, so that the state's own script decides the gate.
GATE_QUESTIONS = {"pick": QUESTIONS["pick"] | {"instructions": "which"},
                  "rate": QUESTIONS["five"] | {"instructions": "rate"},
                  "ok": {"type": "noul", "instructions": "ok?"}}

MANY = {"many": choice(10)}
# Options with descriptions, so that a group's rows present "label: description" texts; and a
# question of 300 options, whose tournament runs many rounds down to groups that cannot shrink.
DESCRIBED = {"described": {"type": "choice", "instructions": "which word fits the state",
                           "criteria": {w: f"the word {w}" if i % 3 else None for i, w in enumerate(WORDS[:12])}}}
LARGE = {"large": {"type": "choice", "instructions": "which words fit the state",
                   "criteria": [f"{WORDS[i % 30]} {WORDS[i // 30]}" for i in range(300)]}}
SIXTEEN = {"at_limit": choice(16), "ok": QUESTIONS["ok"]}
SEVENTEEN = {"over_limit": choice(17), "rate": QUESTIONS["rate"]}

CASES = {
    # name: (engine kind, states, questions, options)
    "direct defaults": ("plain", STATES, QUESTIONS, None),
    "unrounded": ("plain", STATES[:3], QUESTIONS, {"round_probabilities": False}),
    "options as array": ("plain", STATES[:2], QUESTIONS, [True, 0.0, False, True, 0]),
    "permute": ("plain", STATES, QUESTIONS, {"permute": True}),
    "permute below confidence": ("plain", STATES, QUESTIONS, {"permute": True, "permute_below_confidence": 0.3}),
    "permute below high confidence": ("plain", STATES[:3], QUESTIONS,
                                      {"permute": True, "permute_below_confidence": 0.95}),
    "permute negative threshold": ("plain", STATES[:3], QUESTIONS, {"permute": True, "permute_below_confidence": -1.0}),
    "tournament at the limit": ("plain", STATES[:3], SIXTEEN, None),
    "tournament over the limit": ("plain", STATES[:3], SEVENTEEN, None),
    "tournament rounds": ("plain", STATES[:3], MANY, {"max_options_per_pass": 4}),
    "tournament one finalist": ("plain", STATES[:2], MANY, {"max_options_per_pass": 3, "finalists_per_group": 0}),
    "tournament no final permutation": ("plain", STATES[:2], MANY,
                                        {"max_options_per_pass": 4, "permute_shortlisted_final": False}),
    "tournament permuted groups": ("plain", STATES[:3], MANY,
                                   {"max_options_per_pass": 4, "permute": True, "permute_groups": True}),
    "tournament permuted final only": ("plain", STATES[:3], MANY, {"max_options_per_pass": 4, "permute": True}),
    "tournament re-run": ("plain", STATES[:3], MANY,
                          {"max_options_per_pass": 4, "permute": True, "permute_below_confidence": 0.99}),
    "tournament of single options": ("plain", STATES[:2], MANY, {"max_options_per_pass": 1}),
    "tournament keeping whole groups": ("plain", STATES[:2], MANY, {"max_options_per_pass": 4, "finalists_per_group": 4}),
    "tournament never off": ("plain", STATES[:2], SEVENTEEN, {"max_options_per_pass": 0}),
    "tournament of described options": ("plain", STATES[:3], DESCRIBED,
                                        {"max_options_per_pass": 4, "permute": True, "permute_groups": True}),
    "tournament of 300 options": ("plain", STATES[:2], LARGE, {"max_options_per_pass": 5}),
    "min confidence": ("plain", STATES, QUESTIONS, {"min_confidence": 0.3}),
    "min confidence tournament": ("plain", STATES[:3], MANY, {"max_options_per_pass": 4, "min_confidence": 0.5}),
    "below probability": ("plain", STATES[:4], QUESTIONS, {"oos_below_probability": 0.5}),
    "empty states": ("plain", [], QUESTIONS, None),
    "empty questions": ("plain", STATES[:3], {}, None),
    "shortlist": ("embedder", STATES[:4], MANY, {"max_options_per_pass": 4, "embed_shortlist": 3}),
    "shortlist of all": ("embedder", STATES[:2], MANY, {"max_options_per_pass": 4, "embed_shortlist": 30}),
    "shortlist direct question": ("embedder", STATES[:2], QUESTIONS, {"embed_shortlist": 2}),
    "shortlist union": ("embedder", STATES[:4], MANY,
                        {"max_options_per_pass": 4, "embed_shortlist": 2, "embed_shortlist_union": True}),
    "shortlist union above a group": ("embedder", STATES[:3], MANY,
                                      {"max_options_per_pass": 4, "embed_shortlist": 5, "embed_shortlist_union": True}),
    "out of scope": ("embedder", STATES, dict(QUESTIONS, many=MANY["many"]),
                     {"oos_min_similarity": 0.6, "max_options_per_pass": 5}),
    "out of scope by both": ("embedder", STATES[:4], QUESTIONS,
                             {"oos_min_similarity": 0.2, "oos_below_probability": 0.45}),
    "embedder without use": ("embedder", STATES[:3], QUESTIONS, None),
    "gate latin": ("gate", STATES[:4], QUESTIONS, None),
    "gate scripts": ("gate", ["это кириллица", "αβγ δεζ", "東京は日本の首都です", "the red one is good",
                              "mostly latin words and one ω"], GATE_QUESTIONS, None),
    "gate off": ("gate", ["это кириллица", "東京"], GATE_QUESTIONS, {"script_gate": False}),
    "gate by instructions": ("gate", ["the red one", {"k": "plain words"}],
                             {"q": {"type": "noul", "instructions": "это кириллица и только"},
                              "r": {"type": "choice", "instructions": "which", "criteria": ["go", "stop"]}}, None),
    # Two Greek letters among ten: 1 - 8/10 is just below 0.2 and rounds to exactly 0.2, which gates.
    "gate exactly 0.2": ("gate", ["αβ", "αβc", "α"],
                         {"q": {"type": "noul", "instructions": "abcd efgh"}}, None),
    "gate temperatures": ("gate", STATES[:3], dict(QUESTIONS, many=MANY["many"]),
                          {"permute": True, "max_options_per_pass": 4}),
}


def run_both(engine, model, states, questions, options):
    args = {"states": states, "questions": questions}
    if options is not None:
        args["options"] = options
    got = json.loads(engine.call_json("decide_batch", json.dumps(args, ensure_ascii=False)))
    return got, model.decide_batch(states, questions, named(options))


def named(options):
    """The options as the reference takes them: the array form becomes the named one."""
    return dict(zip(ref.DEFAULTS, options)) if isinstance(options, list) else options


@pytest.mark.parametrize("name", list(CASES))
def test_decide_batch_matches_reference(setup, name):
    kind, states, questions, options = CASES[name]
    engine, model = setup(kind)
    for _ in range(2):  # the second call replays from the cache
        got, want = run_both(engine, model, states, questions, options)
        same(got, want)
        assert stats_of(engine) == model.stats
    # `decide` is the batch of one state.
    for state in states[:2]:
        args = {"state": state, "questions": questions, "options": options}
        got = json.loads(engine.call_json("decide", json.dumps(args, ensure_ascii=False)))
        same(got, model.decide(state, questions, named(options)))
    assert stats_of(engine) == model.stats


def test_cache_hits_follow_the_definition_not_the_id(setup):
    engine, model = setup("plain")
    first = {"a": QUESTIONS["pick"]}
    second = {"b": QUESTIONS["ok"], "a2": QUESTIONS["pick"]}
    for questions in (first, second, second):
        got, want = run_both(engine, model, STATES[:2], questions, None)
        same(got, want)
    assert got[0]["answers"]["a2"]["vond"]["cached"] is True
    assert list(got[0]["answers"]) == ["b", "a2"]
    assert stats_of(engine) == model.stats


def test_options_other_than_cache_split_the_cache(setup):
    engine, model = setup("plain")
    for options in ({"cache": False}, None, {"cache": False}, {"min_confidence": 0.1}, {"cache": True}):
        got, want = run_both(engine, model, STATES[:2], QUESTIONS, options)
        same(got, want)
    assert stats_of(engine) == model.stats


def test_gated_answers_are_never_cached(setup):
    engine, model = setup("gate")
    for _ in range(3):
        got, want = run_both(engine, model, ["это кириллица", "plain latin"], GATE_QUESTIONS, None)
        same(got, want)
    assert stats_of(engine) == model.stats
    assert model.stats["script_gated"] == 3 * len(GATE_QUESTIONS)
    assert got[0]["answers"]["ok"] == {
        "type": "noul", "noul": None, "confidence": 0.0, "action": {"act_probability": 0.0},
        "vond": {"handoff": True, "out_of_distribution": True, "strategy": "script_gate",
                 "reason": "cyrillic script: this checkpoint reads English/Latin text only"}}


@pytest.mark.parametrize("text, script, letters, fraction", [
    ("", "latin", 0, 0.0),
    ("12 + 3 = 15!", "latin", 0, 0.0),
    ("abcdα", "latin", 5, 0.2),
    ("αβгд", "cyrillic", 4, 1.0),
    ("a東", "han", 2, 0.5),
    ("\u00aa\u00b5\u0250", "other", 3, 1.0),
    ("abαβ", "greek", 4, 0.5),
    ("aαβ", "greek", 3, 0.6667),
])
def test_reference_script_profile(text, script, letters, fraction):
    assert ref.script_profile(text) == (script, letters, fraction)


ERRORS = [
    # (questions, options, states, message)
    ([], None, ["s"], "invalid input: questions must be an object of id -> definition"),
    (None, None, ["s"], "invalid input: questions must be an object of id -> definition"),
    ({"good": QUESTIONS["ok"], "bad": {"type": "choice", "instructions": "x"}}, None, ["s"],
     "invalid input: question bad: a choice question takes 'criteria' as a dict of label -> description, "
     "or a list of labels"),
    (QUESTIONS, {"oos_min_similarity": 0.5}, ["s"], "invalid input: oos_min_similarity requires load_embedder"),
    (QUESTIONS, {"oos_min_similarity": 0.5}, [], "invalid input: oos_min_similarity requires load_embedder"),
    (dict(QUESTIONS, big={"type": "choice", "instructions": "which one of these options is best",
                          "criteria": [f"red green blue {i}" for i in range(20)]}),
     {"max_options_per_pass": 0}, ["s", "t"], None),
    ({"big": {"type": "choice", "instructions": "which",
              "criteria": [f"red green blue one two {i}" for i in range(40)]}},
     {"max_options_per_pass": 20}, ["s"], None),
]


@pytest.mark.parametrize("questions, options, states, message", ERRORS, ids=range(len(ERRORS)))
def test_failed_calls_store_and_count_nothing(setup, questions, options, states, message):
    engine, model = setup("plain")
    usable = None if options and "oos_min_similarity" in options else options
    # A cached answer first: a failing call refreshes it but stores nothing new.
    run_both(engine, model, ["s"], {"ok": QUESTIONS["ok"]}, usable)
    before = stats_of(engine)
    args = {"states": states, "questions": questions}
    if options is not None:
        args["options"] = options
    with pytest.raises(ValueError) as info:
        engine.call_json("decide_batch", json.dumps(args))
    with pytest.raises(ref.InvalidInput) as want:
        model.decide_batch(states, questions, options)
    if message is not None:
        assert str(info.value) == message
    assert str(info.value) == "invalid input: " + str(want.value)
    assert stats_of(engine) == before == model.stats
    # Nothing of the failed call was stored: the good questions are still decided by the model.
    if isinstance(questions, dict) and "ok" in questions and "pick" in questions:
        good = {k: questions[k] for k in ("pick", "rate")}
        got, expected = run_both(engine, model, states or ["s"], good, usable)
        same(got, expected)
        assert all(not a["vond"]["cached"] for r in got for a in r["answers"].values())


# ---- with an experience memory ----

def has_learn(engine):
    try:
        engine.call_json("learn", '{"states": [], "labels": [], "questions": {}}')
    except ValueError as exc:
        return "not available yet" not in str(exc)
    return True


LEARNED = ["the red one is good", "red red red", "a red task", "the red file is open", "red and blue",
           "red green", "stop the red task", "the red one", "blue sky", "green grass", "red wine", "more red",
           {"user": "red please"}, ["red", "done"], "is it red", "red again"]
LABELS = [{"pick": "blue" if i % 5 == 4 else "red", "ok": i % 3 == 0, "rate": i % 3,
           "many": WORDS[i % 4 * 2]} for i in range(len(LEARNED))]
MEMORY_QUESTIONS = {k: QUESTIONS[k] for k in ("pick", "ok", "rate")} | MANY

MEMORY_CASES = {
    # name: (engine kind, options, tolerance)
    "text defaults": ("embedder", None, 0.0),
    "text auto trust": ("embedder", {"experience_auto_trust": True}, 0.0),
    "text wide margin": ("embedder", {"experience_below_margin": 2.0, "experience_override_agree": 0}, 0.0),
    "text override easy": ("embedder", {"experience_override_agree": 3, "experience_override_min_trust": 0.0}, 0.0),
    "text tournament": ("embedder", {"max_options_per_pass": 4, "experience_candidates": 2}, 0.0),
    "text shortlist": ("embedder", {"max_options_per_pass": 4, "embed_shortlist": 2}, 0.0),
    "text k 3": ("embedder", {"experience_k": 3, "experience_temperature": 0.05}, 0.0),
    "text off": ("embedder", {"experience_k": 0}, 0.0),
    # The pooled vectors come from the runtime, whose sums may end in other bits than numpy's.
    "pooled defaults": ("plain", None, 2e-4),
    "pooled tournament": ("plain", {"max_options_per_pass": 4}, 2e-4),
}


@pytest.mark.parametrize("name", list(MEMORY_CASES))
def test_decide_with_experience_matches_reference(setup, name):
    kind, options, tol = MEMORY_CASES[name]
    engine, model = setup(kind)
    if not has_learn(engine):
        pytest.skip("learn is not available in this build")
    args = {"states": LEARNED, "labels": LABELS, "questions": MEMORY_QUESTIONS}
    got = json.loads(engine.call_json("learn", json.dumps(args)))
    want = model.learn(LEARNED, LABELS, MEMORY_QUESTIONS)
    assert got["stored"] == want["stored"]
    assert got["trust"] == pytest.approx(want["trust"], abs=max(tol, 1e-4))
    for _ in range(2):
        got, want = run_both(engine, model, STATES, MEMORY_QUESTIONS, options)
        same(got, want, tol=tol)
        assert stats_of(engine) == model.stats
    # New examples change the cache key of the questions that use the memory.
    engine.call_json("learn", json.dumps({"states": ["red"], "labels": [{"pick": "red"}], "questions": MEMORY_QUESTIONS}))
    model.learn(["red"], [{"pick": "red"}], MEMORY_QUESTIONS)
    got, want = run_both(engine, model, STATES[:2], MEMORY_QUESTIONS, options)
    same(got, want, tol=tol)
    assert stats_of(engine) == model.stats


# ---- the reference's own arithmetic against worked numbers ----

def item(candidates, soft=None, counts=None, first=None):
    return dict(candidates=candidates, soft_votes=soft, count_votes=counts, memory_first_votes=first,
                override=False, memory_first=False)


@pytest.mark.parametrize("it, p, n, trust, options, want, flags", [
    (item([0, 1, 2], soft=[0.1, 0.8, 0.1]), [0.5, 0.3, 0.2], 3, 0.0, {}, [0.0256, 0.9642, 0.0102], (False, False)),
    (item([0, 1, 2], soft=[0.1, 0.8, 0.1]), [0.5, 0.3, 0.2], 3, 0.0, {"experience_below_margin": 0.2},
     [0.5, 0.3, 0.2], (False, False)),
    (item([2, 7]), [0.9, 0.1], 20, 0.0, {}, [0.0, 0.0, 0.9] + [0.0] * 4 + [0.1] + [0.0] * 12, (False, False)),
    (item([0, 2], counts=[6, 2, 0]), [0.5, 0.5], 3, 0.7, {}, [0.75, 0.25, 0.0], (True, False)),
    (item([0, 2], counts=[5, 3, 0]), [0.5, 0.5], 3, 0.7, {}, [0.5, 0.0, 0.5], (False, False)),
    (item([0], counts=[6, 2, 0], first=[0.0, 0.7, 0.3]), [1.0], 3, 0.7, {}, [0.0, 0.7, 0.3], (False, True)),
])
def test_reference_final_stage(it, p, n, trust, options, want, flags):
    ref.final_stage(it, p, n, 2.0, trust, dict(ref.DEFAULTS, **options))
    assert [round(x, 4) for x in it["probabilities"]] == want
    assert (it["override"], it["memory_first"]) == flags
    assert it["candidates"] == sorted(it["candidates"])
