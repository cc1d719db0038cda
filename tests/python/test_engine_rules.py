"""Engine-wide rules: construction with model directories, and one consistent memory for readers
while writers replace it from other threads."""
import json
import threading

import pytest

import _selvarin

MISSING_FILE = "io error: No such file or directory (os error 2)"


def test_construction_loads_keth_then_embedder_with_the_keth_options(fixtures):
    out, lib = fixtures
    e = _selvarin.Engine(json.dumps({"keth_dir": str(out / "keth"), "embedder_dir": str(out / "embedder"),
                                     "keth": {"ort_dylib": lib, "model_file": "model.onnx"}}))
    stats = json.loads(e.call_json("stats", ""))
    assert stats["keth"]["dir"] == str(out / "keth")
    assert stats["embedder"] == {"dir": str(out / "embedder"), "max_len": 32}


@pytest.mark.parametrize("case", ["keth dir missing", "embedder dir missing after a good keth load",
                                  "keth model file missing"])
def test_a_failed_load_fails_construction(fixtures, case):
    out, lib = fixtures
    config = {
        "keth dir missing": {"keth_dir": str(out / "missing"), "embedder_dir": str(out / "embedder")},
        "embedder dir missing after a good keth load": {"keth_dir": str(out / "keth"),
                                                        "embedder_dir": str(out / "missing")},
        # the keth options' model file is the keth model's only; the embedder never opens it
        "keth model file missing": {"keth_dir": str(out / "keth"), "keth": {"model_file": "nope.onnx"}},
    }[case]
    config.setdefault("keth", {})["ort_dylib"] = lib
    with pytest.raises(ValueError) as info:
        _selvarin.Engine(json.dumps(config))
    if case == "keth model file missing":
        assert str(info.value).startswith("model error: "), str(info.value)
    else:
        assert str(info.value).startswith("io error: "), str(info.value)


def test_embedder_alone_ignores_the_keth_model_file(fixtures):
    out, lib = fixtures
    e = _selvarin.Engine(json.dumps({"embedder_dir": str(out / "embedder"),
                                     "keth": {"ort_dylib": lib, "model_file": "nope.onnx"}}))
    assert json.loads(e.call_json("stats", ""))["keth_loaded"] is False
    assert len(json.loads(e.call_json("embed_text", '{"texts": ["a"]}'))) == 1


BATCH = 4


def batch(tag):
    return json.dumps({"docs": [
        {"format": "atf",
         "text": f"# Step {tag} {i} [ID: s_{tag}_{i}]\n**Action:** run {tag}\n**Input:** in_{tag}_{i}\n"}
        for i in range(BATCH)]})


def test_readers_never_see_a_partly_changed_memory():
    # Every writer changes the memory by whole batches of four records; a reader that saw a store
    # in the middle of a merge, a clear or a restore would count something else.
    engine = _selvarin.Engine('{"auto_density": false}')
    engine.call_json("ingest_batch", batch("base"))
    saved = engine.call_json("snapshot", "")
    errors = []
    stop = threading.Event()

    def writer(n):
        try:
            for round_ in range(30):
                engine.call_json("ingest_batch", batch(f"w{n}r{round_}"))
                if round_ % 10 == 9:
                    engine.call_json("restore", json.dumps({"snapshot": json.loads(saved)}))
                if round_ == 15 and n == 0:
                    engine.call_json("clear", "")
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    def reader():
        try:
            while not stop.is_set():
                stats = json.loads(engine.call_json("stats", ""))
                assert stats["atfs"] % BATCH == 0, stats
                snap = json.loads(engine.call_json("snapshot", ""))
                ids = {atf["id"] for atf in snap["atfs"]}
                assert len(ids) % BATCH == 0
                assert all(src in ids for src, _ in snap["links"]), "link without its record"
                assert set(snap["texts"]) <= ids
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    writers = [threading.Thread(target=writer, args=(n,)) for n in range(3)]
    readers = [threading.Thread(target=reader) for _ in range(3)]
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    assert errors == []
