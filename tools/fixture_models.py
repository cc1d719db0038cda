"""Tiny ONNX models and tokenizers for the engine's tests.

The models have the exact input and output names, element types and shapes of the real ones (the
sentence embedder and the keth decision model), but their weights follow closed formulas, so a test in
any language can predict every output from the inputs alone.  Every input influences the outputs:

Embedder (hidden size EMBED_H):
    last_hidden_state[b, t, h] = (E[ids[b, t], h] + types[b, t] * WT[h]) + mask[b, t] * WM[h]
    E[v, h] = sin(0.37 v + 0.91 h + 0.5),  WT[h] = 0.25 cos(0.5 h),  WM[h] = 0.1 (h + 1) - 0.4

Keth (hidden size KETH_H):
    pooled[b, h]     = (sum_t K[ids[b, t], h] * mask[b, t]) / max(sum_t mask[b, t], 1)
    nxt[b, m]        = min(marker_pos[b, m] + 1, L - 1)
    base[b, m]       = W[ids[b, nxt[b, m]]] + 0.5 qtype[b] + 0.01 marker_pos[b, m]   (left to right)
    logits[b, m]     = base[b, m] where marker_mask[b, m] else -1000
    act_logits[b, k] = (sum_h pooled[b, h] * A[h, k]) + qtype[b] * Q[k]
    K[v, h] = cos(0.23 v + 0.71 h + 0.3),  W[v] = sin(0.57 v + 0.2),
    A[h, k] = sin(1.1 h + 2.0 k + 0.4),    Q = [0.3, 0.0]

Every weight is computed in 64-bit floats and then rounded to 32 bits.  Ids outside the vocabulary
make the Gather operators fail inside the runtime, which tests use to provoke a runtime error.
"""

from __future__ import annotations

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

EMBED_H = 8
KETH_H = 6
OPSET = 17
IR_VERSION = 8

SPECIAL_TOKENS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
_WORDS = (
    "the a an is are was be of to and or in on at for with what which who how why when where "
    "question choice score noul option options state user item true false yes no not answer "
    "agent memory file read write open close error hello world good bad best worst red green "
    "blue one two three four five six seven eight nine ten task done run stop go wait"
).split()
_CHARS = list("abcdefghijklmnopqrstuvwxyz0123456789") + list("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")


def vocabulary() -> list[str]:
    """The WordPiece vocabulary of the fixtures, in id order (specials first, [PAD] = 0)."""
    vocab = list(SPECIAL_TOKENS)
    vocab += _CHARS
    vocab += ["##" + c for c in _CHARS if c.isalnum()]
    vocab += [w for w in _WORDS if w not in vocab]
    return vocab


def make_tokenizer():
    """A BERT-style WordPiece tokenizer over `vocabulary()` (lower-casing, [CLS] $A [SEP] template)."""
    from tokenizers import Tokenizer, decoders, normalizers, pre_tokenizers, processors
    from tokenizers.models import WordPiece

    vocab = {tok: i for i, tok in enumerate(vocabulary())}
    tok = Tokenizer(WordPiece(vocab, unk_token="[UNK]", max_input_chars_per_word=100))
    tok.normalizer = normalizers.BertNormalizer(lowercase=True)
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    tok.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]",
        pair="[CLS] $A [SEP] $B:1 [SEP]:1",
        special_tokens=[("[CLS]", vocab["[CLS]"]), ("[SEP]", vocab["[SEP]"])],
    )
    tok.decoder = decoders.WordPiece()
    tok.add_special_tokens(SPECIAL_TOKENS)
    return tok


def _f32(x) -> np.ndarray:
    return np.asarray(x, dtype=np.float64).astype(np.float32)


def embedder_weights(vocab_size: int):
    v = np.arange(vocab_size, dtype=np.float64)[:, None]
    h = np.arange(EMBED_H, dtype=np.float64)[None, :]
    e = _f32(np.sin(0.37 * v + 0.91 * h + 0.5))
    hh = np.arange(EMBED_H, dtype=np.float64)
    wt = _f32(0.25 * np.cos(0.5 * hh))
    wm = _f32(0.1 * (hh + 1) - 0.4)
    return e, wt, wm


def keth_weights(vocab_size: int):
    v = np.arange(vocab_size, dtype=np.float64)
    h = np.arange(KETH_H, dtype=np.float64)
    k = _f32(np.cos(0.23 * v[:, None] + 0.71 * h[None, :] + 0.3))
    w = _f32(np.sin(0.57 * v + 0.2))
    a = _f32(np.sin(1.1 * h[:, None] + 2.0 * np.arange(2, dtype=np.float64)[None, :] + 0.4))
    q = _f32([0.3, 0.0])
    return k, w, a, q


def _model(graph) -> onnx.ModelProto:
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="selvarin-fixtures")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def _i64(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.INT64, dims)


def _f(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def _const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


# Broken embedder exports, each made from the good hidden state [B, L, H] by its last nodes: name ->
# (those nodes, the constants they use, the shape the output declares).
BROKEN_EMBEDDERS = {
    "transposed": ([("Transpose", ["hidden"], {"perm": [1, 0, 2]})], {}, ["L", "B", EMBED_H]),
    "double_batch": ([("Concat", ["hidden", "hidden"], {"axis": 0})], {}, ["B2", "L", EMBED_H]),
    "double_length": ([("Concat", ["hidden", "hidden"], {"axis": 1})], {}, ["B", "L2", EMBED_H]),
    "rank4": ([("Unsqueeze", ["hidden", "axis_first"], {})], {"axis_first": [0]}, [1, "B", "L", EMBED_H]),
    "empty_hidden": ([("Slice", ["hidden", "zero", "zero", "axis_last"], {})], {"zero": [0]}, ["B", "L", 0]),
    # The hidden state times its own transpose: [B, L, L], a hidden size that changes with the batch.
    "hidden_is_length": ([("Transpose", ["hidden"], {"perm": [0, 2, 1]}),
                          ("MatMul", ["hidden", "@0"], {})], {}, ["B", "L", "L"]),
}


def embedder_model(vocab_size: int, rank2_output: bool = False, broken: str = "") -> onnx.ModelProto:
    """The embedder; with `rank2_output` the output is summed over H (a broken export of rank 2);
    `broken` names one of BROKEN_EMBEDDERS instead."""
    e, wt, wm = embedder_weights(vocab_size)
    nodes = [
        helper.make_node("Gather", ["E", "input_ids"], ["emb"], axis=0),
        helper.make_node("Cast", ["token_type_ids"], ["typef"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["typef", "axis_last"], ["type3"]),
        helper.make_node("Mul", ["type3", "WT"], ["type_term"]),
        helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["maskf", "axis_last"], ["mask3"]),
        helper.make_node("Mul", ["mask3", "WM"], ["mask_term"]),
        helper.make_node("Add", ["emb", "type_term"], ["sum1"]),
    ]
    extra = []
    if rank2_output:
        nodes += [
            helper.make_node("Add", ["sum1", "mask_term"], ["hidden"]),
            helper.make_node("ReduceSum", ["hidden", "axis_last"], ["last_hidden_state"], keepdims=0),
        ]
        out = _f("last_hidden_state", ["B", "L"])
    elif broken:
        last, constants, dims = BROKEN_EMBEDDERS[broken]
        nodes.append(helper.make_node("Add", ["sum1", "mask_term"], ["hidden"]))
        for i, (op, inputs, attrs) in enumerate(last):  # "@i" names the output of the i-th node
            output = "last_hidden_state" if i == len(last) - 1 else f"@{i}"
            nodes.append(helper.make_node(op, inputs, [output], **attrs))
        extra += [_const(name, np.array(value, dtype=np.int64)) for name, value in constants.items()]
        out = _f("last_hidden_state", dims)
    else:
        nodes.append(helper.make_node("Add", ["sum1", "mask_term"], ["last_hidden_state"]))
        out = _f("last_hidden_state", ["B", "L", EMBED_H])
    graph = helper.make_graph(
        nodes, "embedder",
        [_i64("input_ids", ["B", "L"]), _i64("attention_mask", ["B", "L"]),
         _i64("token_type_ids", ["B", "L"])],
        [out],
        initializer=[_const("E", e), _const("WT", wt), _const("WM", wm),
                     _const("axis_last", np.array([-1], dtype=np.int64))] + extra,
    )
    return _model(graph)


def keth_model(vocab_size: int, pooled: bool = True, act_rank1: bool = False) -> onnx.ModelProto:
    """The keth model; `pooled` adds the optional output, `act_rank1` breaks `act_logits` to rank 1."""
    k, w, a, q = keth_weights(vocab_size)
    nodes = [
        # pooled: masked mean of the token vectors
        helper.make_node("Gather", ["K", "input_ids"], ["tok"], axis=0),
        helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["maskf", "axis_last"], ["mask3"]),
        helper.make_node("Mul", ["tok", "mask3"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "axis_1"], ["tok_sum"], keepdims=0),
        helper.make_node("ReduceSum", ["maskf", "axis_1"], ["count"], keepdims=1),
        helper.make_node("Max", ["count", "one_f"], ["count1"]),
        helper.make_node("Div", ["tok_sum", "count1"], ["pooled_v"]),
        # logits: the weight of the token after each marker, plus qtype and position terms
        helper.make_node("Shape", ["input_ids"], ["ids_shape"]),
        helper.make_node("Gather", ["ids_shape", "one_i"], ["len_l"], axis=0),
        helper.make_node("Sub", ["len_l", "one_i"], ["last_pos"]),
        helper.make_node("Add", ["marker_pos", "one_i"], ["pos1"]),
        helper.make_node("Min", ["pos1", "last_pos"], ["nxt"]),
        helper.make_node("GatherElements", ["input_ids", "nxt"], ["nid"], axis=1),
        helper.make_node("Gather", ["W", "nid"], ["wv"], axis=0),
        helper.make_node("Cast", ["qtype"], ["qf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["qf", "axis_last"], ["qf2"]),
        helper.make_node("Mul", ["qf2", "half"], ["q_term"]),
        helper.make_node("Cast", ["marker_pos"], ["posf"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["posf", "hundredth"], ["pos_term"]),
        helper.make_node("Add", ["wv", "q_term"], ["base1"]),
        helper.make_node("Add", ["base1", "pos_term"], ["base"]),
        helper.make_node("Where", ["marker_mask", "base", "neg"], ["logits"]),
        # act_logits: a linear head on pooled plus a qtype term
        helper.make_node("MatMul", ["pooled_v", "A"], ["act_lin"]),
        helper.make_node("Mul", ["qf2", "Q"], ["act_q"]),
    ]
    if act_rank1:
        nodes += [
            helper.make_node("Add", ["act_lin", "act_q"], ["act_full"]),
            helper.make_node("ReduceSum", ["act_full", "axis_last"], ["act_logits"], keepdims=0),
        ]
        act_out = _f("act_logits", ["B"])
    else:
        nodes.append(helper.make_node("Add", ["act_lin", "act_q"], ["act_logits"]))
        act_out = _f("act_logits", ["B", 2])
    outputs = [_f("logits", ["B", "M"]), act_out]
    if pooled:
        nodes.append(helper.make_node("Identity", ["pooled_v"], ["pooled"]))
        outputs.append(_f("pooled", ["B", KETH_H]))
    graph = helper.make_graph(
        nodes, "keth",
        [_i64("input_ids", ["B", "L"]), _i64("attention_mask", ["B", "L"]),
         _i64("marker_pos", ["B", "M"]),
         helper.make_tensor_value_info("marker_mask", TensorProto.BOOL, ["B", "M"]),
         _i64("qtype", ["B"])],
        outputs,
        initializer=[
            _const("K", k), _const("W", w), _const("A", a), _const("Q", q),
            _const("axis_last", np.array([-1], dtype=np.int64)),
            _const("axis_1", np.array([1], dtype=np.int64)),
            _const("one_f", np.array(1.0, dtype=np.float32)),
            _const("one_i", np.array(1, dtype=np.int64)),
            _const("half", np.array(0.5, dtype=np.float32)),
            _const("hundredth", np.array(0.01, dtype=np.float32)),
            _const("neg", np.array(-1000.0, dtype=np.float32)),
        ],
    )
    return _model(graph)


def int64_output_model() -> onnx.ModelProto:
    """A model whose outputs `logits` and `last_hidden_state` are int64 copies of `input_ids`."""
    graph = helper.make_graph(
        [helper.make_node("Identity", ["input_ids"], ["logits"]),
         helper.make_node("Identity", ["input_ids"], ["last_hidden_state"])],
        "int64_output",
        [_i64("input_ids", ["B", "L"])],
        [_i64("logits", ["B", "L"]), _i64("last_hidden_state", ["B", "L"])],
    )
    return _model(graph)


# ---- numpy references: what the models compute, for tests ----

def embedder_reference(vocab_size, input_ids, attention_mask, token_type_ids) -> np.ndarray:
    e, wt, wm = embedder_weights(vocab_size)
    ids = np.asarray(input_ids, dtype=np.int64)
    t = np.asarray(token_type_ids, dtype=np.float32)[..., None]
    m = np.asarray(attention_mask, dtype=np.float32)[..., None]
    return (e[ids] + t * wt) + m * wm


def keth_reference(vocab_size, input_ids, attention_mask, marker_pos, marker_mask, qtype):
    """Returns (logits [B, M], act_logits [B, 2], pooled [B, H]) as float32 arrays."""
    k, w, a, q = keth_weights(vocab_size)
    ids = np.asarray(input_ids, dtype=np.int64)
    mask = np.asarray(attention_mask, dtype=np.float32)
    pos = np.asarray(marker_pos, dtype=np.int64)
    mm = np.asarray(marker_mask, dtype=bool)
    qf = np.asarray(qtype, dtype=np.float32)
    tok_sum = (k[ids] * mask[..., None]).sum(axis=1)
    pooled = tok_sum / np.maximum(mask.sum(axis=1, keepdims=True), np.float32(1.0))
    nxt = np.minimum(pos + 1, ids.shape[1] - 1)
    nid = np.take_along_axis(ids, nxt, axis=1)
    base = (w[nid] + qf[:, None] * np.float32(0.5)) + pos.astype(np.float32) * np.float32(0.01)
    logits = np.where(mm, base, np.float32(-1000.0)).astype(np.float32)
    act = pooled @ a + qf[:, None] * q
    return logits, act.astype(np.float32), pooled.astype(np.float32)
