#!/usr/bin/env python3
"""Builds a keth model directory whose body is the real MiniLM encoder, for benchmarks and tests.

    minilm_keth.py OUTDIR

The encoder is the all-MiniLM-L6-v2 ONNX export (int8 weights) and its tokenizer, both taken from
the packages that tools/real_embedder.py reads. Small heads are composed onto its
"last_hidden_state" [B, L, 384]:

    logits[b, m]     = hidden[b, marker_pos[b, m]] . WL + QB[qtype[b]]   where marker_mask, else -1000
    act_logits[b, :] = hidden[b, 0] @ WA + BA
    pooled[b, :]     = sum_t hidden[b, t] * mask[b, t] / max(sum_t mask[b, t], 1)

with fixed pseudo-random head weights (seed 12). "token_type_ids" is fed zeros inside the graph, so
the model takes exactly the keth inputs "input_ids", "attention_mask", "marker_pos", "marker_mask"
and "qtype". The answers mean nothing; a row costs what a row of a small real decision model costs.

OUTDIR/model.onnx             the composed model
OUTDIR/tokenizer.json         the MiniLM tokenizer, its own truncation and padding switched off
                              (the row builder fixes the row length itself)
OUTDIR/tokenizer_config.json  the [CLS], [SEP], [MASK] and [PAD] tokens
OUTDIR/rl_agent_config.json   encoder name, max_len 256, head_max_len 96, temperatures 1.0

Exits with status 3 (and `make_minilm_keth` returns None) when a package is missing. Idempotent:
files are written under a temporary name and renamed.
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import real_embedder  # noqa: E402

HIDDEN = 384
SEED = 12
CONFIG = {"encoder": "minilm-l6-keth", "max_len": 256, "head_max_len": 96, "temperature": [1.0, 1.0, 1.0]}
SPECIALS = {"cls_token": "[CLS]", "sep_token": "[SEP]", "mask_token": "[MASK]", "pad_token": "[PAD]"}


def head_weights():
    """(WL [H, 1], QB [3], WA [H, 2], BA [2]) as float32."""
    import numpy as np
    rng = np.random.default_rng(SEED)
    wl = (rng.standard_normal((HIDDEN, 1)) * (8.0 / np.sqrt(HIDDEN))).astype(np.float32)
    qb = np.array([0.0, 0.25, -0.25], dtype=np.float32)
    wa = (rng.standard_normal((HIDDEN, 2)) * (1.0 / np.sqrt(HIDDEN))).astype(np.float32)
    ba = np.array([0.1, -0.1], dtype=np.float32)
    return wl, qb, wa, ba


def compose(encoder_path: Path):
    """The encoder graph with the keth inputs and the three heads."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    model = onnx.load(str(encoder_path))
    g = model.graph
    names = [i.name for i in g.input]
    assert {"input_ids", "attention_mask", "token_type_ids"} <= set(names), names
    assert "last_hidden_state" in [o.name for o in g.output]

    p = "keth_head/"
    wl, qb, wa, ba = head_weights()
    consts = {
        p + "WL": wl, p + "QB": qb, p + "WA": wa, p + "BA": ba,
        p + "zero_i": np.array(0, dtype=np.int64),
        p + "zero_idx": np.array(0, dtype=np.int64),
        p + "axis_last": np.array([-1], dtype=np.int64),
        p + "axis_1": np.array([1], dtype=np.int64),
        p + "one_f": np.array(1.0, dtype=np.float32),
        p + "neg": np.array(-1000.0, dtype=np.float32),
    }
    g.initializer.extend(numpy_helper.from_array(v, k) for k, v in consts.items())

    # token_type_ids becomes an inner value: zeros shaped like input_ids.
    kept = [i for i in g.input if i.name != "token_type_ids"]
    del g.input[:]
    g.input.extend(kept)
    front = [helper.make_node("Mul", ["input_ids", p + "zero_i"], ["token_type_ids"], name=p + "types")]
    g.input.extend([
        helper.make_tensor_value_info("marker_pos", TensorProto.INT64, ["batch", "markers"]),
        helper.make_tensor_value_info("marker_mask", TensorProto.BOOL, ["batch", "markers"]),
        helper.make_tensor_value_info("qtype", TensorProto.INT64, ["batch"]),
    ])
    h = "last_hidden_state"
    heads = [
        # logits: a linear score of the hidden vector at each marker, plus a bias per question kind
        helper.make_node("Unsqueeze", ["marker_pos", p + "axis_last"], [p + "pos3"]),
        helper.make_node("GatherND", [h, p + "pos3"], [p + "at_markers"], batch_dims=1),
        helper.make_node("MatMul", [p + "at_markers", p + "WL"], [p + "score3"]),
        helper.make_node("Squeeze", [p + "score3", p + "axis_last"], [p + "score"]),
        helper.make_node("Gather", [p + "QB", "qtype"], [p + "qbias"], axis=0),
        helper.make_node("Unsqueeze", [p + "qbias", p + "axis_last"], [p + "qbias2"]),
        helper.make_node("Add", [p + "score", p + "qbias2"], [p + "scored"]),
        helper.make_node("Where", ["marker_mask", p + "scored", p + "neg"], ["logits"]),
        # act_logits: a linear head on the first token
        helper.make_node("Gather", [h, p + "zero_idx"], [p + "first"], axis=1),
        helper.make_node("MatMul", [p + "first", p + "WA"], [p + "act_lin"]),
        helper.make_node("Add", [p + "act_lin", p + "BA"], ["act_logits"]),
        # pooled: the masked mean of the hidden vectors
        helper.make_node("Cast", ["attention_mask"], [p + "maskf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", [p + "maskf", p + "axis_last"], [p + "mask3"]),
        helper.make_node("Mul", [h, p + "mask3"], [p + "masked"]),
        helper.make_node("ReduceSum", [p + "masked", p + "axis_1"], [p + "sum"], keepdims=0),
        helper.make_node("ReduceSum", [p + "maskf", p + "axis_1"], [p + "count"], keepdims=1),
        helper.make_node("Max", [p + "count", p + "one_f"], [p + "count1"]),
        helper.make_node("Div", [p + "sum", p + "count1"], ["pooled"]),
    ]
    nodes = front + list(g.node) + heads
    del g.node[:]
    g.node.extend(nodes)
    del g.output[:]
    g.output.extend([
        helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "markers"]),
        helper.make_tensor_value_info("act_logits", TensorProto.FLOAT, ["batch", 2]),
        helper.make_tensor_value_info("pooled", TensorProto.FLOAT, ["batch", HIDDEN]),
    ])
    onnx.checker.check_model(model)
    return model


def _write(path: Path, data: bytes) -> None:
    tmp = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def make_minilm_keth(out: Path) -> Path | None:
    """Writes the directory and returns it, or None when a package is missing."""
    found = real_embedder.sources()
    if found is None:
        return None
    encoder, tokenizer, _ = found
    out.mkdir(parents=True, exist_ok=True)
    if not (out / "model.onnx").exists():
        _write(out / "model.onnx", compose(encoder).SerializeToString())
    tok = json.loads(tokenizer.read_text(encoding="utf-8"))
    tok["truncation"] = None
    tok["padding"] = None
    _write(out / "tokenizer.json", json.dumps(tok, ensure_ascii=False).encode())
    _write(out / "tokenizer_config.json", (json.dumps(SPECIALS) + "\n").encode())
    _write(out / "rl_agent_config.json", (json.dumps(CONFIG) + "\n").encode())
    return out


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    made = make_minilm_keth(Path(argv[1]))
    if made is None:
        print("missing package: see tools/real_embedder.py", file=sys.stderr)
        return 3
    print(made)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
