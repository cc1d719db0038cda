"""A plain reference of the experience memory's votes and leave-one-out evaluations.

Similarities are 32-bit dot products summed in component order (numpy float32 scalars, one product
at a time); votes are Python floats with math.exp, as the engine computes them in 64 bits. The
nearest entries are taken by a stable sort, so sets whose similarities tie at a cut may choose other
entries than the engine: the tests keep such ties to places where every choice gives one answer.
"""

from __future__ import annotations

import math

import numpy as np

F32 = np.float32
KS = (1, 2, 4, 8, 16, 32)
TEMPERATURES = (0.02, 0.05, 0.1, 0.2, 1.0)


def dot(a, b) -> float:
    s = F32(0.0)
    for x, y in zip(a, b):
        s = F32(s + F32(F32(x) * F32(y)))
    return float(s)


def normalized(v):
    sq = F32(0.0)
    for x in v:
        sq = F32(sq + F32(F32(x) * F32(x)))
    norm = max(F32(np.sqrt(sq)), F32(1e-12))
    return [F32(F32(x) / norm) for x in v]


def sample(size: int) -> list[int]:
    if size <= 2000:
        return list(range(size))
    return [j * size // 2000 for j in range(2000)]


def _nearest(cands, k):
    order = sorted(range(len(cands)), key=lambda i: -cands[i][0] if not math.isnan(cands[i][0]) else math.inf)
    return [cands[i] for i in order[: min(k, len(cands))]]


def _weights(chosen, slots, temperature, best=None):
    if best is None:
        finite = [s for s, _ in chosen if not math.isnan(s)]
        best = max(finite) if finite else -math.inf
    votes = [0.0] * slots
    for s, label in chosen:
        if label < slots:
            w = math.exp((s - best) / temperature)
            if math.isfinite(w):
                votes[label] += w
    return votes


def soft_votes(vectors, labels, query, n, k, temperature):
    q = normalized(query)
    cands = [(dot(v, q), lab) for v, lab in zip(vectors, labels)]
    chosen = _nearest(cands, k)
    t = 1e-6 if math.isnan(temperature) else max(temperature, 1e-6)
    votes = _weights(chosen, n, t)
    total = max(sum(votes), 1e-12)
    return [v / total for v in votes], len(chosen)


def count_votes(vectors, labels, query, n, k, excluded=None):
    q = normalized(query)
    cands = [(dot(v, q), lab) for j, (v, lab) in enumerate(zip(vectors, labels)) if j != excluded]
    counts = [0] * max(n, 1)
    for _, label in _nearest(cands, k):
        if label < len(counts):
            counts[label] += 1
    return counts


def _argmax(values, prefer_high):
    best = 0
    for i in range(1, len(values)):
        if (values[i] >= values[best]) if prefer_high else (values[i] > values[best]):
            best = i
    return best


def _loo(vectors, labels, i):
    return [(dot(vectors[j], vectors[i]), labels[j]) for j in range(len(vectors)) if j != i]


def trust(vectors, labels, n):
    total = len(vectors)
    if total < 4:
        return 0.0
    slots = max(n, 1)
    per = [0] * slots
    for lab in labels:
        if lab < slots:
            per[lab] += 1
    base = max(per) / total
    if base >= 1.0:
        return 0.0
    idx = sample(total)
    correct = 0
    for i in idx:
        chosen = _nearest(_loo(vectors, labels, i), min(8, total - 1))
        votes = _weights(chosen, slots, 0.2)
        predicted = 0 if n < 2 else _argmax(votes, True)
        correct += predicted == labels[i]
    acc = correct / len(idx)
    return min(max((acc - base) / (1.0 - base), 0.0), 1.0)


def count_vote_accuracy(vectors, labels, n, k):
    if len(vectors) < 2 or k == 0:
        return 0.0
    idx = sample(len(vectors))
    correct = sum(_argmax(count_votes(vectors, labels, vectors[i], n, k, i), False) == labels[i] for i in idx)
    return correct / len(idx)


def select_k_temperature(vectors, labels, n):
    total = len(vectors)
    if total < 2:
        return (0.0, 8, 0.2)
    m = min(total - 1, 32)
    slots = max(n, 1)
    idx = sample(total)
    counters = [0] * (len(KS) * len(TEMPERATURES))
    for i in idx:
        chosen = _nearest(_loo(vectors, labels, i), m)
        best = chosen[0][0]
        cell = 0
        for k in KS:
            for t in TEMPERATURES:
                votes = _weights(chosen[: min(k, m)], slots, t, best)
                counters[cell] += _argmax(votes, False) == labels[i]
                cell += 1
    winner = max(range(len(counters)), key=lambda c: (counters[c], -c))
    return (counters[winner] / len(idx), KS[winner // len(TEMPERATURES)], TEMPERATURES[winner % len(TEMPERATURES)])
