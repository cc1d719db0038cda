"""Real prose for the few-shot run: sentences of Python's own documentation topics, by topic.

`sentences()` reads the pydoc topic texts that ship with the interpreter (`pydoc_data.topics`),
splits each chosen topic into sentences and returns (train, held_out) lists of (sentence, topic):
`per_topic` sentences of each topic to learn and `held` further ones to decide. `knn_labels` is the
plain k-nearest-neighbour majority vote over unit vectors that the engine's count votes must agree
with.
"""

from __future__ import annotations

import re

import numpy as np

TOPICS = ("import", "try", "strings", "calls")


def _clean(text: str) -> list[str]:
    text = re.sub(r"[*=]{3,}", " ", text)  # heading underlines
    flat = " ".join(text.split())
    out = []
    for s in re.split(r"(?<=[.!?])\s+", flat):
        s = s.strip()
        if 40 <= len(s) <= 240 and not s.startswith((">>>", "...")) and "::=" not in s:
            out.append(s)
    return out


def sentences(per_topic: int = 10, held: int = 8):
    from pydoc_data.topics import topics

    train, test = [], []
    for topic in TOPICS:
        found = _clean(topics[topic])
        if len(found) < per_topic + held:
            raise RuntimeError(f"topic {topic!r} has only {len(found)} sentences")
        # Every other sentence to learn first, so both sides span the whole topic.
        learn_side = found[0::2][:per_topic]
        held_side = [s for s in found if s not in learn_side][:held]
        train += [(s, topic) for s in learn_side]
        test += [(s, topic) for s in held_side]
    return train, test


def knn_labels(train_vectors, train_labels, test_vectors, k):
    """Majority label of the k most cosine-similar training vectors; None where the top counts tie."""
    a = np.asarray(train_vectors, dtype=np.float64)
    a /= np.maximum(np.linalg.norm(a, axis=1, keepdims=True), 1e-12)
    b = np.asarray(test_vectors, dtype=np.float64)
    b /= np.maximum(np.linalg.norm(b, axis=1, keepdims=True), 1e-12)
    sims = b @ a.T
    out = []
    for row in sims:
        nearest = np.argsort(-row, kind="stable")[:k]
        # A neighbour set that depends on a near-tie at the cut is not a fair comparison.
        if k < len(row) and abs(row[nearest[-1]] - np.sort(row)[::-1][k]) < 1e-6:
            out.append(None)
            continue
        counts = {}
        for j in nearest:
            counts[train_labels[j]] = counts.get(train_labels[j], 0) + 1
        best = max(counts.values())
        winners = [lab for lab, c in counts.items() if c == best]
        out.append(winners[0] if len(winners) == 1 else None)
    return out


QUESTION = {"topic": {"type": "choice", "instructions": "Which part of the Python documentation is this from?",
                      "criteria": list(TOPICS)}}


def run(engine, k: int = 5):
    """Learns the training sentences on `engine` (a keth model and a sentence embedder loaded), then
    decides the held-out ones answering from the neighbours' counts (the override with agreement 1
    and no trust floor, so every answer is the count vote of the k nearest stored sentences).

    Returns (learn reply, rows) with one row per held-out sentence: (sentence, topic, engine's
    answer, numpy kNN answer or None when the plain vote ties)."""
    import json

    def call(method, **args):
        return json.loads(engine.call_json(method, json.dumps(args)))

    train, test = sentences()
    learned = call("learn", states=[s for s, _ in train], labels=[{"topic": t} for _, t in train], questions=QUESTION)
    options = {"experience_k": k, "experience_override_agree": 1, "experience_override_min_trust": 0.0,
               "cache": False}
    replies = call("decide_batch", states=[s for s, _ in test], questions=QUESTION, options=options)
    train_vectors = call("embed_text", texts=[s for s, _ in train])
    test_vectors = call("embed_text", texts=[s for s, _ in test])
    knn = knn_labels(train_vectors, [t for _, t in train], test_vectors, k)
    rows = [(s, t, r["answers"]["topic"]["choice"], kn) for (s, t), r, kn in zip(test, replies, knn)]
    return learned, rows
