"""A plain Python/numpy model of `decide` and `decide_batch`, for comparison with the engine.

It rebuilds every step of a decision call on the tiny fixture models: questions, the script gate,
the decision cache, the embedder side (shortlist, union shortlist, out-of-scope similarity, votes),
the model rounds with tournaments and reversed re-runs, the final probabilities, the answers with
their "vond" metadata and the counters. The keth network is evaluated row by row through the numpy
formulas of tools/fixture_models.py, the embedder through the float32 mean-pooling reference of
test_embedder.py, the votes and trust values through experience_reference.py. Nothing here calls
the engine.
"""
from __future__ import annotations

import copy
import json
import math
import unicodedata


import experience_reference as experience
import fixture_models as fm

KINDS = {"choice": 0, "score": 1, "noul": 2}

DEFAULTS = {
    "permute": False, "permute_below_confidence": 0.0, "permute_groups": False,
    "permute_shortlisted_final": True, "experience_k": 8, "experience_weight": 2.0,
    "experience_temperature": 0.2, "experience_candidates": 3, "experience_auto_trust": False,
    "experience_below_margin": 0.5, "experience_override_agree": 6, "experience_override_min_trust": 0.6,
    "experience_memory_first_margin": 0.2, "embed_shortlist": 0, "embed_shortlist_union": False,
    "max_options_per_pass": 16, "finalists_per_group": 3, "min_confidence": 0.0,
    "oos_min_similarity": None, "oos_below_probability": None, "script_gate": True, "cache": True,
    "round_probabilities": True,
}


class InvalidInput(Exception):
    pass


# ---- numbers and texts ----

def render(value):
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "), allow_nan=True)


def text_of(value):
    return value if isinstance(value, str) else render(value)


def round4(x):
    """Four decimals, halves away from zero; None for a value that is not finite."""
    if not math.isfinite(x):
        return None
    return math.copysign(math.floor(abs(x) * 10000 + 0.5), x) / 10000


def softmax(xs, t=1.0):
    z = [float(x) / t for x in xs]
    g = max(z)
    e = [math.exp(v - g) for v in z]
    s = sum(e)
    return [v / s for v in e]


def confidence(p):
    """One minus the normalised entropy; 1 for fewer than two values."""
    if len(p) < 2:
        return 1.0
    s = sum(v * math.log(min(1.0, max(1e-12, v))) for v in p)
    return min(1.0, max(0.0, s / math.log(len(p)) + 1.0))


decision_confidence = confidence


# ---- questions ----

class Question:
    """The parts of a definition the pipeline reads (of the definition errors, only the choice criteria one)."""

    def __init__(self, qid, definition):
        self.id = qid
        self.kind = definition["type"]
        instr = definition["instructions"]
        self.instructions = instr if isinstance(instr, str) else render(instr)
        crit = definition.get("criteria")
        if self.kind == "choice":
            if not isinstance(crit, (list, dict)):
                raise InvalidInput(f"question {qid}: a choice question takes 'criteria' as a dict of label -> "
                                   "description, or a list of labels")
            if isinstance(crit, list):
                self.labels = [text_of(c) for c in crit]
                self.texts = list(self.labels)
            else:
                self.labels = list(crit)
                self.texts = [k if d is None or d == "" else f"{k}: {text_of(d)}" for k, d in crit.items()]
            self.levels = []
        elif self.kind == "score":
            self.labels, self.levels = [], list(crit)
            self.texts = [f"level {i}: {text_of(d)}" for i, d in enumerate(crit)]
        else:
            desc = {}
            for k, v in (crit or {}).items():
                if k.lower() in ("true", "false"):
                    desc[k.lower()] = v
            names = definition.get("labels") or {"false": "false", "true": "true"}
            f, t = desc.get("false"), desc.get("true")
            self.labels, self.levels = [], []
            self.texts = [
                names["false"].strip() + ": " + ("no, the statement does not hold" if f in (None, "") else text_of(f)),
                names["true"].strip() + ": " + ("yes, the statement holds" if t in (None, "") else text_of(t)),
            ]
        self.n = len(self.texts)

    def with_options(self, indices):
        q = copy.copy(self)
        if self.kind == "choice":
            q.labels = [self.labels[i] for i in indices]
            q.texts = [self.texts[i] for i in indices]
            q.n = len(indices)
        return q


# ---- text helpers ----

def value_to_text(value):
    return value if isinstance(value, str) else render(value)


def state_to_text(value):
    if isinstance(value, str):
        return value
    if isinstance(value, list):
        return "\n".join(e["content"] if isinstance(e, dict) and isinstance(e.get("content"), str)
                         else state_to_text(e) for e in value)
    if isinstance(value, dict):
        return "\n".join(v if isinstance(v, str) else render(v) for v in value.values())
    return render(value)


SCRIPTS = [
    ("latin", [(0x41, 0x5A), (0x61, 0x7A), (0xC0, 0x24F), (0x1E00, 0x1EFF), (0x2C60, 0x2C7F),
               (0xA720, 0xA7FF), (0xFF21, 0xFF3A), (0xFF41, 0xFF5A)]),
    ("greek", [(0x370, 0x3FF), (0x1F00, 0x1FFF)]),
    ("cyrillic", [(0x400, 0x52F), (0x2DE0, 0x2DFF), (0xA640, 0xA69F)]),
    ("armenian", [(0x530, 0x58F)]),
    ("hebrew", [(0x590, 0x5FF)]),
    ("arabic", [(0x600, 0x6FF), (0x750, 0x77F), (0x8A0, 0x8FF), (0xFB50, 0xFDFF), (0xFE70, 0xFEFF)]),
    ("indic", [(0x900, 0xDFF), (0xA8E0, 0xA8FF)]),
    ("thai", [(0xE00, 0xE7F)]),
    ("lao", [(0xE80, 0xEFF)]),
    ("tibetan", [(0xF00, 0xFFF)]),
    ("myanmar", [(0x1000, 0x109F)]),
    ("georgian", [(0x10A0, 0x10FF)]),
    ("ethiopic", [(0x1200, 0x137F)]),
    ("khmer", [(0x1780, 0x17FF)]),
    ("hangul", [(0x1100, 0x11FF), (0x3130, 0x318F), (0xAC00, 0xD7AF)]),
    ("kana", [(0x3040, 0x30FF), (0x31F0, 0x31FF)]),
    ("han", [(0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF)]),
]


def script_class(ch):
    cp = ord(ch)
    for name, ranges in SCRIPTS:
        if any(lo <= cp <= hi for lo, hi in ranges):
            return name
    # Letters and letter numbers; close enough to the Alphabetic property for the texts used here.
    if cp >= 0xAA and (ch.isalpha() or unicodedata.category(ch) == "Nl"):
        return "other"
    return None


def script_profile(text):
    counts = {}
    for ch in text:
        c = script_class(ch)
        if c is not None:
            counts[c] = counts.get(c, 0) + 1
    letters = sum(counts.values())
    fraction = 1.0 - counts.get("latin", 0) / letters if letters else 0.0
    best, best_n = "latin", -1
    for name, n in counts.items():
        if name != "latin" and n >= best_n:
            best, best_n = name, n
    return (best if fraction >= 0.2 else "latin"), letters, round4(fraction)


# ---- model rows and outputs ----

def build_row(tok, state, kind, instructions, texts, order, max_len, budget, ids):
    """One model row; `ids` = (cls, sep, mask)."""
    cls, sep, mask = ids
    enc = lambda s: tok.encode(s.replace("[MASK]", " "), add_special_tokens=False).ids  # noqa: E731
    header = enc(f"{kind} question: {instructions}")
    item = enc(value_to_text(state))
    pieces = [[mask] + enc(" " + texts[k])[:48] for k in order]
    total = sum(map(len, pieces))
    if budget - total < 16:
        cap = max((budget - 16) // max(len(pieces), 1), 4)
        pieces = [p[:cap] for p in pieces]
        total = sum(map(len, pieces))
    header = header[: min(len(header), max(budget - total, 8))]
    row, markers = [cls] + header + [sep], []
    for p in pieces:
        markers.append(len(row))
        row += p
    row.append(sep)
    room = max(max_len - (len(row) + 1), 0)
    take = min(room, len(item))
    row += (item[len(item) - take:] if isinstance(state, list) else item[:take]) + [sep]
    if len(row) > max_len:
        row = row[:max_len]
        markers = [m for m in markers if m < max_len]
    return {"ids": row, "markers": markers, "order": list(order), "kind": KINDS[kind]}


def temperature_bucket(n):
    return "2" if n <= 2 else "3-5" if n <= 5 else "6-10" if n <= 10 else "11+"


# ---- experience votes and the final stage ----

def _split(memory):
    return [v for v, _ in memory], [label for _, label in memory]


def soft_votes(memory, query, n, k, temperature):
    return experience.soft_votes(*_split(memory), query, n, k, temperature)


def count_votes(memory, query, n, k):
    return experience.count_votes(*_split(memory), query, n, k)


def final_stage(item, p, n, w, override_trust, opts):
    """Spreads the last pass over all options and lets the memory act on it."""
    cands = list(item["candidates"])
    full = [0.0] * n
    for j, c in enumerate(cands):
        full[c] = p[j]
    values = sorted((full[c] for c in cands), reverse=True)
    top1 = values[0] if values else 0.0
    top2 = values[1] if len(values) > 1 else 0.0
    m = item["soft_votes"]
    if cands and opts["experience_below_margin"] > top1 - top2 and m is not None:
        total = 0.0
        for c in cands:
            x = full[c] if not math.isnan(full[c]) else 1e-12
            full[c] = math.exp(math.log(m[c] + 0.001) * w + math.log(max(x, 1e-12)))
            total += full[c]
        s = 1e-300 if math.isnan(total) else max(total, 1e-300)
        for c in cands:
            full[c] = full[c] / s
    v, counts = item["memory_first_votes"], item["count_votes"]
    if v is not None:
        full = list(v)
        cands = sorted(set(cands) | {i for i, x in enumerate(v) if x > 0})
        item["memory_first"] = True
    elif (opts["experience_override_agree"] != 0 and override_trust >= opts["experience_override_min_trust"]
          and counts and max(counts) >= opts["experience_override_agree"]):
        total = sum(counts) or 1
        for i in range(min(len(counts), n)):
            full[i] = counts[i] / total
        cands = sorted(set(cands) | {i for i, x in enumerate(counts) if x > 0})
        item["override"] = True
    item["candidates"] = cands
    item["probabilities"] = full


def probability_order(values):
    return sorted(range(len(values)), key=lambda i: -values[i])


# ---- answers ----

def build_answer(act, q, p, rounding):
    r = round4 if rounding else (lambda x: x)
    conf = decision_confidence(p)
    if q.kind == "noul":
        big_p = p[1] if len(p) >= 2 else 0.5
        return {"type": "noul", "noul": r(big_p), "confidence": r(max(big_p, 1 - big_p)),
                "action": {"act_probability": r(act)}}
    if q.kind == "score":
        return {"type": "score", "score": r(sum(i * v for i, v in enumerate(p))),
                "legend": {str(i): d for i, d in enumerate(q.levels)},
                "probabilities": {str(i): r(v) for i, v in enumerate(p)},
                "confidence": r(conf), "action": {"act_probability": r(act)}}
    best = max(range(len(p)), key=lambda i: (p[i], i))
    probs = {}
    for i in range(min(len(p), len(q.labels))):
        probs[q.labels[i]] = r(p[i])
    return {"type": "choice", "choice": q.labels[best], "probabilities": probs, "confidence": r(conf),
            "action": {"act_probability": r(act)}}


def gated_answer(q, script, rounding):
    uniform = [0.5, 0.5] if q.kind == "noul" else [1.0 / q.n] * q.n
    answer = build_answer(0.0, q, uniform, rounding)
    answer[q.kind] = None
    answer["confidence"] = 0.0
    answer["vond"] = {"handoff": True, "out_of_distribution": True, "strategy": "script_gate",
                      "reason": f"{script} script: this checkpoint reads English/Latin text only"}
    return answer


def read_label(q, value):
    if q.kind == "choice":
        return q.labels.index(value if isinstance(value, str) else json.dumps(value, separators=(",", ":")))
    if q.kind == "score":
        return value
    return int(value if not isinstance(value, str) else value.lower() == "true")


# ---- the pipeline ----

class Reference:
    """The decider: model settings, cache, counters and (optional) memories of one loaded model.

    `model` is (tokenizer, vocab size, special ids (cls, sep, mask), max_len, head_max_len,
    default temperatures, temperature_by_options, english_only); `embed` maps a list of texts to
    unit vectors (float32), or is None when no embedder is attached.
    """

    def __init__(self, tok, vocab, ids, max_len, head_max_len, temps=(1.0, 1.0, 1.0), by_options=None,
                 english_only=False, embed=None):
        self.tok, self.vocab, self.ids = tok, vocab, ids
        self.max_len, self.budget = max_len, head_max_len
        self.temps, self.by_options = temps, dict(by_options or {})
        self.english_only, self.embed = english_only, embed
        self.cache = {}
        self.stats = dict(decisions=0, cache_hits=0, rows_scored=0, forward_rounds=0, script_gated=0)
        self.memories, self.trust, self.override_trust, self.selections = {}, {}, {}, {}
        self.option_vectors = {}

    def learn(self, states, labels, questions):
        """Stores the labelled states in the current space; returns {"stored", "trust"}."""
        qs = [Question(k, v) for k, v in questions.items()]
        defs = [render(v) for v in questions.values()]
        pairs = []
        for s, state in enumerate(states):
            for qi, q in enumerate(qs):
                if isinstance(labels[s], dict) and q.id in labels[s]:
                    pairs.append((qi, read_label(q, labels[s][q.id]), state))
        space = "text" if self.embed else "pooled"
        if self.embed:
            vectors = self.embed([state_to_text(st) for _, _, st in pairs])
        else:
            rows = [build_row(self.tok, st, qs[qi].kind, qs[qi].instructions, qs[qi].texts, range(qs[qi].n),
                              self.max_len, self.budget, self.ids) for qi, _, st in pairs]
            vectors = [o["pooled"] for o in self.forward(rows)]
        stored, trusts = {}, {}
        for qi, q in enumerate(qs):
            group = [(experience.normalized(v), label) for (pq, label, _), v in zip(pairs, vectors) if pq == qi]
            if not group:
                continue
            key = f"{space}|{defs[qi]}"
            memory = self.memories.get(key, []) + group
            self.trust[key] = experience.trust(*_split(memory), q.n)
            self.override_trust[key] = experience.count_vote_accuracy(*_split(memory), q.n, 8)
            self.memories[key] = memory
            stored[q.id], trusts[q.id] = len(memory), round4(self.trust[key])
        return {"stored": stored, "trust": trusts}

    def temperature_for(self, kind, n):
        return self.by_options.get(f"{kind}:{temperature_bucket(n)}", self.temps[KINDS[kind]])

    def forward(self, rows):
        out = []
        for row in rows:
            ids, markers = row["ids"], row["markers"]
            pos = markers or [0]
            logits, act, pooled = fm.keth_reference(self.vocab, [ids], [[1] * len(ids)], [pos],
                                                    [[True] * len(markers) or [False]], [row["kind"]])
            out.append({"logits": logits[0][:len(markers)].tolist(), "act": softmax(act[0].tolist())[0],
                        "pooled": pooled[0]})
        return out

    def decide(self, state, questions, options=None):
        return self.decide_batch([state], questions, options)[0]

    def decide_batch(self, states, questions, options=None):
        opts = dict(DEFAULTS, **(options or {}))
        if not isinstance(questions, dict):
            raise InvalidInput("questions must be an object of id -> definition")
        qs = [Question(k, v) for k, v in questions.items()]
        defs = [render(v) for v in questions.values()]
        space = "text" if self.embed else "pooled"
        keys = [f"{space}|{d}" for d in defs]
        mems = [None if opts["experience_k"] == 0 or not self.memories.get(k) else self.memories[k] for k in keys]
        weights = [opts["experience_weight"] * (self.trust.get(k, 0.0) if opts["experience_auto_trust"] else 1.0)
                   for k in keys]
        plans = []
        for k in keys:
            sel = self.selections.get(k)
            margin = opts["experience_memory_first_margin"]
            ok = sel is not None and margin >= 0.0 and sel["memory_loo_accuracy"] - sel["keth_accuracy"] >= margin
            plans.append((sel["memory_k"], sel["memory_temperature"]) if ok else None)
        over = [self.override_trust.get(k, 0.0) for k in keys]
        n_stored = sum(len(m) for m in mems if m)
        option_text = (json.dumps(dict(opts, cache=True), separators=(",", ":")), n_stored)
        counts = dict(decisions=0, cache_hits=0, rows_scored=0, forward_rounds=0, script_gated=0)
        maps = [{} for _ in states]
        tokens = [0] * len(states)
        items = []
        for s, state in enumerate(states):
            text = value_to_text(state)
            gated = False
            if opts["script_gate"] and self.english_only:
                gate = text + " " + " ".join(q.instructions for q in qs)
                gated = script_profile(gate)[2] >= 0.2
            for qi, q in enumerate(qs):
                counts["decisions"] += 1
                if gated:
                    counts["script_gated"] += 1
                    maps[s][q.id] = gated_answer(q, script_profile(text)[0], opts["round_probabilities"])
                    continue
                key = (text, defs[qi], option_text)
                if opts["cache"] and key in self.cache:
                    hit = copy.deepcopy(self.cache[key])
                    hit["vond"]["cached"] = True
                    maps[s][q.id] = hit
                    counts["cache_hits"] += 1
                    continue
                m = opts["max_options_per_pass"]
                items.append(dict(s=s, q=qi, key=key, candidates=list(range(q.n)), union=[],
                                  probabilities=None, pending=None, soft_votes=None, neighbors=0,
                                  count_votes=None, memory_first_votes=None, max_similarity=None, rounds=0,
                                  act=0.0, tournament=q.kind == "choice" and m != 0 and q.n > m,
                                  permuted=False, override=False, memory_first=False, single=False))
        if opts["oos_min_similarity"] is not None and self.embed is None:
            raise InvalidInput("oos_min_similarity requires load_embedder")
        if self.embed is not None:
            self._embedder_phase(items, states, qs, defs, opts, mems, plans)
        self._rounds(items, states, qs, opts, mems, plans, weights, over, tokens, counts)
        stores = []
        for it in items:
            q = qs[it["q"]]
            answer = self._answer(it, q, opts, weights[it["q"]])
            if opts["cache"]:
                stores.append((it["key"], copy.deepcopy(answer)))
            maps[it["s"]][q.id] = answer
        for key, answer in stores:
            self.cache[key] = answer
        for k, v in counts.items():
            self.stats[k] += v
        return [{"model": "vond",
                 "answers": {q.id: maps[s][q.id] for q in qs if q.id in maps[s]},
                 "usage": {"input_tokens": tokens[s], "output_tokens": 0}} for s in range(len(states))]

    def _vectors(self, key, texts):
        if key not in self.option_vectors:
            self.option_vectors[key] = self.embed(texts)
        return self.option_vectors[key]

    def _embedder_phase(self, items, states, qs, defs, opts, mems, plans):
        need = [it for it in items
                if mems[it["q"]] is not None or (it["tournament"] and opts["embed_shortlist"] > 0)
                or (qs[it["q"]].kind == "choice" and opts["oos_min_similarity"] is not None)]
        if not need:
            return
        order = sorted({it["s"] for it in need})
        vecs = dict(zip(order, self.embed([state_to_text(states[s]) for s in order])))
        for it in need:
            q, v = qs[it["q"]], vecs[it["s"]]
            self._votes(it, mems[it["q"]], plans[it["q"]], v, q.n, opts)
            if opts["oos_min_similarity"] is not None and q.kind == "choice":
                labels = self._vectors("labels\x01" + defs[it["q"]], q.labels)
                sims = [sum(float(a) * float(b) for a, b in zip(v, lv)) for lv in labels]
                it["max_similarity"] = max(sims) if sims else None
            if it["tournament"] and opts["embed_shortlist"] > 0:
                vectors = self._vectors(defs[it["q"]], q.texts)
                sims = []
                for i, ov in enumerate(vectors):
                    sims.append((experience.dot(v, ov), i))
                sims.sort(key=lambda x: (-x[0], x[1]))
                short = sorted(i for _, i in sims[:min(len(vectors), opts["embed_shortlist"])])
                if opts["embed_shortlist_union"]:
                    it["union"] = short
                else:
                    it["candidates"] = short

    @staticmethod
    def _votes(it, memory, plan, v, n, opts):
        if memory is None:
            return
        it["soft_votes"], it["neighbors"] = soft_votes(memory, v, n, opts["experience_k"],
                                                       opts["experience_temperature"])
        it["count_votes"] = count_votes(memory, v, n, opts["experience_k"])
        if plan is not None:
            it["memory_first_votes"] = soft_votes(memory, v, n, plan[0], plan[1])[0]

    def _rounds(self, items, states, qs, opts, mems, plans, weights, over, tokens, counts):
        m = opts["max_options_per_pass"]
        permute, pbc = opts["permute"], opts["permute_below_confidence"]
        while True:
            rows, entries, pre = [], [], {}
            for idx, it in enumerate(items):
                if it["probabilities"] is not None:
                    continue
                q, state = qs[it["q"]], states[it["s"]]

                def row(group_q, order):
                    rows.append(build_row(self.tok, state, group_q.kind, group_q.instructions, group_q.texts,
                                          order, self.max_len, self.budget, self.ids))
                    return len(rows) - 1

                if it["rounds"] == 0 and self.embed is None and it["tournament"] and mems[it["q"]] is not None:
                    pre[idx] = row(q, list(range(q.n)))
                cands = it["candidates"]
                if it["tournament"] and len(cands) > m and not it["single"]:
                    g = -(-len(cands) // m)
                    size = -(-len(cands) // g)
                    groups = [cands[i:i + size] for i in range(0, len(cands), size)]
                else:
                    groups = [cands]
                recs = []
                for grp in groups:
                    gq = q if q.kind != "choice" or len(grp) == q.n else q.with_options(grp)
                    k = len(grp)
                    if it["pending"] is not None:
                        nums = [row(gq, list(range(k - 1, -1, -1)))]
                    else:
                        nums = [row(gq, list(range(k)))]
                        one = len(groups) == 1
                        rev = k >= 2 and (
                            (permute and pbc <= 0.0 and (one or opts["permute_groups"]))
                            or (not permute and it["tournament"] and opts["permute_shortlisted_final"]
                                and one and pbc <= 0.0))
                        if rev:
                            nums.append(row(gq, list(range(k - 1, -1, -1))))
                    recs.append((grp, nums))
                entries.append((idx, recs))
            if not rows:
                return
            for idx, recs in entries:
                q = qs[items[idx]["q"]]
                for grp, nums in recs:
                    have = len(rows[nums[0]]["markers"])
                    if have != len(grp):
                        raise InvalidInput(
                            f"question {q.id}: only {have} of {len(grp)} option markers fit in "
                            f"max_len={self.max_len} (set max_options_per_pass to shortlist)")
            outs = self.forward(rows)
            counts["rows_scored"] += len(rows)
            counts["forward_rounds"] += 1
            for idx, recs in entries:
                it = items[idx]
                q = qs[it["q"]]
                for _, nums in recs:
                    for r in nums:
                        tokens[it["s"]] += len(rows[r]["ids"])
                if it["rounds"] == 0 and self.embed is None and mems[it["q"]] is not None:
                    r = pre.get(idx, recs[0][1][0])
                    if idx in pre:
                        tokens[it["s"]] += len(rows[r]["ids"])
                    self._votes(it, mems[it["q"]], plans[it["q"]], outs[r]["pooled"], q.n, opts)
                it["rounds"] += 1
                results = []
                for grp, nums in recs:
                    k = len(grp)
                    acc = [0.0] * k
                    for r in nums:
                        p = softmax(outs[r]["logits"], self.temperature_for(q.kind, k))
                        for j, o in enumerate(rows[r]["order"]):
                            acc[o] += p[j] / len(nums)
                        it["act"] = outs[r]["act"]
                    results.append((grp, acc))
                if len(results) >= 2:
                    fin = set()
                    for grp, acc in results:
                        fin.update(grp[j] for j in probability_order(acc)[:min(len(grp),
                                                                                 max(opts["finalists_per_group"], 1))])
                    fin.update(it["union"])
                    sv = it["soft_votes"]
                    if sv is not None and weights[it["q"]] > 0.0:
                        fin.update(i for i in probability_order(sv)[:opts["experience_candidates"]] if sv[i] > 0.0)
                    fin = sorted(fin)
                    # A round that keeps exactly its own candidates would repeat for ever: the next
                    # pass scores them as one final group.
                    it["single"] = fin == it["candidates"]
                    it["candidates"] = fin
                    continue
                p = results[0][1]
                if it["pending"] is not None:
                    pend, it["pending"] = it["pending"], None
                    p = [(a + b) * 0.5 for a, b in zip(pend, p)]
                    it["permuted"] = True
                elif permute and pbc > 0.0 and len(p) >= 2:
                    c = max(p[0], p[1]) if q.kind == "noul" else decision_confidence(p)
                    if c < pbc:
                        it["pending"] = p
                        continue
                final_stage(it, p, q.n, weights[it["q"]], over[it["q"]], opts)

    @staticmethod
    def _answer(it, q, opts, weight):
        rounding = opts["round_probabilities"]
        answer = build_answer(it["act"], q, it["probabilities"], rounding)
        if it["tournament"]:
            c = decision_confidence([it["probabilities"][c] for c in it["candidates"]])
            answer["confidence"] = round4(c) if rounding else c
        conf = answer["confidence"]
        conf = float(conf) if isinstance(conf, (int, float)) else 0.0
        pbc = opts["permute_below_confidence"]
        meta = {"strategy": "tournament" if it["tournament"] else "direct",
                "permuted": bool((it["tournament"] and opts["permute_shortlisted_final"] and pbc == 0.0)
                                 or (opts["permute"] and (it["permuted"] or pbc == 0.0))),
                "rounds": it["rounds"],
                "handoff": bool(opts["min_confidence"] > 0.0 and conf < opts["min_confidence"]),
                "out_of_distribution": False, "cached": False}
        oos_sim, oos_p = opts["oos_min_similarity"], opts["oos_below_probability"]
        if q.kind == "choice" and (oos_sim is not None or oos_p is not None):
            p_max = 0.0
            for v in it["probabilities"]:
                if not math.isnan(v) and v > p_max:
                    p_max = v
            out = (oos_p is not None and p_max < oos_p) or (
                oos_sim is not None and it["max_similarity"] is not None and it["max_similarity"] < oos_sim)
            meta["out_of_scope"] = out
            meta["max_similarity"] = it["max_similarity"]
            if out:
                meta["handoff"] = True
        if it["soft_votes"] is not None:
            sv = it["soft_votes"]
            top = 0
            for i in range(1, len(sv)):
                if sv[i] >= sv[top]:
                    top = i
            meta["experience"] = {"neighbors": it["neighbors"], "memory_top": top, "memory_top_p": round4(sv[top]),
                                  "effective_weight": round4(weight), "override": it["override"],
                                  "memory_first": it["memory_first"]}
        if it["tournament"]:
            meta["shortlist"] = [q.labels[c] for c in it["candidates"]]
        answer["vond"] = meta
        return answer
