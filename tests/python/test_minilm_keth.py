"""The MiniLM-bodied keth model of tools/minilm_keth.py: its heads and its use through the engine."""
import json

import numpy as np
import pytest

import _selvarin
import minilm_keth
import real_embedder


@pytest.fixture(scope="session")
def keth_dir(tmp_path_factory):
    made = minilm_keth.make_minilm_keth(tmp_path_factory.mktemp("minilm_keth"))
    if made is None:
        pytest.skip("the real embedder packages are not installed")
    return made


def test_heads_follow_their_formulas(keth_dir):
    import onnxruntime as ort
    encoder = real_embedder.sources()[0]
    keth = ort.InferenceSession(str(keth_dir / "model.onnx"), providers=["CPUExecutionProvider"])
    body = ort.InferenceSession(str(encoder), providers=["CPUExecutionProvider"])
    assert [i.name for i in keth.get_inputs()] == ["input_ids", "attention_mask", "marker_pos", "marker_mask",
                                                   "qtype"]
    ids = np.array([[101, 2054, 103, 2417, 103, 2665, 102], [101, 7592, 103, 2748, 102, 0, 0]], dtype=np.int64)
    mask = (ids != 0).astype(np.int64)
    pos = np.array([[2, 4], [2, 0]], dtype=np.int64)
    markers = np.array([[True, True], [True, False]])
    qtype = np.array([0, 2], dtype=np.int64)
    logits, act, pooled = keth.run(["logits", "act_logits", "pooled"], {
        "input_ids": ids, "attention_mask": mask, "marker_pos": pos, "marker_mask": markers, "qtype": qtype})
    hidden = body.run(["last_hidden_state"], {"input_ids": ids, "attention_mask": mask,
                                              "token_type_ids": np.zeros_like(ids)})[0]
    wl, qb, wa, ba = minilm_keth.head_weights()
    rows = np.arange(2)[:, None]
    want = np.where(markers, (hidden[rows, pos] @ wl)[..., 0] + qb[qtype][:, None], -1000.0)
    np.testing.assert_allclose(logits, want, atol=1e-5)
    np.testing.assert_allclose(act, hidden[:, 0] @ wa + ba, atol=1e-5)
    m = mask[..., None].astype(np.float32)
    np.testing.assert_allclose(pooled, (hidden * m).sum(axis=1) / m.sum(axis=1), atol=1e-5)


def test_the_engine_loads_and_answers_with_it(keth_dir, fixtures):
    engine = _selvarin.Engine()
    reply = engine.call_json("load_keth", json.dumps({"dir": str(keth_dir), "options": {"ort_dylib": fixtures[1]}}))
    assert reply == '{"ok":true}'
    questions = {"pick": {"type": "choice", "instructions": "which colour is named",
                          "criteria": {"red": "the colour red", "green": None, "blue": "the sky's colour"}},
                 "rate": {"type": "score", "instructions": "how clear is it", "criteria": ["no", "some", "very"]},
                 "ok": {"type": "noul", "instructions": "is a colour named"}}
    answers = json.loads(engine.call_json("predict", json.dumps({"state": "the sky is blue", "questions": questions})))
    assert sum(answers["answers"]["pick"]["probabilities"].values()) == pytest.approx(1.0, abs=3e-4)
    assert 0.0 <= answers["answers"]["ok"]["noul"] <= 1.0
    stats = json.loads(engine.call_json("stats", "{}"))["keth"]
    assert stats["encoder"] == "minilm-l6-keth" and stats["english_only"] is False
