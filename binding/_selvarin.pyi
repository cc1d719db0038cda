"""Types of the _selvarin extension module (a memory-and-decision engine).

Written by tools/method_reference.py from docs/methods.md: edit the page, then run
python tools/method_reference.py stub binding/_selvarin.pyi
"""
from typing import Literal, final, overload

__version__: str
__all__ = ["Engine", "__version__"]

# The name of an engine method, as `Engine.call_json` takes it. It exists for type checkers only:
# import it under `typing.TYPE_CHECKING` (or in quoted annotations).
Method = Literal[
    "ingest",
    "ingest_batch",
    "query",
    "context",
    "traverse",
    "fastmemory_search",
    "density",
    "ensure_density",
    "snapshot",
    "restore",
    "clear",
    "stats",
    "load_embedder",
    "embed_text",
    "load_keth",
    "predict",
    "decide",
    "decide_batch",
    "embed",
    "learn",
    "decide_with_memory",
    "forget",
    "decide_defaults",
]

class PanicException(BaseException):
    """
    A broken internal invariant ended the call; the engine stays usable. It derives from
    BaseException, so "except Exception" does not catch it: catch it by name.
    """

@final
class Engine:
    """
    A memory and decision engine, configured by a JSON object in text form.

    Configuration keys
    ------------------
    Engine(config_json) reads one JSON object; blank text is all defaults, missing keys take
    their defaults, unknown keys are ignored, a value of the wrong JSON type fails with
    "json error: …". A model that keth_dir or embedder_dir names and that fails to load
    fails the construction with the load's error.

      density               the policy below  how densely the memory must be linked
      cluster_engine        "deterministic"   how the graph's blocks are found:
                                              "deterministic" (communities) or "fast_memory"
                                              (topology clustering)
      auto_density          true              ingest and ingest_batch run the density pass
      keth_dir              null              a keth model directory loaded at construction,
                                              as load_keth
      embedder_dir          null              an embedder directory loaded at construction,
                                              as load_embedder
      dense_min_similarity  0.35              least similarity of a query's best embedder
                                              match for it to support the answer (the dense
                                              stage replaces hub; a lexical answer of low
                                              term coverage does not hand off); with an
                                              embedder only
      fuzzy_requires_dense  false             a fuzzy-stage answer whose top hit is less
                                              similar than that hands off
      keth                  null              load options for both loads at construction
                                              (model_file, intra_threads, ort_dylib,
                                              max_rows_per_pass, as for load_embedder);
                                              null: the defaults

    The density policy: min_links_per_function (2), max_isolated_functions (0),
    min_probe_recall (0.95), probe_k (5: hits per probe), max_probes (400), max_rounds (3),
    max_concept_df_ratio (0.5: a concept term may occur in at most this share of records).

    Every engine method goes through call_json; help(Engine.call_json) describes each one.
    """

    def __new__(cls, config_json: str = "") -> Engine: ...

    @overload
    def call_json(self, method: Literal["ingest"], args_json: str) -> str:
        """
        Parses one document into ATF records, merges them into the memory (a record with an id
        already there replaces it), rebuilds the graph, its blocks and the term index, and, with
        auto_density, runs the density pass.

          format  kind: "auto", "atf", "entity_tags" or "text" (see Document formats); default:
                  "auto"
          text    kind: required string
          source  kind: optional string: the name plain-text passage ids are made from; default:
                  "doc"

        Reply: ingest (atfs_added: records parsed from the document after merging equal ids;
        atfs_total, nodes, edges, blocks: the memory afterwards), then density (passes, rounds,
        concepts_added, violations; null when auto_density is off).

        Errors: an unknown format ("json error: unknown variant …"); a document whose entity
        tags would grow its texts past 16 times its size plus 1 MiB ("invalid input: entity tags
        would expand …").

        Document formats
        ----------------
        ATF ("atf"): records written by hand. A heading line (one starting with "#") holding
        [ID: name] opens a record; "**Key:** value" lines set its fields; other lines are free
        text. Lines before the first heading belong to no record and are dropped; [ID: name] on
        a line that does not start with "#" opens nothing (a document with no heading yields no
        record, and is then read as text: see Auto). Action names the record (its id when
        absent); Input and Data (or "Data Connections") list data it uses, Access and Events (or
        Event) list access and events, Links (or "Context Links") link it to other records;
        lists are separated by ",", ";" or "|". Every field value and free line joins the
        record's searchable text.

            ## Charge card [ID: charge_card]
            **Action:** Charge card
            **Input:** order id, amount
            **Logic:** Sends the amount to the payment gateway; retries a declined call twice.
            **Events:** card_charged
            **Links:** send_receipt

        Entity tags ("entity_tags"): prose with inline tags (Kind name), the kind being
        Component, Block, Function, Data, Access or Event and the name letters, digits and _:
        "The (Function pack_order) step reads (Data orders)." Each paragraph's text (tags
        replaced by their names) is served to the functions it names, else to the last block,
        else the last component named before it.

        Text ("text"): plain prose, cut into passages of whole sentences; each passage is a
        record whose id is made from source and a hash of the passage.

        Auto ("auto", the default): headings with "[ID:" open ATF sections; other paragraphs are
        entity-tagged when they hold a tag, else prose (under their headings). A document that
        yields no record in another format is read as text.
        """

    @overload
    def call_json(self, method: Literal["ingest_batch"], args_json: str) -> str:
        """
        Ingests several documents in one write: they are parsed in parallel and merged in the
        order given (the last definition of an id wins), then the memory is rebuilt once.

          docs  kind: required array of objects, each with format, text and source as for ingest

        Reply: as ingest, over the whole batch. Errors: as ingest; "invalid input: 'docs' must
        be an array"; a document without text fails with "invalid input: missing argument
        'text'" (which does not say which one) and nothing of the batch is ingested.
        """

    @overload
    def call_json(self, method: Literal["query"], args_json: str) -> str:
        """
        Ranked retrieval in stages: exact (BM25 over exact terms), substring (the query text in
        node ids or labels), stem, fuzzy (trigram-similar terms), dense (the embedder's ranking,
        when one is loaded and nothing lexical matched), hub (nothing matched: the
        best-connected nodes), and empty_memory.

          q  kind: required string
          k  kind: count: hits wanted (0 acts as 1); default: 5

        Reply: query (the text as given), matched (false for hub and empty_memory), handoff
        (true when the answer is too weak to rely on), stage, confidence, term_coverage, hits
        (each id, label, level, block, score relative to the top hit, text; a hit whose text is
        empty has no text member), blocks (each block the hits touch: name, members (its first
        24 ids), size); then dense_similarity when the query had a dense side, and in the fuzzy
        stage corrections: one [query word, term it was read as, similarity] triple per fuzzy
        expansion.
        """

    @overload
    def call_json(self, method: Literal["context"], args_json: str) -> str:
        """
        The answer of query as a short text for a prompt: a line "- {label}: {text}" per hit
        ("- {label}" for a hit without text), then a line "[{block}] related: {up to 8 member
        labels}" per block, each line kept whole or left out to stay within max_chars bytes.
        Empty when the query hands off.

          q          kind: required string
          k          kind: count; default: 5
          max_chars  kind: count: the text's budget in UTF-8 bytes; default: 2000

        Reply: context, matched, handoff, stage, confidence (those of the query).
        """

    @overload
    def call_json(self, method: Literal["traverse"], args_json: str) -> str:
        """
        A breadth-first walk of the graph from a start node: the node whose id is start (or
        start with a level prefix such as F_), else the first hit of a query for it.

          start  kind: required string
          hops   kind: count: how deep the walk goes; default: 2
          limit  kind: count: most nodes listed (0 acts as 1); default: 50

        Reply: start (the start node's id; null on an empty memory), resolved_by (id, or the
        stage of the query that found it; empty_memory on an empty memory), nodes (each id,
        label, level, depth), edges (pairs of ids, as the walk met them).
        """

    @overload
    def call_json(self, method: Literal["fastmemory_search"], args_json: str) -> str:
        """
        The blocks of the memory's topology (components, their function, data, access and event
        nodes) whose name, or a node's id or action, contains q (a case-insensitive substring
        test).

          q  kind: required string

        Reply: an array of blocks, each name, depth, topology_level, block_type, nodes (a
        function node with id, topology_level, action, data_connections, access, events; other
        nodes with id, action, topology_level), sub_blocks (the matching nested blocks).
        """

    @overload
    def call_json(self, method: Literal["density"], args_json: str) -> str:
        """
        Measures how densely the memory is linked and how findable each record is (retrieval
        probes: one of a record's terms, queried, hits when it finds the record), against the
        density policy of the configuration.

        Arguments: none. Reply: functions, nodes, edges, blocks, concept_nodes,
        isolated_functions, min_links_per_function, mean_links_per_function, avg_degree,
        singleton_block_ratio, vocabulary, probes, probe_recall, probe_failures, passes,
        violations (the policy's rules that fail, as texts).
        """

    @overload
    def call_json(self, method: Literal["ensure_density"], args_json: str) -> str:
        """
        Runs the density pass now: while the policy fails, links weak records to concept nodes
        of the terms they share with others, in at most max_rounds rounds.

        Arguments: none. Reply: before and after (each a density reply), rounds, concepts_added.
        """

    @overload
    def call_json(self, method: Literal["snapshot"], args_json: str) -> str:
        """
        The whole memory as one JSON value, for restore.

        Arguments: none. Reply: version (1), atfs (each record's id, action, input, logic,
        data_connections, access, events), links (pairs [record id, target]), texts (record id →
        body text, in id order), concepts (the density pass's links).
        """

    @overload
    def call_json(self, method: Literal["restore"], args_json: str) -> str:
        """
        Replaces the whole memory by a snapshot and rebuilds everything derived from it (with
        the embedder's vectors when one is loaded). Missing members are empty, but a record in
        atfs needs all seven of its members ("json error: missing field …"); version is not
        read.

          snapshot  kind: required value: the snapshot as an object, or its JSON text (the
                    snapshot reply as it came)

        A string is read as the snapshot's JSON text and must hold an object ("{}" restores as
        {} does). Any other value that is not an object (null, a number, a boolean, an array)
        restores an empty memory.

        Reply: atfs, nodes (the restored memory). Errors, each leaving the memory unchanged: a
        member of the wrong JSON type ("json error: invalid type: …"); a text that does not read
        as JSON ("json error: " and the reader's message, "EOF while parsing an object at line 1
        column 1", say); a text that reads as JSON but not as an object, a snapshot encoded
        twice among them ("invalid input: the snapshot text holds no object, but " and what it
        holds: "a string", "an array", null, "a number" or "a boolean").
        """

    @overload
    def call_json(self, method: Literal["clear"], args_json: str) -> str:
        """
        Empties the memory (the models stay loaded). Arguments: none. Reply: {"ok":true}.
        """

    @overload
    def call_json(self, method: Literal["stats"], args_json: str) -> str:
        """
        Arguments: none. Reply: atfs, nodes, edges, blocks, vocabulary, keth_loaded; with a keth
        model also system1 (decisions, cache_hits, rows_scored, forward_rounds, script_gated:
        counts since the model was loaded), experience_cases and keth (dir, encoder,
        english_only); with an embedder embedder (dir, max_len).
        """

    @overload
    def call_json(self, method: Literal["load_embedder"], args_json: str) -> str:
        """
        Loads a sentence embedder directory (see Model directories) and attaches it to the
        memory, whose function nodes then get dense vectors, and to the decisions (shortlists,
        out-of-scope test, experience in its vector space). Replaces an embedder loaded before.
        Experience is kept per vector space: what learn stored before this load (in the model's
        pooled space, or another embedder's) stays stored and counted in stats'
        experience_cases, but decisions no longer see it (their answers have no experience
        member) until the examples are learned again in the new space.

          options  kind: load options (below); default: the defaults
          dir      kind: required string

        Load options, an object (or an array in this order): model_file ("model.onnx"; the keth
        model's file name, unused by the embedder), intra_threads (0: ONNX Runtime's choice; at
        most 256), ort_dylib (null; the runtime library's path, used by the first load of the
        process only), max_rows_per_pass (8; keth rows per inference batch). null is not the
        defaults: it fails.

        Reply: {"ok":true}. Errors: "model error: …" when ONNX Runtime cannot be found or
        refuses the model (see ONNX Runtime) or when model.onnx is missing ("model error: File
        at … does not exist"); "io error: … : {path}" for a configuration file that cannot be
        read; "json error: …" for a bad embedder_config.json or bad options;
        "model error: tokenizer: …" for a tokenizer.json that is missing or that the loader
        refuses. A load for which threads or memory cannot be had is MemoryError.

        Model directories
        -----------------
        Keth model (load_keth, keth_dir):

          rl_agent_config.json      required, an object whose members all have defaults ({}
                                    serves): encoder (""; a name, "modernbert" in it marks the
                                    model English-only), max_len (512), head_max_len (192),
                                    temperature ([]: the softmax temperatures of choice, score
                                    and noul in that order, 1.0 for any not given),
                                    temperature_by_options ({}: temperatures by type and option
                                    count, keyed choice:2, choice:3-5, score:6-10, noul:2…, the
                                    counts bucketed 2, 3-5, 6-10 and 11+; a key that matches
                                    wins over temperature); temperatures are held to 0.5 – 5.0
          tokenizer.json            required: the tokenizer, in the tokenizers library's format
          tokenizer_config.json     optional: cls_token, sep_token, mask_token, pad_token
                                    (default [CLS], [SEP], [MASK], [PAD])
          model.onnx (or the model_file option)
                                    required: the ONNX model

        Model inputs, for a batch of B rows of L tokens and M option markers: input_ids (int64
        [B, L]), attention_mask (int64 [B, L]), marker_pos (int64 [B, M]: the options' marker
        positions), marker_mask (bool [B, M]), qtype (int64 [B]: 0 choice, 1 score, 2 noul).
        Outputs (float32): logits ([B, M]: one logit per option marker), act_logits ([B, ≥2]:
        the act head), and optionally pooled ([B, H]: the row's vector, needed by embed and by
        learn without an embedder).

        Sentence embedder (load_embedder, embedder_dir):

          embedder_config.json  required: max_seq_length (tokens per text, special tokens
                                included)
          tokenizer.json        required: the tokenizer
          model.onnx            required: the encoder (always this name)

        Model inputs: input_ids, attention_mask, token_type_ids (int64 [B, L]); output:
        last_hidden_state (float32 [B, L, H]), averaged over each text's tokens and scaled to
        unit length.

        Files must be regular files (links are followed); configuration files may hold up to 64
        MiB and tokenizer.json up to 1 GiB. A configuration file that cannot be read is an
        "io error: … : {path}"; a tokenizer.json or model.onnx that is missing or cannot be read
        is a model error ("model error: tokenizer: …", "model error: …" with ONNX Runtime's
        words); a special token the tokenizer does not know is "model error: tokenizer has no
        {token}" ("tokenizer has no <mask>" for a mask_token of <mask>).

        ONNX Runtime
        ------------
        The model methods run their models through ONNX Runtime, which is found at run time by
        the first model load of the process, by the first rule that applies: the ort_dylib load
        option; else the environment variable ORT_DYLIB_PATH (the path of libonnxruntime.so…);
        else the onnxruntime package of the Python named by the environment variable VOND_PYTHON
        (default python3, found on the search path), which is asked where the package's
        libraries are. "pip install 'selvarin[models]'" installs that package beside the module,
        where the probe finds it when that environment's Python is the python3 on the search
        path (an activated venv); otherwise set VOND_PYTHON to it (for instance sys.executable)
        or ORT_DYLIB_PATH, before the first load.

        When the probed Python has no onnxruntime it prints no directory, and the load fails
        with "model error: cannot read : No such file or directory (os error 2)" (nothing
        between "read" and ":"); a message starting "model error: no ONNX Runtime library given
        and" means the interpreter could not be started. The outcome of that first attempt,
        failure included, holds for the rest of the process. The runtime's own log stays off
        standard error unless ORT_LOG asks for it (verbose, info, warning, fatal, or any other
        value for errors).
        """

    @overload
    def call_json(self, method: Literal["embed_text"], args_json: str) -> str:
        """
        The embedder's vectors of some texts: mean of the last hidden states over each text's
        tokens, scaled to unit length.

          texts  kind: required value: an array of strings

        Reply: one array of numbers per text. Errors: "json error: invalid type: …" when texts
        is not an array of strings; "model error: no embedder loaded: call load_embedder";
        "model error: tokenize: …" for a text the tokenizer cannot encode.
        """

    @overload
    def call_json(self, method: Literal["load_keth"], args_json: str) -> str:
        """
        Loads a keth model directory (see Model directories) as the engine's decision model,
        replacing one loaded before (its decision cache, experience and counters go with it).

          options  kind: load options (as for load_embedder); default: the defaults
          dir      kind: required string

        Reply: {"ok":true}. Errors: as load_embedder, for the keth directory's files.

        Model directories
        -----------------
        Keth model (load_keth, keth_dir):

          rl_agent_config.json      required, an object whose members all have defaults ({}
                                    serves): encoder (""; a name, "modernbert" in it marks the
                                    model English-only), max_len (512), head_max_len (192),
                                    temperature ([]: the softmax temperatures of choice, score
                                    and noul in that order, 1.0 for any not given),
                                    temperature_by_options ({}: temperatures by type and option
                                    count, keyed choice:2, choice:3-5, score:6-10, noul:2…, the
                                    counts bucketed 2, 3-5, 6-10 and 11+; a key that matches
                                    wins over temperature); temperatures are held to 0.5 – 5.0
          tokenizer.json            required: the tokenizer, in the tokenizers library's format
          tokenizer_config.json     optional: cls_token, sep_token, mask_token, pad_token
                                    (default [CLS], [SEP], [MASK], [PAD])
          model.onnx (or the model_file option)
                                    required: the ONNX model

        Model inputs, for a batch of B rows of L tokens and M option markers: input_ids (int64
        [B, L]), attention_mask (int64 [B, L]), marker_pos (int64 [B, M]: the options' marker
        positions), marker_mask (bool [B, M]), qtype (int64 [B]: 0 choice, 1 score, 2 noul).
        Outputs (float32): logits ([B, M]: one logit per option marker), act_logits ([B, ≥2]:
        the act head), and optionally pooled ([B, H]: the row's vector, needed by embed and by
        learn without an embedder).

        Sentence embedder (load_embedder, embedder_dir):

          embedder_config.json  required: max_seq_length (tokens per text, special tokens
                                included)
          tokenizer.json        required: the tokenizer
          model.onnx            required: the encoder (always this name)

        Model inputs: input_ids, attention_mask, token_type_ids (int64 [B, L]); output:
        last_hidden_state (float32 [B, L, H]), averaged over each text's tokens and scaled to
        unit length.

        Files must be regular files (links are followed); configuration files may hold up to 64
        MiB and tokenizer.json up to 1 GiB. A configuration file that cannot be read is an
        "io error: … : {path}"; a tokenizer.json or model.onnx that is missing or cannot be read
        is a model error ("model error: tokenizer: …", "model error: …" with ONNX Runtime's
        words); a special token the tokenizer does not know is "model error: tokenizer has no
        {token}" ("tokenizer has no <mask>" for a mask_token of <mask>).
        """

    @overload
    def call_json(self, method: Literal["predict"], args_json: str) -> str:
        """
        The model's plain answer to each question about one state: one model row per question,
        no cache, script gate, tournament, permutation or experience.

          state      kind: required value: any JSON (an object, a text, a chat as an array of
                     messages…)
          questions  kind: required value: an object of question id → definition (see Question
                     types)

        Reply: model ("vond-keth-onnx"), answers (question id → answer, in the questions'
        order), usage (input_tokens: tokens of all rows; output_tokens: 0). An answer is, by
        type: choice: type, choice (the most probable label), probabilities (label → p),
        confidence, action (act_probability); noul: type, noul (p of true), confidence (max(p, 1
        − p)), action; score: type, score (the expected level), legend (level index →
        description), probabilities (level index → p), confidence, action. Numbers are rounded
        to 4 decimals; confidence is 1 for a certain answer and 0 for a uniform one.

        Errors: "invalid input: questions must be an object of id -> definition"; "invalid
        input: question {id}: …" for a bad definition; "invalid input: question {id}: only {m}
        of {n} option markers fit in max_len={max_len} (head_max_len={head_max_len})" when the
        options do not fit in the model's input; model errors.

        Question types
        --------------
        questions is an object of question id → definition, answered in its order. A definition
        has type, instructions (the text the model answers, required), criteria, and for noul
        only labels.

        - choice: pick one option. criteria is a list of labels, or an object of label →
          description. The answer's choice is the most probable label. Many options (more than
          max_options_per_pass) run as a tournament.
        - noul: a yes/no statement. criteria may be an object with true and false descriptions;
          labels ({"false": "later", "true": "today"}) are the words the model reads in front of
          the two options' descriptions (by default false and true). They appear in no reply:
          the answer's noul is the probability that the statement holds, and learn takes its
          labels as true or false whatever labels says.
        - score: a level on a scale. criteria is the list of level descriptions, level 0 first.
          The answer's score is the expected level (Σ level × p).

        Errors name the question: "invalid input: question {id}: definition must be an object",
        "unknown type …; use one of [choice, noul, score]", "no 'instructions'; add the text the
        model should answer", "'labels' is only supported for noul questions", and a message per
        type for bad criteria or labels.
        """

    @overload
    def call_json(self, method: Literal["decide"], args_json: str) -> str:
        """
        Answers the questions about one state through the decision pipeline: the decision cache,
        the script gate of English-only models, tournaments over many options, permutation, the
        embedder's shortlist and out-of-scope test, and the experience votes, as the options
        say.

          state      kind: required value
          questions  kind: required value: an object of question id → definition (see Question
                     types)
          options    kind: decision options (see Decision options); default: the defaults

        Reply: model ("vond"), answers (question id → answer), usage (input_tokens of the rows
        run for this state, 0 when every answer came from the cache; output_tokens 0). An answer
        is the predict answer followed by vond: strategy (direct or tournament), permuted,
        rounds, handoff (confidence below min_confidence, or out of scope), out_of_distribution,
        cached; then, when asked, out_of_scope and max_similarity; experience (neighbors,
        memory_top, memory_top_p, effective_weight, override, memory_first) when the experience
        voted; shortlist (the finalists' labels) for a tournament.

        When the memory answers first (calibration found it better: see learn and the option
        experience_memory_first_margin), the answer's probabilities are the vote of the
        calibrated memory_k nearest neighbours at the calibrated memory_temperature; its
        experience member still reports the ordinary vote (experience_k neighbours at
        experience_temperature), with memory_first true.

        A state the script gate refuses (non-Latin text for an English-only model) runs no
        model: each answer has its type's members with choice, noul or score null, uniform
        probabilities (choice and score), confidence 0.0 and act_probability 0.0, and vond is
        handoff true, out_of_distribution true, strategy "script_gate", reason ("cyrillic
        script: this checkpoint reads English/Latin text only", say); the reply's input_tokens
        is 0.

        Errors: those of predict, but a choice whose options do not fit ends "… fit in
        max_len={max_len} (set max_options_per_pass to shortlist)"; "json error: …" for bad
        options; "invalid input: oos_min_similarity requires load_embedder".

        Question types
        --------------
        questions is an object of question id → definition, answered in its order. A definition
        has type, instructions (the text the model answers, required), criteria, and for noul
        only labels.

        - choice: pick one option. criteria is a list of labels, or an object of label →
          description. The answer's choice is the most probable label. Many options (more than
          max_options_per_pass) run as a tournament.
        - noul: a yes/no statement. criteria may be an object with true and false descriptions;
          labels ({"false": "later", "true": "today"}) are the words the model reads in front of
          the two options' descriptions (by default false and true). They appear in no reply:
          the answer's noul is the probability that the statement holds, and learn takes its
          labels as true or false whatever labels says.
        - score: a level on a scale. criteria is the list of level descriptions, level 0 first.
          The answer's score is the expected level (Σ level × p).

        Errors name the question: "invalid input: question {id}: definition must be an object",
        "unknown type …; use one of [choice, noul, score]", "no 'instructions'; add the text the
        model should answer", "'labels' is only supported for noul questions", and a message per
        type for bad criteria or labels.

        Decision options
        ----------------
        The options of decide, decide_batch and decide_with_memory: an object (missing members
        take their defaults, unknown ones are ignored) or an array in this order; null is the
        defaults. decide_defaults lists them.

          permute                         false  also score every option list in reversed order
                                                 and average the two
          permute_below_confidence        0.0    with permute, run the reversed pass only below
                                                 this confidence (0: always)
          permute_groups                  false  with permute, permute a tournament's group
                                                 rounds too
          permute_shortlisted_final       true   let a tournament's final round run the reversed
                                                 pass
          experience_k                    8      neighbours drawn from the experience; 0 turns
                                                 it off
          experience_weight               2.0    weight of the experience votes in the blend
          experience_temperature          0.2    temperature of the neighbours' soft votes
          experience_candidates           3      in a tournament, options with a memory vote
                                                 that join the finalists
          experience_auto_trust           false  scale experience_weight by the question's
                                                 learned trust
          experience_below_margin         0.5    blend only when the two best probabilities
                                                 differ by less
          experience_override_agree       6      neighbours that must agree for the memory to
                                                 override the model; 0: never
          experience_override_min_trust   0.6    least override trust for an override
          experience_memory_first_margin  0.2    answer memory-first when calibration found the
                                                 memory better by this much; negative: off
          embed_shortlist                 0      with an embedder, narrow a tournament to this
                                                 many options by similarity; 0: no shortlist
          embed_shortlist_union           false  add the shortlist to the finalists instead of
                                                 replacing them
          max_options_per_pass            16     more options than this run as a tournament; 0:
                                                 never
          finalists_per_group             3      options kept from each tournament group
          min_confidence                  0.0    hand off answers below this confidence
          oos_min_similarity              null   out of scope when the state's best similarity
                                                 to the labels is below this (needs an embedder)
          oos_below_probability           null   out of scope when the top probability is below
                                                 this
          script_gate                     true   refuse non-Latin text for a model marked
                                                 English-only
          cache                           true   use the decision cache
          round_probabilities             true   round the answer's numbers to 4 decimals
        """

    @overload
    def call_json(self, method: Literal["decide_batch"], args_json: str) -> str:
        """
        decide for many states with the same questions and options, in one pass of the model.

          states     kind: required array
          questions  kind: required value: an object of question id → definition (see Question
                     types)
          options    kind: decision options (see Decision options); default: the defaults

        Reply: an array of decide replies, one per state in order. Errors: those of decide;
        "invalid input: 'states' must be an array".

        Question types
        --------------
        questions is an object of question id → definition, answered in its order. A definition
        has type, instructions (the text the model answers, required), criteria, and for noul
        only labels.

        - choice: pick one option. criteria is a list of labels, or an object of label →
          description. The answer's choice is the most probable label. Many options (more than
          max_options_per_pass) run as a tournament.
        - noul: a yes/no statement. criteria may be an object with true and false descriptions;
          labels ({"false": "later", "true": "today"}) are the words the model reads in front of
          the two options' descriptions (by default false and true). They appear in no reply:
          the answer's noul is the probability that the statement holds, and learn takes its
          labels as true or false whatever labels says.
        - score: a level on a scale. criteria is the list of level descriptions, level 0 first.
          The answer's score is the expected level (Σ level × p).

        Errors name the question: "invalid input: question {id}: definition must be an object",
        "unknown type …; use one of [choice, noul, score]", "no 'instructions'; add the text the
        model should answer", "'labels' is only supported for noul questions", and a message per
        type for bad criteria or labels.

        Decision options
        ----------------
        The options of decide, decide_batch and decide_with_memory: an object (missing members
        take their defaults, unknown ones are ignored) or an array in this order; null is the
        defaults. decide_defaults lists them.

          permute                         false  also score every option list in reversed order
                                                 and average the two
          permute_below_confidence        0.0    with permute, run the reversed pass only below
                                                 this confidence (0: always)
          permute_groups                  false  with permute, permute a tournament's group
                                                 rounds too
          permute_shortlisted_final       true   let a tournament's final round run the reversed
                                                 pass
          experience_k                    8      neighbours drawn from the experience; 0 turns
                                                 it off
          experience_weight               2.0    weight of the experience votes in the blend
          experience_temperature          0.2    temperature of the neighbours' soft votes
          experience_candidates           3      in a tournament, options with a memory vote
                                                 that join the finalists
          experience_auto_trust           false  scale experience_weight by the question's
                                                 learned trust
          experience_below_margin         0.5    blend only when the two best probabilities
                                                 differ by less
          experience_override_agree       6      neighbours that must agree for the memory to
                                                 override the model; 0: never
          experience_override_min_trust   0.6    least override trust for an override
          experience_memory_first_margin  0.2    answer memory-first when calibration found the
                                                 memory better by this much; negative: off
          embed_shortlist                 0      with an embedder, narrow a tournament to this
                                                 many options by similarity; 0: no shortlist
          embed_shortlist_union           false  add the shortlist to the finalists instead of
                                                 replacing them
          max_options_per_pass            16     more options than this run as a tournament; 0:
                                                 never
          finalists_per_group             3      options kept from each tournament group
          min_confidence                  0.0    hand off answers below this confidence
          oos_min_similarity              null   out of scope when the state's best similarity
                                                 to the labels is below this (needs an embedder)
          oos_below_probability           null   out of scope when the top probability is below
                                                 this
          script_gate                     true   refuse non-Latin text for a model marked
                                                 English-only
          cache                           true   use the decision cache
          round_probabilities             true   round the answer's numbers to 4 decimals
        """

    @overload
    def call_json(self, method: Literal["embed"], args_json: str) -> str:
        """
        The keth model's pooled vector of each state under each question (the model must export
        the pooled output).

          states     kind: required array
          questions  kind: required value: an object of question id → definition (see Question
                     types)

        Reply: per state, per question (in definition order), an array of numbers. Errors: those
        of predict; "model error: this model export has no `pooled` output; …".

        Question types
        --------------
        questions is an object of question id → definition, answered in its order. A definition
        has type, instructions (the text the model answers, required), criteria, and for noul
        only labels.

        - choice: pick one option. criteria is a list of labels, or an object of label →
          description. The answer's choice is the most probable label. Many options (more than
          max_options_per_pass) run as a tournament.
        - noul: a yes/no statement. criteria may be an object with true and false descriptions;
          labels ({"false": "later", "true": "today"}) are the words the model reads in front of
          the two options' descriptions (by default false and true). They appear in no reply:
          the answer's noul is the probability that the statement holds, and learn takes its
          labels as true or false whatever labels says.
        - score: a level on a scale. criteria is the list of level descriptions, level 0 first.
          The answer's score is the expected level (Σ level × p).

        Errors name the question: "invalid input: question {id}: definition must be an object",
        "unknown type …; use one of [choice, noul, score]", "no 'instructions'; add the text the
        model should answer", "'labels' is only supported for noul questions", and a message per
        type for bad criteria or labels.
        """

    @overload
    def call_json(self, method: Literal["learn"], args_json: str) -> str:
        """
        Stores labelled states as experience, per question, in the current vector space: the
        embedder's when one is loaded, else the model's pooled output. Later decisions let their
        nearest labelled neighbours vote. With calibrate, the model and the memory are compared
        on up to that many of the labelled states, so that decisions can answer memory-first
        where the memory is better.

          states     kind: required array
          labels     kind: required array, one per state: an object of question id → label
          questions  kind: required value: an object of question id → definition (see Question
                     types)
          calibrate  kind: count: most labelled states to calibrate on; 0 for none; default: 0

        Labels: for choice the label text (not an index); for noul true/false, 1/0 or the
        strings "true"/"false", whatever the question's labels name them ("today" is a bad
        label); for score the level index. A state whose labels object lacks a question gives no
        example for it.

        The examples belong to the vector space they were stored in: loading an embedder
        afterwards (or another one) hides them from decisions, though stats still counts them
        (see load_embedder).

        Reply: stored (question id → examples held now), trust (question id → auto-trust); with
        calibrate, calibration (question id → keth_accuracy, keth_cases, memory_loo_accuracy,
        memory_k, memory_temperature). Errors: "invalid input: states and labels differ in
        length"; "invalid input: question {id}: bad label …"; "invalid input: '…' must be an
        array"; model errors. A calibration that fails is the one failed call that changes the
        engine: the examples the learning stored stay, and calling learn again with them stores
        them a second time.

        Question types
        --------------
        questions is an object of question id → definition, answered in its order. A definition
        has type, instructions (the text the model answers, required), criteria, and for noul
        only labels.

        - choice: pick one option. criteria is a list of labels, or an object of label →
          description. The answer's choice is the most probable label. Many options (more than
          max_options_per_pass) run as a tournament.
        - noul: a yes/no statement. criteria may be an object with true and false descriptions;
          labels ({"false": "later", "true": "today"}) are the words the model reads in front of
          the two options' descriptions (by default false and true). They appear in no reply:
          the answer's noul is the probability that the statement holds, and learn takes its
          labels as true or false whatever labels says.
        - score: a level on a scale. criteria is the list of level descriptions, level 0 first.
          The answer's score is the expected level (Σ level × p).

        Errors name the question: "invalid input: question {id}: definition must be an object",
        "unknown type …; use one of [choice, noul, score]", "no 'instructions'; add the text the
        model should answer", "'labels' is only supported for noul questions", and a message per
        type for bad criteria or labels.
        """

    @overload
    def call_json(self, method: Literal["decide_with_memory"], args_json: str) -> str:
        """
        Retrieves context for the state from the memory (a query with query, else with the
        state's text), attaches it to the state in the chosen style, decides, and reports the
        retrieval.

          state      kind: required value
          questions  kind: required value: an object of question id → definition (see Question
                     types)
          options    kind: decision options (see Decision options); default: the defaults
          query      kind: optional string; default: the state's text
          k          kind: count; default: 3
          max_chars  kind: count; default: 1200
          style      kind: "labelled" (the context text under the member memory, last),
                     "passages" (up to 3 hit texts under passage, first), or an object
                     passages_only (false), top (0: all), key ("memory"), first (false);
                     default: "labelled"

        An object state gets the text as a member; an array state (a chat) gets a system message
        {"role": "system", "content": "memory: …"}; any other state becomes an object holding
        it.

        Reply: the decide reply followed by memory: used (the state was changed), stage,
        matched, handoff, confidence (of the retrieval), hits (the hit ids). Errors: those of
        decide; invalid input: unknown grounding style "…" (passages | labelled | object).

        Question types
        --------------
        questions is an object of question id → definition, answered in its order. A definition
        has type, instructions (the text the model answers, required), criteria, and for noul
        only labels.

        - choice: pick one option. criteria is a list of labels, or an object of label →
          description. The answer's choice is the most probable label. Many options (more than
          max_options_per_pass) run as a tournament.
        - noul: a yes/no statement. criteria may be an object with true and false descriptions;
          labels ({"false": "later", "true": "today"}) are the words the model reads in front of
          the two options' descriptions (by default false and true). They appear in no reply:
          the answer's noul is the probability that the statement holds, and learn takes its
          labels as true or false whatever labels says.
        - score: a level on a scale. criteria is the list of level descriptions, level 0 first.
          The answer's score is the expected level (Σ level × p).

        Errors name the question: "invalid input: question {id}: definition must be an object",
        "unknown type …; use one of [choice, noul, score]", "no 'instructions'; add the text the
        model should answer", "'labels' is only supported for noul questions", and a message per
        type for bad criteria or labels.

        Decision options
        ----------------
        The options of decide, decide_batch and decide_with_memory: an object (missing members
        take their defaults, unknown ones are ignored) or an array in this order; null is the
        defaults. decide_defaults lists them.

          permute                         false  also score every option list in reversed order
                                                 and average the two
          permute_below_confidence        0.0    with permute, run the reversed pass only below
                                                 this confidence (0: always)
          permute_groups                  false  with permute, permute a tournament's group
                                                 rounds too
          permute_shortlisted_final       true   let a tournament's final round run the reversed
                                                 pass
          experience_k                    8      neighbours drawn from the experience; 0 turns
                                                 it off
          experience_weight               2.0    weight of the experience votes in the blend
          experience_temperature          0.2    temperature of the neighbours' soft votes
          experience_candidates           3      in a tournament, options with a memory vote
                                                 that join the finalists
          experience_auto_trust           false  scale experience_weight by the question's
                                                 learned trust
          experience_below_margin         0.5    blend only when the two best probabilities
                                                 differ by less
          experience_override_agree       6      neighbours that must agree for the memory to
                                                 override the model; 0: never
          experience_override_min_trust   0.6    least override trust for an override
          experience_memory_first_margin  0.2    answer memory-first when calibration found the
                                                 memory better by this much; negative: off
          embed_shortlist                 0      with an embedder, narrow a tournament to this
                                                 many options by similarity; 0: no shortlist
          embed_shortlist_union           false  add the shortlist to the finalists instead of
                                                 replacing them
          max_options_per_pass            16     more options than this run as a tournament; 0:
                                                 never
          finalists_per_group             3      options kept from each tournament group
          min_confidence                  0.0    hand off answers below this confidence
          oos_min_similarity              null   out of scope when the state's best similarity
                                                 to the labels is below this (needs an embedder)
          oos_below_probability           null   out of scope when the top probability is below
                                                 this
          script_gate                     true   refuse non-Latin text for a model marked
                                                 English-only
          cache                           true   use the decision cache
          round_probabilities             true   round the answer's numbers to 4 decimals
        """

    @overload
    def call_json(self, method: Literal["forget"], args_json: str) -> str:
        """
        Empties the experience: the learned examples, trust values and calibrations (the
        decision cache stays). Arguments: none. Reply: {"ok":true}.
        """

    @overload
    def call_json(self, method: Literal["decide_defaults"], args_json: str) -> str:
        """
        The decision options with their defaults, all 23 in order (see Decision options).
        Arguments: none.

        Decision options
        ----------------
        The options of decide, decide_batch and decide_with_memory: an object (missing members
        take their defaults, unknown ones are ignored) or an array in this order; null is the
        defaults. decide_defaults lists them.

          permute                         false  also score every option list in reversed order
                                                 and average the two
          permute_below_confidence        0.0    with permute, run the reversed pass only below
                                                 this confidence (0: always)
          permute_groups                  false  with permute, permute a tournament's group
                                                 rounds too
          permute_shortlisted_final       true   let a tournament's final round run the reversed
                                                 pass
          experience_k                    8      neighbours drawn from the experience; 0 turns
                                                 it off
          experience_weight               2.0    weight of the experience votes in the blend
          experience_temperature          0.2    temperature of the neighbours' soft votes
          experience_candidates           3      in a tournament, options with a memory vote
                                                 that join the finalists
          experience_auto_trust           false  scale experience_weight by the question's
                                                 learned trust
          experience_below_margin         0.5    blend only when the two best probabilities
                                                 differ by less
          experience_override_agree       6      neighbours that must agree for the memory to
                                                 override the model; 0: never
          experience_override_min_trust   0.6    least override trust for an override
          experience_memory_first_margin  0.2    answer memory-first when calibration found the
                                                 memory better by this much; negative: off
          embed_shortlist                 0      with an embedder, narrow a tournament to this
                                                 many options by similarity; 0: no shortlist
          embed_shortlist_union           false  add the shortlist to the finalists instead of
                                                 replacing them
          max_options_per_pass            16     more options than this run as a tournament; 0:
                                                 never
          finalists_per_group             3      options kept from each tournament group
          min_confidence                  0.0    hand off answers below this confidence
          oos_min_similarity              null   out of scope when the state's best similarity
                                                 to the labels is below this (needs an embedder)
          oos_below_probability           null   out of scope when the top probability is below
                                                 this
          script_gate                     true   refuse non-Latin text for a model marked
                                                 English-only
          cache                           true   use the decision cache
          round_probabilities             true   round the answer's numbers to 4 decimals
        """

    @overload
    def call_json(self, method: Method, args_json: str) -> str:
        """
        Run one engine method; returns its reply as compact JSON text.

        How arguments are read
        ----------------------
        - Blank args_json (empty, or white space only) is the empty object. Text that is not one
          JSON value fails with the JSON reader's own message, without a kind in front
          ("expected value at line 1 column 1", "trailing characters at line 1 column 4"): the
          one failure whose text does not start with its kind.
        - A value that is not an object has no members: every argument reads as absent. Members
          a method does not read are ignored.
        - Kinds of argument, as the tables below name them:

          required string       absent: "invalid input: missing argument '{name}'"; present: a
                                JSON string, else "invalid input: argument '{name}' must be a
                                string"
          required array        absent: "invalid input: missing argument '{name}'"; present: a
                                JSON array, else "invalid input: '{name}' must be an array"
          required value        absent: "invalid input: missing argument '{name}'"; present: any
                                JSON value
          count (with default)  absent: the default; present: a JSON integer written with digits
                                only that fits in 64 bits; any other value (negative, 5.0, "5",
                                null) silently means the default
          optional string       absent: none; present: a JSON string; any other value counts as
                                absent

        - Arguments are checked in the order the tables list them; the first failure is the
          error.
        - The decision methods need a keth model: without one they fail with "model not loaded:
          call load_keth first". predict and forget check for it before reading any argument;
          embed and decide_batch after states; learn after states and labels; decide and
          decide_with_memory after all their arguments, so a bad argument is reported first.

        Exceptions
        ----------
        A call the engine refuses raises ValueError, whose text starts with the failure's kind:
        "invalid input: ", "model not loaded: call load_keth first", "model error: ",
        "io error: " or "json error: " (records such as options, formats and snapshots); only an
        args_json that is not JSON fails with the reader's message alone.

          ValueError                the engine refused the call (bad arguments, malformed JSON,
                                    a model or file error); the text is the engine's message
          MemoryError               memory ran out during the call
          TypeError                 an argument is not a str, or the arguments do not bind
          _selvarin.PanicException  a broken internal invariant ended the call; the engine stays
                                    usable. It derives from BaseException, so "except Exception"
                                    does not catch it: catch it by name

        A failed call leaves the engine as it was, with one exception: a learn whose calibration
        fails keeps the examples its learning stored, so calling it again stores them twice.
        """
