"""The sentence embedder through the engine: `load_embedder`, `embed_text`, `stats`, and the dense
side of the memory (function vectors, dense stage, fusion) across attach, clear and restore.

The fixture model (tools/fixture_models.py) has a closed-form hidden state, so every vector is
recomputed here with the `tokenizers` package and numpy. The real model (all-MiniLM-L6-v2 from two
PyPI packages, assembled by tools/real_embedder.py) is checked against the usual mean-pooling
pipeline written with `tokenizers` + `onnxruntime` + numpy, and on a paraphrase that shares no word
with the memory.
"""
import json
import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import _selvarin

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import fixture_models as fm  # noqa: E402
import real_embedder  # noqa: E402

MAX_LEN = 32  # the fixture embedder's max_seq_length


@pytest.fixture(scope="session")
def tokenizer(fixtures):
    from tokenizers import Tokenizer
    tok = Tokenizer.from_file(str(fixtures[0] / "embedder" / "tokenizer.json"))
    tok.enable_truncation(MAX_LEN)
    tok.no_padding()
    return tok


def call(engine, method, args=None):
    return json.loads(engine.call_json(method, json.dumps(args if args is not None else {})))


def error_of(engine, method, args):
    with pytest.raises(ValueError) as info:
        engine.call_json(method, json.dumps(args))
    return str(info.value)


def load(engine, fixtures, directory=None, **options):
    out, lib = fixtures
    options.setdefault("ort_dylib", lib)
    reply = engine.call_json("load_embedder", json.dumps(
        {"dir": str(directory or out / "embedder"), "options": options}))
    assert reply == '{"ok":true}'


@pytest.fixture
def engine(fixtures):
    e = _selvarin.Engine()
    load(e, fixtures)
    return e


def reference_vectors(tokenizer, vocab_size, texts):
    """Mean pooling over each text's tokens and normalisation, in float32, one text at a time."""
    out = []
    for text in texts:
        enc = tokenizer.encode(text)
        ids = np.array([enc.ids], dtype=np.int64)
        types = np.array([enc.type_ids], dtype=np.int64)
        mask = np.ones_like(ids)
        hidden = fm.embedder_reference(vocab_size, ids, mask, types)[0]
        mean = hidden.sum(axis=0, dtype=np.float32) / np.float32(max(len(enc.ids), 1e-9))
        norm = np.float32(np.sqrt(np.sum(mean * mean, dtype=np.float32)))
        out.append(mean / max(norm, np.float32(1e-12)))
    return np.array(out, dtype=np.float32)


def vocab_size(fixtures):
    return json.loads((fixtures[0] / "fixtures.json").read_text())["vocab_size"]


def record(rid, action, logic, data="ledger"):
    return f"# Record [ID: {rid}]\n**Action:** {action}\n**Data:** {data}\n**Logic:** {logic}\n"


MEMORY = "\n".join([
    record("read_file", "read a file from disk", "open the path then read every byte"),
    record("write_file", "write a file to disk", "open the path then write the buffer"),
    record("send_mail", "send an email message", "connect to the server and deliver"),
])


def dense_text(hit):
    return hit["label"].replace("_", " ") + "\n" + hit.get("text", "")


# ---- embed_text on the fixture model ----

def test_embed_text_matches_the_numpy_reference(engine, fixtures, tokenizer):
    words = ["hello", "world", "read", "write", "open", "close", "agent", "memory", "héllo", "Wörld!"]
    texts = ["", "hello", "hello world read", "HELLO world", "a" * 300, " ".join(words * 6)]
    texts += [" ".join(words[i % 7:(i % 7) + i % 5]) for i in range(70)]  # two batches
    got = np.array(call(engine, "embed_text", {"texts": texts}), dtype=np.float64)
    want = reference_vectors(tokenizer, vocab_size(fixtures), texts)
    assert got.shape == want.shape == (len(texts), fm.EMBED_H)
    np.testing.assert_allclose(got, want, atol=2e-6)


def test_embed_text_reply_form(engine):
    assert engine.call_json("embed_text", '{"texts": []}') == "[]"
    text = engine.call_json("embed_text", '{"texts": ["hello", "world"]}')
    vectors = json.loads(text)
    assert len(vectors) == 2 and all(len(v) == fm.EMBED_H for v in vectors)
    # Every component is a 32-bit value widened exactly and written shortest for 64 bits.
    for v in vectors:
        for x in v:
            assert float(np.float32(x)) == x
            assert repr(x) in text
        assert abs(sum(x * x for x in v) - 1.0) < 1e-6


# ---- loading ----

def test_stats_reports_the_embedder_last(fixtures):
    e = _selvarin.Engine()
    load(e, fixtures)
    stats = e.call_json("stats", "")
    assert stats == ('{"atfs":0,"nodes":0,"edges":0,"blocks":0,"vocabulary":0,"keth_loaded":false,'
                     '"embedder":{"dir":' + json.dumps(str(fixtures[0] / "embedder")) + ',"max_len":32}}')


def test_stats_with_both_models_and_a_later_embedder_load(fixtures):
    out, lib = fixtures
    both = _selvarin.Engine(json.dumps({"keth_dir": str(out / "keth"), "embedder_dir": str(out / "embedder"),
                                        "keth": {"ort_dylib": lib}}))
    assert list(call(both, "stats")) == ["atfs", "nodes", "edges", "blocks", "vocabulary", "keth_loaded",
                                         "system1", "experience_cases", "keth", "embedder"]
    # An embedder loaded after the keth model joins the stats; the decider section stays as it was.
    later = _selvarin.Engine()
    later.call_json("load_keth", json.dumps({"dir": str(out / "keth"), "options": {"ort_dylib": lib}}))
    before = call(later, "stats")
    load(later, fixtures)
    after = call(later, "stats")
    assert "embedder" not in before and after["embedder"]["max_len"] == 32
    assert {k: v for k, v in after.items() if k != "embedder"} == before


def _copy_dir(src, dst, skip=()):
    dst.mkdir()
    for f in src.iterdir():
        if f.name not in skip:
            (dst / f.name).write_bytes(f.read_bytes())
    return dst


@pytest.mark.parametrize("case, prefix", [
    ("no dir", "io error: No such file or directory (os error 2)"),
    ("no config", "io error: No such file or directory (os error 2)"),
    ("empty config", "json error: missing field `max_seq_length` at line 1 column 2"),
    ("empty array config", "json error: invalid length 0, expected struct Cfg with 1 element"),
    ("config not UTF-8", "io error: stream did not contain valid UTF-8"),
    ("no tokenizer", "model error: tokenizer: "),
    ("broken tokenizer", "model error: tokenizer: "),
    ("no model", "model error: "),
])
def test_load_failures_keep_the_previous_embedder(engine, fixtures, tmp_path, case, prefix):
    src = fixtures[0] / "embedder"
    target = tmp_path / "emb"
    if case != "no dir":
        skip = {"no config": {"embedder_config.json"}, "no tokenizer": {"tokenizer.json"},
                "no model": {"model.onnx"}}.get(case, ())
        _copy_dir(src, target, skip)
    if case == "empty config":
        (target / "embedder_config.json").write_text("{}")
    if case == "empty array config":
        (target / "embedder_config.json").write_text("[]")
    if case == "config not UTF-8":
        (target / "embedder_config.json").write_bytes(b'{"note": "caf\xe9", "max_seq_length": 8}')
    if case == "broken tokenizer":
        (target / "tokenizer.json").write_text('{"model": 5}')
    before = engine.call_json("stats", "")
    message = error_of(engine, "load_embedder", {"dir": str(target), "options": {"ort_dylib": fixtures[1]}})
    assert message.startswith(prefix), message
    assert engine.call_json("stats", "") == before


# Runs in a child interpreter under an address-space limit, so that a reader without bounds fails
# there instead of exhausting the machine. A helper thread feeds any reader that opens a FIFO (its
# non-blocking open for writing succeeds only once a reader waits) with the case's text, so a reader
# that blocks on a FIFO ends with some other outcome instead of hanging the test.
_SPECIAL_FILE_SCRIPT = """
import json, os, resource, sys, threading, _selvarin
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, resource.RLIM_INFINITY))
cases, lib = json.loads(sys.argv[1]), sys.argv[2]
stop = threading.Event()
def feed_fifo_readers():
    while not stop.wait(0.005):
        for case in cases:
            try:
                fd = os.open(case["fifo"], os.O_WRONLY | os.O_NONBLOCK)
            except (KeyError, OSError):
                continue
            os.write(fd, case["feed"].encode())
            os.close(fd)
threading.Thread(target=feed_fifo_readers, daemon=True).start()
out = []
for case in cases:
    try:
        if case["how"] == "construct":
            _selvarin.Engine(json.dumps({"embedder_dir": case["dir"], "keth": {"ort_dylib": lib}}))
            out.append("ok")
        else:
            out.append(_selvarin.Engine().call_json(
                case["how"], json.dumps({"dir": case["dir"], "options": {"ort_dylib": lib}})))
    except BaseException as exc:
        out.append(type(exc).__name__ + ": " + str(exc))
stop.set()
print(json.dumps(out))
"""

NOT_REGULAR = "io error: not a regular file: {path}"


@pytest.mark.memory_limits  # its child runs under an address-space limit
@pytest.mark.parametrize("how, model, name, kind, expected", [
    ("load_embedder", "embedder", "embedder_config.json", "fifo", NOT_REGULAR),
    ("load_embedder", "embedder", "embedder_config.json", "/dev/zero", NOT_REGULAR),
    ("load_embedder", "embedder", "embedder_config.json", "huge", "io error: file larger than 67108864 bytes: {path}"),
    ("load_embedder", "embedder", "tokenizer.json", "fifo", "model error: tokenizer: cannot read {path}: "
                                                            "not a regular file"),
    ("load_embedder", "embedder", "tokenizer.json", "/dev/urandom", "model error: tokenizer: cannot read {path}: "
                                                                    "not a regular file"),
    ("load_embedder", "embedder", "model.onnx", "fifo", NOT_REGULAR),
    ("load_embedder", "embedder", "model.onnx", "/dev/zero", NOT_REGULAR),
    ("construct", "embedder", "embedder_config.json", "fifo", NOT_REGULAR),
    ("load_keth", "keth", "rl_agent_config.json", "fifo", NOT_REGULAR),
    ("load_keth", "keth", "tokenizer.json", "/dev/zero", "model error: tokenizer: cannot read {path}: "
                                                         "not a regular file"),
    ("load_keth", "keth", "model.onnx", "fifo", NOT_REGULAR),
    # The special-token names are optional: an unreadable file leaves the defaults.
    ("load_keth", "keth", "tokenizer_config.json", "fifo", '{"ok":true}'),  # read, it would fail the load
])
def test_model_directories_read_only_bounded_regular_files(fixtures, tmp_path, how, model, name, kind,
                                                           expected):
    target = _copy_dir(fixtures[0] / model, tmp_path / "dir", skip={name})
    path = target / name
    case = {"how": how, "dir": str(target)}
    if kind == "fifo":
        os.mkfifo(path)
        case.update(fifo=str(path), feed='{"cls_token": "[NOT IN THE VOCABULARY]"}')
    elif kind == "huge":  # sparse: no disk space spent
        with open(path, "wb") as f:
            f.truncate((64 << 20) + 1)
    else:  # a symlink to the device: links are followed
        path.symlink_to(kind)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", _SPECIAL_FILE_SCRIPT, json.dumps([case]), fixtures[1]],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    [got] = json.loads(done.stdout)
    want = expected.replace("{path}", str(path))
    assert got == (want if want.startswith("{") else "ValueError: " + want)


def test_reply_floats_use_exponents_only_below_1e_5(engine):
    # Thousands of fixture vectors hold components of every magnitude; the reply writes each
    # from 1e-5 up in plain decimals and only smaller ones with an exponent.
    import itertools
    import re
    words = [w for w in fm.vocabulary() if w.isalpha() and len(w) > 1][:40]
    texts = [" ".join(c) for c in itertools.combinations(words, 3)]
    reply = engine.call_json("embed_text", json.dumps({"texts": texts}))
    numbers = re.findall(r"-?[0-9][0-9.e+-]*", reply)
    plain = [n for n in numbers if 1e-5 <= abs(float(n)) < 1e-4]
    tiny = [n for n in numbers if 0 < abs(float(n)) < 1e-5]
    assert plain and tiny, (len(plain), len(tiny))
    assert [n for n in plain if "e" in n] == []
    assert [n for n in tiny if "e-" not in n] == []


def test_failed_runtime_is_reported_first_and_for_good(fixtures, tmp_path):
    # The runtime's outcome is per process, so this runs in a fresh interpreter.
    script = (
        "import json, sys, _selvarin\n"
        "e = _selvarin.Engine()\n"
        "for d, lib in ((sys.argv[1], '/no/such/libonnxruntime.so'), (sys.argv[2], sys.argv[3])):\n"
        "    try:\n"
        "        e.call_json('load_embedder', json.dumps({'dir': d, 'options': {'ort_dylib': lib}}))\n"
        "        print('ok')\n"
        "    except ValueError as exc:\n"
        "        print(exc)\n"
    )
    env = dict(os.environ)
    env.pop("ORT_DYLIB_PATH", None)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "missing"),
                          str(fixtures[0] / "embedder"), fixtures[1]],
                         capture_output=True, text=True, env=env, timeout=120)
    first, second = out.stdout.splitlines()
    # Reported before the missing directory is noticed, and again for a good directory and library.
    assert first.startswith("model error: ") and "io error" not in first
    assert second == first


def test_model_file_option_is_ignored_and_threads_are_accepted(fixtures, tokenizer):
    e = _selvarin.Engine()
    load(e, fixtures, model_file="nope.onnx", intra_threads=2, max_rows_per_pass=0)
    got = np.array(call(e, "embed_text", {"texts": ["hello world"]}))
    np.testing.assert_allclose(got, reference_vectors(tokenizer, vocab_size(fixtures), ["hello world"]),
                               atol=2e-6)


def test_construction_with_embedder_dir(fixtures):
    out, lib = fixtures
    e = _selvarin.Engine(json.dumps({"embedder_dir": str(out / "embedder"),
                                     "keth": {"ort_dylib": lib, "intra_threads": 1}}))
    assert call(e, "stats")["embedder"] == {"dir": str(out / "embedder"), "max_len": 32}
    with pytest.raises(ValueError) as info:
        _selvarin.Engine(json.dumps({"embedder_dir": str(out / "missing")}))
    assert str(info.value) == f"io error: No such file or directory (os error 2): {out / 'missing' / 'embedder_config.json'}"


# ---- dense memory ----

def test_query_gains_a_dense_side_that_matches_the_vectors(engine):
    call(engine, "ingest", {"text": MEMORY})
    stages = set()
    for q in ["zzzz qqqq", "disk", "the"]:
        result = call(engine, "query", {"q": q, "k": 3})
        stages.add(result["stage"])
        assert "dense_similarity" in result, q
        if result["stage"] == "dense":
            # The best similarity is the dot product of the query with the top hit's vector.
            top = result["hits"][0]
            qv, nv = call(engine, "embed_text", {"texts": [q, dense_text(top)]})
            assert result["dense_similarity"] == pytest.approx(float(np.dot(qv, nv)), abs=1e-6)
            assert top["score"] == 1.0 and not result["handoff"]
            assert result["confidence"] == pytest.approx(min(1.0, 0.5 * result["dense_similarity"]))
    assert stages == {"dense", "exact"}


def test_dense_stage_replaces_the_hub_only_with_support(fixtures):
    out, lib = fixtures
    low = _selvarin.Engine(json.dumps({"dense_min_similarity": -1.0}))
    high = _selvarin.Engine(json.dumps({"dense_min_similarity": 1.5}))
    for e in (low, high):
        load(e, fixtures)
        call(e, "ingest", {"text": MEMORY})
    q = {"q": "zzzz", "k": 2}
    assert call(low, "query", q)["stage"] == "dense"
    hub = call(high, "query", q)
    assert hub["stage"] == "hub" and hub["handoff"] and "dense_similarity" in hub


def test_context_uses_the_dense_side(fixtures):
    e = _selvarin.Engine(json.dumps({"dense_min_similarity": -1.0}))
    plain = _selvarin.Engine(json.dumps({"dense_min_similarity": -1.0}))
    load(e, fixtures)
    for engine in (e, plain):
        call(engine, "ingest", {"text": MEMORY})
    ctx = call(e, "context", {"q": "zzzz", "k": 2})
    assert ctx["stage"] == "dense" and ctx["matched"] and not ctx["handoff"] and ctx["context"]
    assert call(plain, "context", {"q": "zzzz", "k": 2})["stage"] == "hub"


def test_embedder_attached_after_ingestion_embeds_the_memory(fixtures):
    e = _selvarin.Engine(json.dumps({"dense_min_similarity": -1.0}))
    call(e, "ingest", {"text": MEMORY})
    assert "dense_similarity" not in call(e, "query", {"q": "zzzz"})
    load(e, fixtures)
    assert call(e, "query", {"q": "zzzz"})["stage"] == "dense"


def test_clear_and_restore_keep_the_embedder(engine):
    call(engine, "ingest", {"text": MEMORY})
    snapshot = call(engine, "snapshot")
    before = call(engine, "query", {"q": "zzzz", "k": 3})
    engine.call_json("clear", "")
    assert call(engine, "query", {"q": "zzzz"})["stage"] == "empty_memory"
    call(engine, "restore", {"snapshot": snapshot})
    assert call(engine, "query", {"q": "zzzz", "k": 3}) == before
    engine.call_json("clear", "")
    call(engine, "ingest", {"text": MEMORY})
    assert call(engine, "query", {"q": "zzzz", "k": 3}) == before


@pytest.mark.parametrize("write", [
    ("ingest", {"text": record("read_file", "read a file from disk", "open the path then read every byte")}),
    ("ingest", {"text": record("copy_file", "copy a file", "read it then write it")}),
    ("ingest", {"text": "A passage about nothing in particular.", "format": "text"}),
    ("ingest_batch", {"docs": [{"text": record("write_file", "store a letter", "deliver it")}]}),
    ("ensure_density", {}),
], ids=["same record again", "new record", "text", "batch redefining", "ensure_density"])
def test_later_writes_keep_the_vectors_of_untouched_records(engine, write):
    """Every write is staged on a copy of the memory; the copy must carry the vectors of the
    records it does not change."""
    call(engine, "ingest", {"text": MEMORY})
    # The text embedded for the mail record: it is its own best match, before and after.
    q = dense_text(call(engine, "query", {"q": "send_mail"})["hits"][0])
    before = call(engine, "query", {"q": q, "k": 3})
    call(engine, write[0], write[1])
    after = call(engine, "query", {"q": q, "k": 3})
    assert before["dense_similarity"] == pytest.approx(1.0, abs=1e-6)
    assert after["dense_similarity"] == before["dense_similarity"]


def test_failing_embedder_leaves_queries_lexical(fixtures, tmp_path):
    # The rank-2 model loads, but every embedding fails: no dense rows, no dense side.
    broken = _copy_dir(fixtures[0] / "embedder", tmp_path / "broken", {"model.onnx"})
    (broken / "model.onnx").write_bytes((fixtures[0] / "broken" / "embedder_rank2.onnx").read_bytes())
    plain = _selvarin.Engine()
    failing = _selvarin.Engine()
    load(failing, fixtures, broken)
    for e in (plain, failing):
        call(e, "ingest", {"text": MEMORY})
    for q in ["disk", "zzzz", "file write"]:
        for method in ("query", "context"):
            args = json.dumps({"q": q})
            assert failing.call_json(method, args) == plain.call_json(method, args), (method, q)
    assert error_of(failing, "embed_text", {"texts": ["disk"]}).startswith("model error: ")


def test_concurrent_queries_embeddings_and_loads(fixtures):
    e = _selvarin.Engine(json.dumps({"dense_min_similarity": -1.0}))
    load(e, fixtures)
    call(e, "ingest", {"text": MEMORY})
    want_query = e.call_json("query", '{"q": "zzzz", "k": 3}')
    want_vectors = e.call_json("embed_text", '{"texts": ["hello", "world"]}')
    failures = []

    def worker(i):
        try:
            for _ in range(20):
                if i == 0:
                    load(e, fixtures)
                elif i % 2:
                    assert e.call_json("query", '{"q": "zzzz", "k": 3}') == want_query
                else:
                    assert e.call_json("embed_text", '{"texts": ["hello", "world"]}') == want_vectors
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(repr(exc))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# ---- the real model ----

@pytest.fixture(scope="session")
def real_dir(tmp_path_factory, fixtures):
    made = real_embedder.make_real_embedder(tmp_path_factory.mktemp("real_embedder"))
    if made is None:
        pytest.skip("the real embedder packages are not installed")
    return made


@pytest.fixture(scope="session")
def real_engine(real_dir, fixtures):
    e = _selvarin.Engine()
    load(e, fixtures, real_dir)
    return e


def mean_pooling_reference(model_dir, texts, batch=64):
    """The sentence-transformers recipe with tokenizers + onnxruntime + numpy."""
    import onnxruntime as ort
    from tokenizers import Tokenizer
    max_len = json.loads((model_dir / "embedder_config.json").read_text())["max_seq_length"]
    tok = Tokenizer.from_file(str(model_dir / "tokenizer.json"))
    tok.enable_truncation(max_len)
    tok.enable_padding(pad_id=0, pad_token="[PAD]")
    session = ort.InferenceSession(str(model_dir / "model.onnx"), providers=["CPUExecutionProvider"])
    out = []
    for start in range(0, len(texts), batch):
        encs = tok.encode_batch(texts[start:start + batch])
        ids = np.array([e.ids for e in encs], dtype=np.int64)
        mask = np.array([e.attention_mask for e in encs], dtype=np.int64)
        types = np.array([e.type_ids for e in encs], dtype=np.int64)
        hidden = session.run(["last_hidden_state"],
                             {"input_ids": ids, "attention_mask": mask, "token_type_ids": types})[0]
        m = mask[..., None].astype(np.float32)
        pooled = (hidden * m).sum(axis=1) / np.clip(m.sum(axis=1), 1e-9, None)
        norms = np.linalg.norm(pooled, axis=1, keepdims=True)
        out.append(pooled / np.clip(norms, 1e-12, None))
    return np.concatenate(out)


REAL_TEXTS = [
    "A man is eating food.",
    "The new movie is awesome",
    "Ünïcödé àccents and naïve café résumé",
    "東京は日本の首都です。",
    "emoji 🚀🔥 and symbols © ™ ±",
    "x",
    "",
    "   ",
    "The quick brown fox jumps over the lazy dog. " * 80,  # truncated to max_seq_length
    "function read_file(path) opens the path and returns its bytes",
] + [f"sentence number {i} about topic {i % 7}" for i in range(70)]


def test_real_vectors_match_mean_pooling_reference(real_engine, real_dir):
    got = np.array(call(real_engine, "embed_text", {"texts": REAL_TEXTS}), dtype=np.float64)
    want = mean_pooling_reference(real_dir, REAL_TEXTS).astype(np.float64)
    assert got.shape == want.shape == (len(REAL_TEXTS), 384)
    cos = (got * want).sum(axis=1) / (np.linalg.norm(got, axis=1) * np.linalg.norm(want, axis=1))
    assert cos.min() >= 0.99999, (cos.argmin(), cos.min())
    np.testing.assert_allclose(np.linalg.norm(got, axis=1), 1.0, atol=1e-5)


def test_real_dense_query_finds_a_paraphrase(real_dir, fixtures):
    e = _selvarin.Engine()
    load(e, fixtures, real_dir)
    memory = "\n".join([
        record("service_automobile", "service the automobile",
               "change the engine oil and rotate the tyres of the vehicle", data="garage"),
        record("bake_bread", "bake bread", "knead the dough and bake it in the oven", data="bakery"),
        record("pay_invoice", "pay an invoice", "transfer money to the supplier account", data="bank"),
    ])
    call(e, "ingest", {"text": memory})
    result = call(e, "query", {"q": "car repair", "k": 3})
    assert result["stage"] == "dense", result
    assert result["hits"][0]["id"] == "F_service_automobile"
    assert result["matched"] and not result["handoff"]
    # Without the embedder nothing lexical connects the query to the memory.
    plain = _selvarin.Engine()
    call(plain, "ingest", {"text": memory})
    assert call(plain, "query", {"q": "car repair", "k": 3})["stage"] == "hub"


# ---- normalizers that multiply text ----

# Eight chained Replace steps, each turning "a" into sixteen: a one-byte text would become 4 GiB.
MULTIPLYING = {"type": "Sequence", "normalizers": [
    {"type": "Replace", "pattern": {"String": "a"}, "content": "a" * 16} for _ in range(8)]}
GROWTH_ERROR = "normalizing would grow the text past {} bytes (16 times its size plus 1048576 bytes)"

# In a child under a 2 GiB address-space limit: a normalizer without the bound runs out of memory
# there instead of taking the machine's.
_MULTIPLYING_SCRIPT = """
import json, resource, sys, _selvarin
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.RLIM_INFINITY))
lib, embedder, keth, added = sys.argv[1:]
QUESTIONS = {"ok": {"type": "noul", "instructions": "is it done"}}
def attempt(engine, method, args):
    try:
        return engine.call_json(method, json.dumps(args))
    except BaseException as exc:
        return type(exc).__name__ + ": " + str(exc)
engine = _selvarin.Engine()
out = [attempt(engine, "load_embedder", {"dir": embedder, "options": {"ort_dylib": lib}}),
       attempt(engine, "embed_text", {"texts": ["a"]}),
       attempt(engine, "embed_text", {"texts": ["b", "bcd " * 1000]}),
       attempt(engine, "load_keth", {"dir": keth}),
       attempt(engine, "predict", {"state": "a", "questions": QUESTIONS}) ==
           attempt(engine, "predict", {"state": "", "questions": QUESTIONS}),
       attempt(engine, "load_embedder", {"dir": added})]
print(json.dumps(out))
"""


@pytest.mark.memory_limits  # its child runs under an address-space limit
def test_normalized_text_growth_is_bounded(fixtures, tmp_path):
    out, lib = fixtures
    dirs = {}
    for name, source, added in [("embedder", "embedder", False), ("keth", "keth", False),
                                ("added", "embedder", True)]:
        target = _copy_dir(out / source, tmp_path / name)
        tok = json.loads((target / "tokenizer.json").read_text())
        tok["normalizer"] = MULTIPLYING
        if added:  # a normalized added token is normalized when the tokenizer loads
            tok["added_tokens"].append({"id": 500, "content": "a", "single_word": False, "lstrip": False,
                                        "rstrip": False, "normalized": True, "special": False})
        (target / "tokenizer.json").write_text(json.dumps(tok))
        dirs[name] = str(target)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", _MULTIPLYING_SCRIPT, lib, dirs["embedder"], dirs["keth"],
                           dirs["added"]], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    loaded, one_a, others, keth_loaded, keth_drops_the_text, added = json.loads(done.stdout)
    assert loaded == keth_loaded == '{"ok":true}'
    # The budget is the whole text's: one byte gives 16 + 1 MiB.
    assert one_a == "ValueError: model error: tokenize: " + GROWTH_ERROR.format(16 + (1 << 20))
    # Text the normalizer does not grow is encoded; the keth encoder drops a text it cannot encode.
    assert len(json.loads(others)) == 2
    assert keth_drops_the_text is True
    assert added == "ValueError: model error: tokenizer: added token: " + GROWTH_ERROR.format(16 + (1 << 20))


# ---- the runtime's own log ----

_FAILING_RUN_SCRIPT = """
import json, sys, _selvarin
engine = _selvarin.Engine()
engine.call_json("load_embedder", json.dumps({"dir": sys.argv[1], "options": {"ort_dylib": sys.argv[2]}}))
try:
    engine.call_json("embed_text", json.dumps({"texts": ["hello world"]}))
except ValueError as exc:
    print(exc)
"""


@pytest.mark.parametrize("level, logged", [(None, False), ("fatal", False), ("error", True), ("verbose", True)])
def test_runtime_records_reach_stderr_only_when_asked(fixtures, tmp_path, level, logged):
    # A model with an input the embedder never feeds: its run fails inside the runtime, which
    # records the failure in its log as an error. Standard error belongs to the host: the
    # runtime writes there only when ORT_LOG asks for its records.
    import onnx
    from onnx import TensorProto, helper
    target = _copy_dir(fixtures[0] / "embedder", tmp_path / "emb")
    model = onnx.load(target / "model.onnx")
    graph = model.graph
    for node in graph.node:
        node.output[:] = ["hidden" if o == "last_hidden_state" else o for o in node.output]
    graph.input.append(helper.make_tensor_value_info("extra", TensorProto.FLOAT, [1]))
    graph.node.append(helper.make_node("Add", ["hidden", "extra"], ["last_hidden_state"]))
    onnx.save(model, target / "model.onnx")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("ORT_LOG", None)
    if level is not None:
        env["ORT_LOG"] = level
    done = subprocess.run([sys.executable, "-c", _FAILING_RUN_SCRIPT, str(target), fixtures[1]],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("model error: "), done.stdout
    assert ("[E:onnxruntime" in done.stderr) == logged, done.stderr[-2000:]
    if not logged:
        assert done.stderr == ""


# ---- the runtime's threads under a CPU mask ----

_MASKED_LOAD_SCRIPT = """
import json, os, sys
os.sched_setaffinity(0, {0})
import _selvarin
lib, keth, embedder = sys.argv[1:]
engine = _selvarin.Engine()
engine.call_json("load_keth", json.dumps({"dir": keth, "options": {"ort_dylib": lib}}))
engine.call_json("load_embedder", json.dumps({"dir": embedder}))
engine.call_json("predict", json.dumps({"state": "the red task", "questions": {"ok": {"type": "noul", "instructions": "done"}}}))
engine.call_json("embed_text", json.dumps({"texts": ["parse the request"]}))
cpus = {}
for tid in os.listdir("/proc/self/task"):
    with open(f"/proc/self/task/{tid}/status") as status:
        cpus[tid] = next(line.split(":")[1].strip() for line in status if line.startswith("Cpus_allowed_list:"))
print(json.dumps(cpus))
"""


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="the machine has one core")
def test_runtime_threads_stay_inside_the_process_cpu_mask(fixtures):
    # Left to choose, the runtime starts a thread per core of the machine and pins each to its core,
    # whatever the process's mask; under a mask of one core, every thread of the process stays on it.
    out, lib = fixtures
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", _MASKED_LOAD_SCRIPT, lib, str(out / "keth"), str(out / "embedder")],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    cpus = json.loads(done.stdout)
    assert set(cpus.values()) == {"0"}, cpus
