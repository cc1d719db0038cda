"""The experience memory's votes and evaluations against the plain reference in experience_reference.py.

Our side runs through the `experience_cli` driver (built with the C++ tests), found through
$SELVARIN_EXPERIENCE_CLI or in a build directory. The sets are small and hand-made: random unit
vectors (no ties), one label only, zero vectors, k beyond the memory, one and two entries.
"""

from __future__ import annotations

import json
import math
import subprocess

import numpy as np
import pytest

import experience_reference as ref
from conftest import built_cli

CLI = built_cli("SELVARIN_EXPERIENCE_CLI", "system1/decide/experience_cli")
pytestmark = pytest.mark.skipif(
    CLI is None, reason="experience_cli is not built (build target experience_cli or set SELVARIN_EXPERIENCE_CLI)")


def _unit_rows(rng, count, dim):
    rows = rng.normal(size=(count, dim)).astype(np.float32)
    return [[float(x) for x in ref.normalized(r)] for r in rows]


def _sets():
    rng = np.random.default_rng(7)
    sets = []
    # Two noisy clusters and a third label scattered: every evaluation has something to do.
    for count, dim, n in [(5, 3, 2), (12, 4, 3), (40, 8, 3), (37, 5, 4)]:
        vectors = _unit_rows(rng, count, dim)
        labels = [int(x) for x in rng.integers(0, n, size=count)]
        queries = [
            {"query": [float(x) for x in rng.normal(size=dim)], "k": k, "temperature": t, "excluded": e}
            for k, t, e in [(1, 0.2, None), (3, 0.05, 0), (8, 1.0, count - 1), (count + 5, 0.02, None), (0, 0.2, None)]
        ]
        sets.append({"vectors": vectors, "labels": labels, "n": n, "queries": queries})
    # Labels of a question that has since lost options (label 3 with n = 2).
    vectors = _unit_rows(rng, 9, 3)
    sets.append({"vectors": vectors, "labels": [0, 1, 3, 3, 0, 1, 3, 0, 1], "n": 2,
                 "queries": [{"query": [1.0, 0.0, 0.0], "k": 4, "temperature": 0.2, "excluded": None}]})
    # One label only.
    sets.append({"vectors": _unit_rows(rng, 6, 3), "labels": [2] * 6, "n": 3,
                 "queries": [{"query": [0.0, 1.0, 0.0], "k": 3, "temperature": 0.1, "excluded": 2}]})
    # Zero vectors: every similarity is 0; with k at least the memory every entry is chosen.
    sets.append({"vectors": [[0.0, 0.0]] * 7, "labels": [0, 1, 1, 0, 1, 2, 1], "n": 3,
                 "queries": [{"query": [0.0, 0.0], "k": 7, "temperature": 0.2, "excluded": None}]})
    # One and two entries.
    sets.append({"vectors": [[1.0, 0.0]], "labels": [1], "n": 2,
                 "queries": [{"query": [0.5, 0.5], "k": 8, "temperature": 0.2, "excluded": 0}]})
    sets.append({"vectors": [[1.0, 0.0], [0.0, 1.0]], "labels": [0, 1], "n": 2, "queries": []})
    return sets


def test_votes_and_evaluations_match_the_reference():
    sets = _sets()
    out = subprocess.run([str(CLI)], input=json.dumps(sets), capture_output=True, text=True, check=True)
    results = json.loads(out.stdout)
    assert len(results) == len(sets)
    for number, (s, got) in enumerate(zip(sets, results)):
        v, lab, n = s["vectors"], s["labels"], s["n"]
        where = f"set {number}"
        assert got["trust"] == ref.trust(v, lab, n), where
        assert got["count_vote_accuracy"] == ref.count_vote_accuracy(v, lab, n, 8), where
        assert tuple(got["grid"]) == ref.select_k_temperature(v, lab, n), where
        for q, answer in zip(s["queries"], got["queries"]):
            votes, neighbors = ref.soft_votes(v, lab, q["query"], n, q["k"], q["temperature"])
            assert answer["neighbors"] == neighbors, where
            assert answer["soft"] == pytest.approx(votes, rel=1e-12, abs=1e-15), where
            assert not any(math.isnan(x) for x in answer["soft"]), where
            assert answer["counts"] == ref.count_votes(v, lab, q["query"], n, q["k"], q["excluded"]), where
