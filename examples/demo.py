"""A short tour of the engine: ingest a few documents, then query, read context, walk the graph,
measure density and take a snapshot. Run with `make demo`."""
import json
import pathlib

import _selvarin

DOCS = pathlib.Path(__file__).parent / "docs"


def call(engine, method, **args):
    return json.loads(engine.call_json(method, json.dumps(args)))


def main():
    engine = _selvarin.Engine()
    docs = [{"text": p.read_text(encoding="utf-8"), "source": p.stem,
             "format": "text" if p.suffix == ".txt" else "auto"}
            for p in sorted(DOCS.iterdir())]
    report = call(engine, "ingest_batch", docs=docs)
    print(f"_selvarin {_selvarin.__version__}: ingested {len(docs)} documents ->", report["ingest"])
    print("density pass:", report["density"])

    for q in ["charge card", "refund approval", "stock reservation expired", "paymnt gateway"]:
        r = call(engine, "query", q=q, k=3)
        hits = ", ".join(f"{h['id']} ({h['score']:.3f})" for h in r["hits"])
        print(f"query {q!r:30} stage={r['stage']:9} confidence={r['confidence']:.3f} hits: {hits}")

    try:
        ctx = call(engine, "context", q="how is a card charged", k=2, max_chars=300)
        print("context:", ctx["context"].replace("\n", " | "))
        walk = call(engine, "traverse", start="charge_card", hops=1, limit=10)
        print("traverse charge_card:", [n["id"] for n in walk["nodes"]])
    except ValueError as error:
        print("context/traverse:", error)

    measured = call(engine, "density")
    print(f"density: passes={measured['passes']} recall={measured['probe_recall']} "
          f"functions={measured['functions']} nodes={measured['nodes']}")
    snapshot = engine.call_json("snapshot", "")
    print(f"snapshot: {len(snapshot)} bytes; stats:", engine.call_json("stats", ""))
    try:
        engine.call_json("query", "{}")
    except ValueError as error:
        print("an error, as Python sees it:", error)


if __name__ == "__main__":
    main()
