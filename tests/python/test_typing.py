"""The installed type stub, as a type checker sees it: correct use passes `mypy --strict`, misuse is
refused, and the stub agrees with the module it describes."""
import os
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

CORRECT = """
import json
import _selvarin

engine = _selvarin.Engine('{"auto_density": false}')
reply: str = engine.call_json("ingest", json.dumps({"text": "Refunds are paid in 5 days."}))
hits: str = engine.call_json(method="query", args_json='{"q": "refunds"}')
version: str = _selvarin.__version__
try:
    engine.call_json("stats", "")
except _selvarin.PanicException as fault:
    print(fault)
"""

# Each misuse, with the error mypy must report on its line.
MISUSES = [
    ('engine.call_json("stat", "")', 'Argument 1 to "call_json" of "Engine" has incompatible type "Literal[\'stat\']"'),
    ('engine.call_json("stats", b"")', 'Argument 2 to "call_json" of "Engine" has incompatible type "bytes"; expected "str"'),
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
    # stubtest imports the module and compares every name and signature with the stub.
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_selvarin"], capture_output=True, text=True,
                          cwd=tmp_path, env=dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "cache")), timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
