#include "docstrings.h"

#include "method_reference.h"

namespace selvarin::binding {

const char kModuleDoc[] =
    "A memory-and-decision engine.\n"
    "\n"
    "The memory turns documents (ATF records, entity-tagged prose, plain text) into a graph of\n"
    "function, data, access, event and concept nodes that answers ranked queries, context text and\n"
    "graph walks. The decision half answers typed questions about a JSON state with a small\n"
    "transformer (a 'keth' model) run through ONNX Runtime, helped by a sentence embedder and an\n"
    "experience memory of labelled states.\n"
    "\n"
    "One class, Engine, with one method, call_json(method, args_json): the arguments are a JSON\n"
    "object in text form and the reply is compact JSON text. An Engine may be shared by many threads;\n"
    "the interpreter lock is released for the whole call. help(_selvarin.Engine) lists the\n"
    "configuration keys; help(_selvarin.Engine.call_json) gives every method's arguments, reply and\n"
    "errors. The same reference, as one page: share/doc/selvarin/methods.md under sys.prefix.\n"
    "\n"
    "Exceptions:\n"
    "  ValueError      the engine refused the call (bad arguments, malformed JSON, a model or file\n"
    "                  error); the text is the engine's message, e.g. \"invalid input: ...\".\n"
    "  MemoryError     memory ran out during the call.\n"
    "  TypeError       an argument is not a str, or the arguments do not bind.\n"
    "  PanicException  a broken internal invariant. It derives from BaseException, so\n"
    "                  `except Exception` does not catch it; catch it by name.\n"
    "A call that fails leaves the engine as it was, but for one case: a `learn` whose calibration\n"
    "fails keeps the examples its learning stored (calling it again stores them twice).\n"
    "\n"
    "ONNX Runtime\n"
    "============\n"
    SELVARIN_DOC_ONNX_RUNTIME
    "\n"
    "Example:\n"
    "  import _selvarin, json\n"
    "  engine = _selvarin.Engine()\n"
    "  engine.call_json(\"ingest\", json.dumps({\"text\": \"Refunds are paid within 5 days.\"}))\n"
    "  hits = json.loads(engine.call_json(\"query\", json.dumps({\"q\": \"refunds\", \"k\": 3})))\n";

const char kEngineDoc[] =
    "Engine(config_json=\"\")\n--\n\n"
    "A memory and decision engine, configured by a JSON object in text form.\n"
    "\n"
    "Configuration keys\n"
    "------------------\n"
    SELVARIN_DOC_CONFIGURATION
    "\n"
    "A malformed configuration or a failed model load raises ValueError.\n"
    "\n"
    "Every engine method goes through call_json; help(Engine.call_json) describes each one.";

const char kCallJsonDoc[] =
    "call_json($self, method, args_json)\n--\n\n"
    "Run one engine method; returns its reply as compact JSON text.\n"
    "\n"
    SELVARIN_DOC_CALL_JSON;

}  // namespace selvarin::binding
