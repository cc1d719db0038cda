"""The installed type stub, as a type checker sees it: correct use passes `mypy --strict`, misuse is
refused, and the stub agrees with the module it describes."""
import ast
import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

ROOT = Path(__file__).resolve().parents[2]

CORRECT = """
from __future__ import annotations
import json
from typing import TYPE_CHECKING
import _selvarin
if TYPE_CHECKING:
    from _selvarin import Method

engine = _selvarin.Engine('{"auto_density": false}')
reply: str = engine.call_json("ingest", json.dumps({"text": "Refunds are paid in 5 days."}))
hits: str = engine.call_json(method="query", args_json='{"q": "refunds"}')
version: str = _selvarin.__version__
try:
    engine.call_json("stats", "")
except _selvarin.PanicException as fault:
    print(fault)
steps: list[Method] = ["density", "stats"]
replies: list[str] = [engine.call_json(step, "") for step in steps]
"""

# Each misuse, with the error mypy must report on its line.
MISUSES = [
    ('engine.call_json("stat", "")', 'No overload variant of "call_json" of "Engine" matches argument types "str", "str"'),
    ('engine.call_json("stats", b"")', 'No overload variant of "call_json" of "Engine" matches argument types "str", "bytes"'),
    ('method: str = "stats"; engine.call_json(method, "")',
     'No overload variant of "call_json" of "Engine" matches argument types "str", "str"'),
    ('_selvarin.Engine(b"{}")', 'Argument 1 to "Engine" has incompatible type "bytes"; expected "str"'),
    ('n: int = engine.call_json("stats", "")', 'Incompatible types in assignment (expression has type "str", variable has type "int")'),
    ('class Mine(_selvarin.Engine): pass', 'Cannot inherit from final class "Engine"'),
]


def run_mypy(tmp_path, *args):
    # The stub is found where pip installed it, beside the module, as a user's checker finds it.
    env = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "cache"))
    env.pop("PYTHONPATH", None)
    return subprocess.run([sys.executable, "-m", "mypy", *args], capture_output=True, text=True, cwd=tmp_path,
                          env=env, timeout=300)


def test_correct_use_passes_strict(tmp_path):
    (tmp_path / "correct.py").write_text(CORRECT)
    done = run_mypy(tmp_path, "--strict", "correct.py")
    assert done.returncode == 0, done.stdout + done.stderr


def test_misuse_is_refused(tmp_path):
    lines = ["import _selvarin", "engine = _selvarin.Engine()"] + [code for code, _ in MISUSES]
    (tmp_path / "misuse.py").write_text("\n".join(lines) + "\n")
    done = run_mypy(tmp_path, "--strict", "misuse.py")
    assert done.returncode == 1, done.stdout + done.stderr
    for number, (code, error) in enumerate(MISUSES, start=3):
        assert f"misuse.py:{number}: error: {error}" in done.stdout, (code, done.stdout)


def test_stub_matches_the_module(tmp_path):
    # stubtest imports the module and compares every name and signature with the stub. `Method` is
    # the one name for type checkers only: the module has no runtime object for it.
    (tmp_path / "allowlist.txt").write_text("_selvarin.Method\n")
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_selvarin", "--allowlist", "allowlist.txt"],
                          capture_output=True, text=True, cwd=tmp_path,
                          env=dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "cache")), timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_committed_stub_is_the_page():
    # The stub's per-method docstrings are written from docs/methods.md; the committed stub must be
    # what the page gives today.
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "method_reference.py"), "check-stub",
                           str(ROOT / "binding" / "_selvarin.pyi")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_an_editor_sees_each_methods_reference():
    # What an editor shows while `call_json("decide", …)` is typed: that overload's docstring.
    sys.path.insert(0, str(ROOT / "tools"))
    import method_reference

    ref = method_reference.Reference((ROOT / "docs" / "methods.md").read_text(encoding="utf-8"))
    tree = ast.parse((ROOT / "binding" / "_selvarin.pyi").read_text(encoding="utf-8"))
    engine = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Engine")
    docs = {}
    for node in engine.body:
        if isinstance(node, ast.FunctionDef) and node.name == "call_json":
            annotation = node.args.args[1].annotation
            if isinstance(annotation, ast.Subscript):  # Literal["name"]
                docs[annotation.slice.value] = ast.get_docstring(node, clean=True)
    assert list(docs) == list(ref.methods)
    for name, text in docs.items():
        assert text.startswith(ref.methods[name].strip()), name
    assert "Decision options" in docs["decide"] and "Question types" in docs["learn"]
