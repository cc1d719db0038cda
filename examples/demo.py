"""A short tour of the engine: ingest a few documents, then query, read context, walk the graph,
measure density and take a snapshot. Run with `make demo`."""
import json
import os
import pathlib
import sys
import tempfile

import _selvarin

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOCS = ROOT / "examples" / "docs"
sys.path.insert(0, str(ROOT / "tools"))


# A misspelled query that only the fuzzy stage answers: no word of it is a term of the documents.
FUZZY_QUERY = "paymnt gatway"


def call(engine, method, **args):
    return json.loads(engine.call_json(method, json.dumps(args)))


def load_real_embedder(engine, workdir):
    """Attaches the MiniLM sentence embedder that `make demo` installs, when it is there."""
    from real_embedder import make_real_embedder

    # The engine finds ONNX Runtime by asking a Python interpreter where its onnxruntime lives:
    # point it at this one, which has the package.
    os.environ.setdefault("VOND_PYTHON", sys.executable)
    directory = make_real_embedder(pathlib.Path(workdir) / "embedder")
    if directory is None:
        print("embedder: not installed; the memory answers lexically only")
        return False
    engine.call_json("load_embedder", json.dumps({"dir": str(directory)}))
    print("embedder:", json.loads(engine.call_json("stats", ""))["embedder"])
    return True


def decide_with_fixture_model(engine, workdir):
    """Loads the tiny keth model that tools/ generates and asks it typed questions. The network is a
    test fixture with made-up weights, so its answers show the reply shape, not judgement."""
    try:
        import make_fixtures
    except ImportError:
        print("predict: the fixture generator needs the test packages (onnx, tokenizers)")
        return
    out = pathlib.Path(workdir) / "fixtures"
    if make_fixtures.main(["make_fixtures.py", str(out)]) != 0:
        print("predict: could not generate the fixture model")
        return
    engine.call_json("load_keth", json.dumps({"dir": str(out / "keth")}))
    questions = {
        "route": {"type": "choice", "instructions": "which team should handle this",
                  "criteria": {"billing": "payments and refunds", "logistics": "stock and shipping"}},
        "urgent": {"type": "noul", "instructions": "does the customer need an answer today"},
    }
    state = {"ticket": "my card was charged twice for one order"}
    reply = call(engine, "predict", state=state, questions=questions)
    # The fixture's weights are random: say so beside each answer, lest it read as judgement.
    for qid, answer in reply["answers"].items():
        print(f"predict {qid}:", answer, "(untrained keth model: random weights)")


def few_shot_with_real_embedder(engine, dense):
    """Learns sentences of Python's own documentation topics with the real embedder, decides
    held-out ones from their nearest learned neighbours and compares with a plain numpy kNN vote."""
    if not dense or not json.loads(engine.call_json("stats", ""))["keth_loaded"]:
        print("few-shot: needs the embedder and a keth model")
        return
    import few_shot

    k = 5
    learned, rows = few_shot.run(engine, k=k)
    right = sum(got == topic for _, topic, got, _ in rows)
    agree = sum(got == knn for _, _, got, knn in rows if knn is not None)
    compared = sum(knn is not None for *_, knn in rows)
    # The options make every answer the count vote of the nearest learned sentences in the
    # embedder's space: the untrained keth model decides none of them.
    print(f"few-shot (answers: the vote of the {k} nearest learned sentences by the MiniLM embedder, "
          f"not the untrained keth model): learned {learned['stored']}; held-out {right}/{len(rows)} "
          f"in their own topic; numpy kNN agrees on {agree}/{compared} clear votes")
    sentence, topic, got, _ = rows[0]
    print(f"  e.g. {sentence[:70]!r}... -> {got} (from {topic})")


def ingest_examples(engine):
    """Ingests the documents of examples/docs in one batch; returns (document count, reply)."""
    docs = [{"text": p.read_text(encoding="utf-8"), "source": p.stem,
             "format": "text" if p.suffix == ".txt" else "auto"}
            for p in sorted(DOCS.iterdir())]
    return len(docs), call(engine, "ingest_batch", docs=docs)


def main():
    engine = _selvarin.Engine()
    workdir = tempfile.TemporaryDirectory()
    dense = load_real_embedder(engine, workdir.name)
    count, report = ingest_examples(engine)
    print(f"_selvarin {_selvarin.__version__}: ingested {count} documents ->", report["ingest"])
    print("density pass:", report["density"])

    queries = ["charge card", "refund approval", "stock reservation expired", FUZZY_QUERY]
    if dense:
        queries.append("reimburse the buyer")  # shares no word with the record it should find
    for q in queries:
        r = call(engine, "query", q=q, k=3)
        hits = ", ".join(f"{h['id']} ({h['score']:.3f})" for h in r["hits"])
        read_as = "; read as " + ", ".join(f"{word}->{term}" for word, term, _ in r["corrections"]) \
            if r.get("corrections") else ""
        print(f"query {q!r:30} stage={r['stage']:9} confidence={r['confidence']:.3f} hits: {hits}{read_as}")

    ctx = call(engine, "context", q="how is a card charged", k=2, max_chars=300)
    print("context:", ctx["context"].replace("\n", " | "))
    walk = call(engine, "traverse", start="charge_card", hops=1, limit=10)
    print("traverse charge_card:", [n["id"] for n in walk["nodes"]])

    measured = call(engine, "density")
    print(f"density: passes={measured['passes']} recall={measured['probe_recall']} "
          f"functions={measured['functions']} nodes={measured['nodes']}")
    snapshot = engine.call_json("snapshot", "")
    print(f"snapshot: {len(snapshot)} bytes; stats:", engine.call_json("stats", ""))
    decide_with_fixture_model(engine, workdir.name)
    few_shot_with_real_embedder(engine, dense)
    try:
        engine.call_json("query", "{}")
    except ValueError as error:
        print("an error, as Python sees it:", error)


if __name__ == "__main__":
    main()
