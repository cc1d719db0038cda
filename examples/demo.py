"""A short tour of the engine: ingest a few documents, then query, read context, walk the graph,
measure density and take a snapshot. Run with `make demo`."""
import json
import os
import pathlib
import sys
import tempfile
import textwrap

import _selvarin

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOCS = ROOT / "examples" / "docs"
sys.path.insert(0, str(ROOT / "tools"))


# A misspelled query that only the fuzzy stage answers: no word of it is a term of the documents.
FUZZY_QUERY = "paymnt gatway"

# Every printed line fits in this many columns: newcomers run the demo first, often in a narrow
# terminal, and a wrapped line of ids and numbers is hard to read.
WIDTH = 100
INDENT = "    "


def say(text, indent=""):
    """Prints `text` wrapped to WIDTH columns: the first line starts with `indent`, the others with
    one more level of indentation."""
    print(textwrap.fill(text, WIDTH, initial_indent=indent, subsequent_indent=indent + INDENT,
                        break_long_words=True, break_on_hyphens=False))


def clip(text, room):
    """`text` on one line, cut to `room` characters with "…" marking a cut."""
    text = " ".join(text.split())
    return text if len(text) <= room else text[:room - 1].rstrip() + "…"


def flatten(reply, prefix=""):
    """The members of a reply as "name value" pairs, nested objects as dotted names. Model
    directories are left out: they are wherever this run put the files, a temporary folder here."""
    pairs = []
    for key, value in reply.items():
        if key == "dir":
            continue
        if isinstance(value, dict):
            pairs += flatten(value, f"{prefix}{key}.")
        else:
            pairs.append(f"{prefix}{key} {value}")
    return pairs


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
    loaded = json.loads(engine.call_json("stats", ""))["embedder"]
    print(f"embedder: a MiniLM sentence embedder (all-MiniLM-L6-v2, int8 ONNX) reading up to "
          f"{loaded['max_len']} tokens")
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
    say(f"predict: two typed questions about {state}")
    # The fixture's weights are random: say so beside each answer, lest it read as judgement.
    for qid, answer in reply["answers"].items():
        print(f"predict {qid}: {plain_answer(answer)} (untrained keth model: random weights)")
        details = []
        if "probabilities" in answer:
            details.append("probabilities " + ", ".join(
                f"{label} {p:.2f}" for label, p in answer["probabilities"].items()))
        details.append(f"confidence {answer['confidence']:.2f}")
        details.append(f"act probability {answer['action']['act_probability']:.2f}")
        say("; ".join(details), INDENT)


def plain_answer(answer):
    """The answer of a `predict` reply in a few words: the label chosen, the probability that a
    yes/no statement holds, or the expected level of a score."""
    if answer["type"] == "choice":
        return answer["choice"]
    if answer["type"] == "noul":
        return f"true with probability {answer['noul']:.2f}"
    return f"expected level {answer['score']:.2f}"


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
    say(f"few-shot: {learned['stored']['topic']} sentences learned from the Python documentation "
        f"topics {', '.join(few_shot.TOPICS)}")
    say(f"each answer is the vote of its {k} nearest learned sentences by MiniLM, not the keth "
        f"model's", INDENT)
    say(f"held out: {right}/{len(rows)} in their own topic; a plain numpy kNN vote agrees on "
        f"{agree}/{compared} clear votes", INDENT)
    sentence, topic, got, _ = rows[0]
    tail = f" -> {got} (from {topic})"
    room = WIDTH - len(INDENT) - len("e.g. ") - len(tail) - 2  # 2: the quotes repr adds
    print(f"{INDENT}e.g. {clip(sentence, room)!r}{tail}")


def ingest_examples(engine):
    """Ingests the documents of examples/docs in one batch; returns (document count, reply)."""
    docs = [{"text": p.read_text(encoding="utf-8"), "source": p.stem,
             "format": "text" if p.suffix == ".txt" else "auto"}
            for p in sorted(DOCS.iterdir())]
    return len(docs), call(engine, "ingest_batch", docs=docs)


def show_query(engine, q, k):
    """The stage and confidence of a query's reply, then one line per hit: its score relative to
    the top hit, its id and the start of its text."""
    r = call(engine, "query", q=q, k=k)
    read_as = "; read as " + ", ".join(f"{word}->{term}" for word, term, _ in r["corrections"]) \
        if r.get("corrections") else ""
    say(f"query {q!r}: stage {r['stage']}, confidence {r['confidence']:.2f}{read_as}")
    for h in r["hits"]:
        head = f"{INDENT}{h['score']:.2f}  {h['id']:<20}  "
        print(head + clip(h.get("text", h["label"]), max(WIDTH - len(head), 0)))


def main():
    print(f"_selvarin {_selvarin.__version__} demo: a short tour of the memory-and-decision engine, "
          f"showing its replies.")
    print("Steps: ingest examples/docs, density, queries, context, traversal, snapshot, predict, "
          "few-shot.")
    engine = _selvarin.Engine()
    workdir = tempfile.TemporaryDirectory()
    dense = load_real_embedder(engine, workdir.name)
    count, report = ingest_examples(engine)
    added = report["ingest"]
    say(f"ingest: {count} documents -> {added['atfs_added']} records added ({added['atfs_total']} "
        f"in the memory), {added['nodes']} nodes, {added['edges']} edges, {added['blocks']} blocks")
    density = report["density"]
    say(f"density pass: {'passes' if density['passes'] else 'fails'} after {density['rounds']} "
        f"rounds, {density['concepts_added']} concept nodes added, "
        f"violations: {'; '.join(density['violations']) or 'none'}")

    k = 3
    say(f"queries, {k} hits each (score relative to the top hit, id, start of the hit's text):")
    queries = ["charge card", "refund approval", "stock reservation expired", FUZZY_QUERY]
    if dense:
        queries.append("reimburse the buyer")  # shares no word with the record it should find
    for q in queries:
        show_query(engine, q, k)

    question, budget = "how is a card charged", 300
    ctx = call(engine, "context", q=question, k=2, max_chars=budget)
    say(f"context for {question!r} (stage {ctx['stage']}, confidence {ctx['confidence']:.2f}, "
        f"at most {budget} bytes):")
    for line in ctx["context"].splitlines():
        say(line, INDENT)
    start, hops = "charge_card", 1
    walk = call(engine, "traverse", start=start, hops=hops, limit=10)
    say(f"traverse from {start}, {hops} hop{'' if hops == 1 else 's'}: {len(walk['nodes'])} nodes, "
        f"{len(walk['edges'])} edges; by level:")
    levels = {}
    for node in walk["nodes"]:
        levels.setdefault(node["level"], []).append(node["id"])
    for level, ids in levels.items():
        say(f"{level + ':':<10}{', '.join(ids)}", INDENT)

    measured = call(engine, "density")
    say(f"density: {'passes' if measured['passes'] else 'fails'}, probe recall "
        f"{measured['probe_recall']:.2f}, {measured['functions']} functions, {measured['nodes']} nodes")
    snapshot = engine.call_json("snapshot", "")
    say(f"snapshot: {len(snapshot.encode())} bytes of JSON; stats: "
        + ", ".join(flatten(json.loads(engine.call_json("stats", "")))))
    decide_with_fixture_model(engine, workdir.name)
    few_shot_with_real_embedder(engine, dense)
    try:
        engine.call_json("query", "{}")
    except ValueError as error:
        say(f"an error, as Python sees it: {type(error).__name__}: {error}")


if __name__ == "__main__":
    main()
