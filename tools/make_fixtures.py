#!/usr/bin/env python3
"""Writes the test-model fixtures into OUTDIR.

    make_fixtures.py [--check] OUTDIR

With --check the written models are also run through the installed onnxruntime package and compared
with the numpy references of fixture_models.py.

OUTDIR/embedder/     model.onnx, tokenizer.json, embedder_config.json
OUTDIR/keth/         model.onnx (with the optional "pooled" output), tokenizer.json,
                     rl_agent_config.json
OUTDIR/keth_nopool/  the same model without "pooled"
OUTDIR/broken/       embedder_rank2.onnx ("last_hidden_state" of rank 2),
                     keth_act_rank1.onnx ("act_logits" of rank 1),
                     int64_output.onnx ("logits" and "last_hidden_state" as int64)
OUTDIR/fixtures.json vocabulary size and hidden sizes of the models
OUTDIR/ort_library.txt  path of the ONNX Runtime shared library of the installed onnxruntime
                     package (empty when the package is missing)

The models follow the closed formulas documented in fixture_models.py.  The script is idempotent:
files are written to a temporary name and renamed, so concurrent test runs never see half a file.
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import fixture_models as fm  # noqa: E402


def _write_bytes(path: Path, data: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def _write_json(path: Path, value) -> None:
    _write_bytes(path, (json.dumps(value, indent=2) + "\n").encode())


def find_ort_library() -> str:
    """The runtime library inside the onnxruntime package, never its providers helper."""
    try:
        import onnxruntime
    except ImportError:
        return ""
    capi = Path(onnxruntime.__file__).resolve().parent / "capi"
    names = sorted(p.name for p in capi.iterdir()
                   if p.name.startswith("libonnxruntime.so") or p.name == "libonnxruntime.dylib")
    return str(capi / names[-1]) if names else ""


def check_models(out: Path, vocab_size: int) -> list[str]:
    """Runs every model on a small batch and compares with the references; returns the mismatches."""
    import numpy as np
    import onnxruntime as ort

    problems = []
    ids = np.array([[2, 120, 4, 130, 4, 140, 3], [2, 150, 4, 160, 3, 0, 0]], dtype=np.int64)
    mask = np.array([[1, 1, 1, 1, 1, 1, 1], [1, 1, 1, 1, 1, 0, 0]], dtype=np.int64)
    types = np.array([[0, 0, 1, 1, 0, 0, 0], [0, 1, 0, 0, 0, 0, 0]], dtype=np.int64)
    pos = np.array([[2, 4, 6], [2, 0, 0]], dtype=np.int64)
    mm = np.array([[True, True, True], [True, False, False]])
    qtype = np.array([0, 2], dtype=np.int64)

    sess = ort.InferenceSession(str(out / "embedder" / "model.onnx"))
    got = sess.run(None, {"input_ids": ids, "attention_mask": mask, "token_type_ids": types})[0]
    if not np.allclose(got, fm.embedder_reference(vocab_size, ids, mask, types), atol=1e-5):
        problems.append("embedder")
    for name in ("keth", "keth_nopool"):
        sess = ort.InferenceSession(str(out / name / "model.onnx"))
        got = sess.run(None, {"input_ids": ids, "attention_mask": mask, "marker_pos": pos,
                              "marker_mask": mm, "qtype": qtype})
        want = fm.keth_reference(vocab_size, ids, mask, pos, mm, qtype)
        for g, w, what in zip(got, want, ("logits", "act_logits", "pooled")):
            if g.shape != w.shape or not np.allclose(g, w, atol=1e-5):
                problems.append(f"{name}/{what}")
    return problems


def main(argv: list[str]) -> int:
    check = "--check" in argv[1:]
    args = [a for a in argv[1:] if a != "--check"]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    out = Path(args[0])
    tok = fm.make_tokenizer()
    tok_json = tok.to_str(pretty=True).encode()
    vocab_size = tok.get_vocab_size(with_added_tokens=True)

    emb = out / "embedder"
    _write_bytes(emb / "model.onnx", fm.embedder_model(vocab_size).SerializeToString())
    _write_bytes(emb / "tokenizer.json", tok_json)
    _write_json(emb / "embedder_config.json", {"max_seq_length": 32})

    for name, pooled in (("keth", True), ("keth_nopool", False)):
        d = out / name
        _write_bytes(d / "model.onnx", fm.keth_model(vocab_size, pooled=pooled).SerializeToString())
        _write_bytes(d / "tokenizer.json", tok_json)
        _write_json(d / "rl_agent_config.json",
                    {"encoder": "tiny-bert", "max_len": 64, "head_max_len": 24,
                     "temperature": [1.0, 1.0, 1.0]})

    broken = out / "broken"
    _write_bytes(broken / "embedder_rank2.onnx",
                 fm.embedder_model(vocab_size, rank2_output=True).SerializeToString())
    for name in fm.BROKEN_EMBEDDERS:
        _write_bytes(broken / f"embedder_{name}.onnx",
                     fm.embedder_model(vocab_size, broken=name).SerializeToString())
    _write_bytes(broken / "keth_act_rank1.onnx",
                 fm.keth_model(vocab_size, act_rank1=True).SerializeToString())
    _write_bytes(broken / "int64_output.onnx", fm.int64_output_model().SerializeToString())

    _write_json(out / "fixtures.json",
                {"vocab_size": vocab_size, "embed_hidden": fm.EMBED_H, "keth_hidden": fm.KETH_H,
                 "special_tokens": {t: tok.token_to_id(t) for t in fm.SPECIAL_TOKENS}})
    _write_bytes(out / "ort_library.txt", find_ort_library().encode())
    if check:
        problems = check_models(out, vocab_size)
        if problems:
            print("fixture models disagree with their references: " + ", ".join(problems),
                  file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
