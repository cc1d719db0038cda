"""`learn`, calibration and the experience they give `decide`, through the engine.

The stored vectors are those the engine shows itself: in the "pooled" space the keth model's pooled
output of the state's row (`embed` builds the same row), in the "text" space the embedder's vector of
the state's text (`embed_text`). The votes, trust values and grid selections that decide and learn
report are recomputed from them with the plain reference of experience_reference.py.
"""

from __future__ import annotations

import json
import threading

import numpy as np
import pytest

import _selvarin
import experience_reference as ref

KIND = {"type": "choice", "instructions": "What kind of report is this?", "criteria": ["bug", "feature", "question"]}
URGENT = {"type": "noul", "instructions": "Is it urgent?"}
LEVEL = {"type": "score", "instructions": "How severe?", "criteria": ["low", "mid", "high"]}
QUESTIONS = {"kind": KIND, "urgent": URGENT, "level": LEVEL}

STATES = [
    "the app crashes on start", "crash when saving a file", "segfault in the parser", "it crashes again on save",
    "please add a dark mode", "feature request: export to csv", "add keyboard shortcuts", "support for plugins",
    "how do I install it", "what does this flag do", "where is the config file", "how to change the language",
]
KINDS = ["bug"] * 4 + ["feature"] * 4 + ["question"] * 4
LABELS = [{"kind": k, "urgent": i % 3 == 0, "level": i % 3} for i, k in enumerate(KINDS)]
# Three reports, each given four times: every entry's nearest others are its own copies, so the
# memory predicts its labels perfectly and can beat the model.
REPEATED = ["the app crashes on start", "please add a dark mode", "how do I install it"] * 4
REPEATED_LABELS = [{"kind": ["bug", "feature", "question"][i % 3], "urgent": i % 3 == 0, "level": i % 3}
                   for i in range(12)]
HELD_OUT = ["the program crashes when I open it", "could you add a export to pdf", "how do I set the language"]


def call(engine, method, **args):
    return json.loads(engine.call_json(method, json.dumps(args)))


def fails(engine, method, args, message):
    with pytest.raises(ValueError) as e:
        engine.call_json(method, json.dumps(args))
    assert str(e.value) == message


@pytest.fixture
def engine(fixtures):
    out, lib = fixtures
    e = _selvarin.Engine()
    assert call(e, "load_keth", dir=str(out / "keth"), options={"ort_dylib": lib}) == {"ok": True}
    return e


def load_embedder(engine, fixtures):
    out, lib = fixtures
    assert call(engine, "load_embedder", dir=str(out / "embedder"), options={"ort_dylib": lib}) == {"ok": True}


def unit(v):
    return [float(x) for x in ref.normalized(v)]


def pooled_vectors(engine, states, qid, definition):
    """The pooled vector of every state's row for one question, normalised as learn stores it."""
    rows = call(engine, "embed", states=states, questions={qid: definition})
    return [unit(r[0]) for r in rows]


def text_vectors(engine, states):
    return [unit(v) for v in call(engine, "embed_text", texts=states)]


def option_index(definition, label):
    if definition["type"] == "choice":
        return definition["criteria"].index(label)
    if definition["type"] == "noul":
        return int(bool(label))
    return int(label)


def n_options(definition):
    return 2 if definition["type"] == "noul" else len(definition["criteria"])


def memory_of(vectors_by_state, qid, definition, labels=LABELS):
    vecs, labs = [], []
    for v, lab in zip(vectors_by_state, labels):
        if qid in lab:
            vecs.append(v)
            labs.append(option_index(definition, lab[qid]))
    return vecs, labs


def r4(x):
    return float(np.sign(x) * np.floor(abs(x) * 10000 + 0.5) / 10000)


# ---- learn: replies and errors -------------------------------------------------------------------

def test_learn_reply_counts_and_trust_match_the_reference(engine):
    got = call(engine, "learn", states=STATES, labels=LABELS, questions=QUESTIONS)
    assert list(got) == ["stored", "trust"]
    assert got["stored"] == {"kind": 12, "urgent": 12, "level": 12}
    assert list(got["trust"]) == ["kind", "urgent", "level"]
    for qid, definition in QUESTIONS.items():
        vecs, labs = memory_of(pooled_vectors(engine, STATES, qid, definition), qid, definition)
        assert got["trust"][qid] == r4(ref.trust(vecs, labs, n_options(definition))), qid
    assert call(engine, "stats")["experience_cases"] == 36
    # No deduplication: the same call again doubles the memory.
    again = call(engine, "learn", states=STATES[:2], labels=LABELS[:2], questions={"kind": KIND})
    assert again["stored"] == {"kind": 14}


@pytest.mark.parametrize("args, message", [
    ({"labels": [], "questions": {}}, "invalid input: missing argument 'states'"),
    ({"states": {}, "labels": [], "questions": {}}, "invalid input: 'states' must be an array"),
    ({"states": [], "questions": {}}, "invalid input: missing argument 'labels'"),
    ({"states": [], "labels": "x", "questions": {}}, "invalid input: 'labels' must be an array"),
    ({"states": [], "labels": []}, "invalid input: missing argument 'questions'"),
    ({"states": ["a"], "labels": [], "questions": {}}, "invalid input: states and labels differ in length"),
    ({"states": [], "labels": [], "questions": []}, "invalid input: questions must be an object of id -> definition"),
    ({"states": ["a"], "labels": [{"kind": 2}], "questions": {"kind": KIND}}, "invalid input: question kind: bad label 2"),
    ({"states": ["a"], "labels": [{"urgent": "yes"}], "questions": {"urgent": URGENT}},
     'invalid input: question urgent: bad label "yes"'),
    ({"states": ["a"], "labels": [{"level": 1.0}], "questions": {"level": LEVEL}},
     "invalid input: question level: bad label 1.0"),
])
def test_learn_errors_store_nothing(engine, args, message):
    fails(engine, "learn", args, message)
    assert call(engine, "stats")["experience_cases"] == 0


def test_learn_without_a_model_fails_after_states_and_labels():
    e = _selvarin.Engine()
    fails(e, "learn", {"states": [], "labels": []}, "model not loaded: call load_keth first")
    fails(e, "learn", {"states": 1, "labels": []}, "invalid input: 'states' must be an array")


def test_learn_edge_cases(engine, fixtures):
    assert call(engine, "learn", states=[], labels=[], questions=QUESTIONS) == {"stored": {}, "trust": {}}
    # Labels that are not objects or name no question add nothing; unknown members are ignored.
    got = call(engine, "learn", states=["a", "b", "c"], labels=[None, {"other": 1}, {"urgent": "TRUE", "x": 0}],
               questions=QUESTIONS)
    assert got == {"stored": {"urgent": 1}, "trust": {"urgent": 0.0}}
    # A model export without "pooled": a labelled pair fails, a call without one succeeds.
    out, lib = fixtures
    nopool = _selvarin.Engine()
    call(nopool, "load_keth", dir=str(out / "keth_nopool"), options={"ort_dylib": lib})
    assert call(nopool, "learn", states=["a"], labels=[{}], questions=QUESTIONS) == {"stored": {}, "trust": {}}
    fails(nopool, "learn", {"states": ["a"], "labels": [{"kind": "bug"}], "questions": QUESTIONS},
          "model error: this model export has no `pooled` output; re-run research/export_onnx.py or load an embedder")
    # ...while with an embedder attached the same model learns in the text space.
    load_embedder(nopool, fixtures)
    assert call(nopool, "learn", states=["a"], labels=[{"kind": "bug"}], questions=QUESTIONS)["stored"] == {"kind": 1}


@pytest.mark.parametrize("calibrate", [0, -1, 1.5, "3", None, True])
def test_calibrate_values_that_ask_for_nothing(engine, calibrate):
    got = call(engine, "learn", states=STATES, labels=LABELS, questions=QUESTIONS, calibrate=calibrate)
    assert list(got) == ["stored", "trust"]


# ---- decide with the learned memory ------------------------------------------------------------

def experience_of(answer):
    return answer["vond"].get("experience")


@pytest.mark.parametrize("space", ["pooled", "text"])
def test_soft_votes_and_override_follow_the_reference(engine, fixtures, space):
    if space == "text":
        load_embedder(engine, fixtures)
    call(engine, "learn", states=STATES, labels=LABELS, questions={"kind": KIND})
    if space == "text":
        stored = text_vectors(engine, STATES)
        queries = text_vectors(engine, HELD_OUT)
    else:
        stored = pooled_vectors(engine, STATES, "kind", KIND)
        queries = pooled_vectors(engine, HELD_OUT, "kind", KIND)
    vecs, labs = memory_of(stored, "kind", KIND)
    options = {"experience_k": 3, "experience_override_agree": 2, "experience_override_min_trust": 0.0,
               "cache": False}
    override_trust = ref.count_vote_accuracy(vecs, labs, 3, 8)
    for state, q in zip(HELD_OUT, queries):
        answer = call(engine, "decide", state=state, questions={"kind": KIND}, options=options)["answers"]["kind"]
        votes, neighbors = ref.soft_votes(vecs, labs, q, 3, 3, 0.2)
        top = max(range(3), key=lambda i: (votes[i], i))
        exp = experience_of(answer)
        assert exp["neighbors"] == neighbors == 3
        assert exp["memory_top"] == top
        assert exp["memory_top_p"] == r4(votes[top])
        assert exp["memory_first"] is False
        counts = ref.count_votes(vecs, labs, q, 3, 3)
        if max(counts) >= 2 and override_trust >= 0.0:
            assert exp["override"] is True
            want = {lab: r4(c / sum(counts)) for lab, c in zip(KIND["criteria"], counts)}
            assert answer["probabilities"] == want
        else:
            assert exp["override"] is False


def test_override_needs_its_trust(engine):
    call(engine, "learn", states=STATES, labels=LABELS, questions={"kind": KIND})
    vecs, labs = memory_of(pooled_vectors(engine, STATES, "kind", KIND), "kind", KIND)
    override_trust = ref.count_vote_accuracy(vecs, labs, 3, 8)
    options = {"experience_k": 3, "experience_override_agree": 1, "cache": False,
               "experience_override_min_trust": override_trust + 0.01}
    answer = call(engine, "decide", state=HELD_OUT[0], questions={"kind": KIND}, options=options)["answers"]["kind"]
    assert experience_of(answer)["override"] is False
    options["experience_override_min_trust"] = override_trust
    answer = call(engine, "decide", state=HELD_OUT[0], questions={"kind": KIND}, options=options)["answers"]["kind"]
    assert experience_of(answer)["override"] is True


@pytest.mark.parametrize("space", ["pooled", "text"])
def test_calibration_and_memory_first(engine, fixtures, space):
    if space == "text":
        load_embedder(engine, fixtures)
    questions = {"kind": KIND, "urgent": URGENT, "level": LEVEL}
    got = call(engine, "learn", states=REPEATED, labels=REPEATED_LABELS, questions=questions, calibrate=5)
    assert list(got) == ["stored", "trust", "calibration"]
    cal = got["calibration"]
    assert list(cal) == ["kind", "urgent", "level"]
    # The reference: the model alone decides states 0, 2, 4, 7, 9 (floor(p * 12 / 5)).
    subset = [p * 12 // 5 for p in range(5)]
    assert subset == [0, 2, 4, 7, 9]
    plain = call(engine, "decide_batch", states=[REPEATED[i] for i in subset], questions=questions,
                 options={"experience_k": 0, "cache": False})
    for qid, definition in questions.items():
        correct = 0
        for i, reply in zip(subset, plain):
            answer = reply["answers"][qid]
            want = option_index(definition, REPEATED_LABELS[i][qid])
            if definition["type"] == "choice":
                predicted = definition["criteria"].index(answer["choice"]) if answer["choice"] in definition["criteria"] else None
            elif definition["type"] == "noul":
                predicted = int(answer["noul"] >= 0.5) if isinstance(answer["noul"], (int, float)) else None
            else:
                probs = answer["probabilities"]
                predicted = max(range(3), key=lambda lv: (probs[str(lv)], -lv))
            correct += predicted == want
        stored = text_vectors(engine, REPEATED) if space == "text" else pooled_vectors(engine, REPEATED, qid, definition)
        vecs, labs = memory_of(stored, qid, definition, REPEATED_LABELS)
        accuracy, k, t = ref.select_k_temperature(vecs, labs, n_options(definition))
        assert cal[qid] == {"keth_accuracy": correct / 5, "keth_cases": 5, "memory_loo_accuracy": accuracy,
                            "memory_k": k, "memory_temperature": t}, qid

    # Memory-first applies where the memory beat the model by the margin: the answer is then the
    # memory's own soft vote with the calibrated k and temperature.
    diff = cal["kind"]["memory_loo_accuracy"] - cal["kind"]["keth_accuracy"]
    assert diff >= 0.0, "the fixture should let the memory beat the model"
    options = {"experience_memory_first_margin": diff, "cache": False}  # the edge: diff >= margin
    queries = text_vectors(engine, HELD_OUT) if space == "text" else pooled_vectors(engine, HELD_OUT, "kind", KIND)
    stored = text_vectors(engine, REPEATED) if space == "text" else pooled_vectors(engine, REPEATED, "kind", KIND)
    vecs, labs = memory_of(stored, "kind", KIND, REPEATED_LABELS)
    for state, q in zip(HELD_OUT, queries):
        answer = call(engine, "decide", state=state, questions={"kind": KIND}, options=options)["answers"]["kind"]
        assert experience_of(answer)["memory_first"] is True
        assert experience_of(answer)["override"] is False
        votes, _ = ref.soft_votes(vecs, labs, q, 3, cal["kind"]["memory_k"], cal["kind"]["memory_temperature"])
        assert answer["probabilities"] == {lab: r4(v) for lab, v in zip(KIND["criteria"], votes)}
    # A margin the memory does not reach, or a negative one, leaves the model in charge.
    for margin in (diff + 1e-9, -1.0):
        answer = call(engine, "decide", state=HELD_OUT[0], questions={"kind": KIND},
                      options={"experience_memory_first_margin": margin, "cache": False})["answers"]["kind"]
        assert experience_of(answer)["memory_first"] is False, margin


@pytest.mark.parametrize("count, subset", [(1, [0]), (3, [0, 3, 6]), (10, list(range(10))), (99, list(range(10)))])
def test_calibration_subset(engine, count, subset):
    """States floor(p * L / c) for p below c, or all L labelled states when c reaches L."""
    states, labels = STATES[:10], LABELS[:10]
    cal = call(engine, "learn", states=states, labels=labels, questions={"kind": KIND}, calibrate=count)["calibration"]
    plain = call(engine, "decide_batch", states=[states[i] for i in subset], questions={"kind": KIND},
                 options={"experience_k": 0, "cache": False})
    right = sum(r["answers"]["kind"]["choice"] == labels[i]["kind"] for i, r in zip(subset, plain))
    assert cal["kind"]["keth_cases"] == len(subset)
    assert cal["kind"]["keth_accuracy"] == right / len(subset)


def test_calibration_without_memory_in_the_current_space(engine, fixtures):
    call(engine, "learn", states=STATES, labels=LABELS, questions={"kind": KIND})
    load_embedder(engine, fixtures)
    # The pooled memory is not consulted once an embedder is attached: no Selection, an empty reply.
    got = call(engine, "learn", states=STATES, labels=[{}] * len(STATES), questions={"kind": KIND}, calibrate=3)
    assert got == {"stored": {}, "trust": {}, "calibration": {}}


def test_space_switch_keeps_pooled_examples_stored_but_unused(engine, fixtures):
    call(engine, "learn", states=STATES, labels=LABELS, questions={"kind": KIND})
    answer = call(engine, "decide", state=HELD_OUT[0], questions={"kind": KIND})["answers"]["kind"]
    assert experience_of(answer)["neighbors"] == 8
    load_embedder(engine, fixtures)
    answer = call(engine, "decide", state=HELD_OUT[0], questions={"kind": KIND})["answers"]["kind"]
    assert experience_of(answer) is None
    assert call(engine, "stats")["experience_cases"] == 12
    got = call(engine, "learn", states=STATES[:3], labels=LABELS[:3], questions={"kind": KIND})
    assert got["stored"] == {"kind": 3}
    assert call(engine, "stats")["experience_cases"] == 15
    answer = call(engine, "decide", state=HELD_OUT[0], questions={"kind": KIND})["answers"]["kind"]
    assert experience_of(answer)["neighbors"] == 3
    assert call(engine, "forget") == {"ok": True}
    assert call(engine, "stats")["experience_cases"] == 0
    answer = call(engine, "decide", state=HELD_OUT[0], questions={"kind": KIND})["answers"]["kind"]
    assert experience_of(answer) is None


def test_cache_does_not_serve_an_answer_of_a_forgotten_memory_of_the_same_size(engine, fixtures):
    """After `forget`, as many new examples give the same number of stored examples but other
    answers: a decision cached before must not be served for the new memory."""
    out, lib = fixtures
    state = HELD_OUT[0]
    call(engine, "learn", states=STATES[:4], labels=[{"kind": "bug"}] * 4, questions={"kind": KIND})
    before = call(engine, "decide", state=state, questions={"kind": KIND})["answers"]["kind"]
    assert call(engine, "forget") == {"ok": True}
    call(engine, "learn", states=STATES[:4], labels=[{"kind": "question"}] * 4, questions={"kind": KIND})
    after = call(engine, "decide", state=state, questions={"kind": KIND})["answers"]["kind"]

    fresh = _selvarin.Engine()
    call(fresh, "load_keth", dir=str(out / "keth"), options={"ort_dylib": lib})
    call(fresh, "learn", states=STATES[:4], labels=[{"kind": "question"}] * 4, questions={"kind": KIND})
    want = call(fresh, "decide", state=state, questions={"kind": KIND})["answers"]["kind"]
    assert before["probabilities"] != want["probabilities"]
    assert after["vond"]["cached"] is False
    assert after == want
    # What was cached before any learning is still served once the memory is empty again.
    call(engine, "forget")
    first = call(engine, "decide", state=STATES[5], questions={"kind": KIND})["answers"]["kind"]
    call(engine, "learn", states=STATES[:4], labels=[{"kind": "bug"}] * 4, questions={"kind": KIND})
    call(engine, "forget")
    again = call(engine, "decide", state=STATES[5], questions={"kind": KIND})["answers"]["kind"]
    assert again["vond"]["cached"] is True and again["probabilities"] == first["probabilities"]


# ---- learn and forget while others decide -------------------------------------------------------

def test_learn_and_forget_while_eight_threads_decide(engine, fixtures):
    """Every answer seen during the writes equals a quiet engine's answer for one whole memory."""
    out, lib = fixtures
    first, second = STATES[:6], STATES[6:]
    questions = {"kind": KIND, "urgent": URGENT}
    options = {"cache": False, "experience_k": 4}

    def answers_with(learned):
        quiet = _selvarin.Engine()
        call(quiet, "load_keth", dir=str(out / "keth"), options={"ort_dylib": lib})
        for states, labels in learned:
            call(quiet, "learn", states=states, labels=labels, questions=questions)
        return json.dumps(call(quiet, "decide_batch", states=HELD_OUT, questions=questions, options=options))

    allowed = {
        answers_with([(first, LABELS[:6])]),
        answers_with([(first, LABELS[:6]), (second, LABELS[6:])]),
        answers_with([]),
    }
    call(engine, "learn", states=first, labels=LABELS[:6], questions=questions)
    seen, errors = [], []
    stop = threading.Event()

    def decider():
        try:
            while not stop.is_set():
                seen.append(json.dumps(call(engine, "decide_batch", states=HELD_OUT, questions=questions,
                                            options=options)))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=decider) for _ in range(8)]
    for t in threads:
        t.start()
    call(engine, "learn", states=second, labels=LABELS[6:], questions=questions)
    call(engine, "forget")
    stop.set()
    for t in threads:
        t.join()
    assert not errors
    assert seen
    assert set(seen) <= allowed
