"""Types of the `_selvarin` extension module (a memory-and-decision engine)."""
from typing import Literal, final

__version__: str
__all__ = ["Engine", "__version__"]

_Method = Literal[
    # memory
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
    # models
    "load_embedder",
    "embed_text",
    "load_keth",
    "predict",
    # decisions
    "decide",
    "decide_batch",
    "embed",
    "learn",
    "decide_with_memory",
    "forget",
    "decide_defaults",
]

class PanicException(BaseException):
    """A broken internal invariant ended the call; the engine stays usable."""

@final
class Engine:
    """A memory and decision engine, configured by a JSON object in text form."""

    def __new__(cls, config_json: str = "") -> Engine: ...
    def call_json(self, method: _Method, args_json: str) -> str:
        """Run one engine method; returns its reply as compact JSON text."""
