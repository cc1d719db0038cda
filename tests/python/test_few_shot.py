"""A real few-shot run: the real MiniLM sentence embedder learns sentences of Python's own
documentation topics and decides held-out ones; where the plain k-nearest-neighbour majority over
the same vectors has a clear winner, the engine's count-vote answer is the same label."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

import _selvarin

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import few_shot  # noqa: E402
import real_embedder  # noqa: E402


@pytest.fixture(scope="module")
def engine(tmp_path_factory, fixtures):
    real = real_embedder.make_real_embedder(tmp_path_factory.mktemp("few_shot_embedder"))
    if real is None:
        pytest.skip("the real embedder packages are not installed")
    out, lib = fixtures
    e = _selvarin.Engine()
    for method, d in (("load_keth", out / "keth"), ("load_embedder", real)):
        e.call_json(method, json.dumps({"dir": str(d), "options": {"ort_dylib": lib}}))
    return e


def test_count_votes_agree_with_numpy_knn(engine):
    learned, rows = few_shot.run(engine, k=5)
    assert learned["stored"] == {"topic": 40}
    assert 0.0 <= learned["trust"]["topic"] <= 1.0
    compared = [(got, want) for _, _, got, want in rows if want is not None]
    assert len(compared) >= len(rows) // 2
    assert [got for got, _ in compared] == [want for _, want in compared]
    # The neighbours know the topics: most held-out sentences land in their own topic.
    right = sum(got == topic for _, topic, got, _ in rows)
    assert right > len(rows) / len(few_shot.TOPICS)
