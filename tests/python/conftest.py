"""Shared fixtures: the generated model directories, made once per test session."""
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))


@pytest.fixture(scope="session")
def fixtures(tmp_path_factory):
    """(directory of the generated embedder/keth fixtures, path of onnxruntime's library)."""
    import make_fixtures

    out = tmp_path_factory.mktemp("model_fixtures")
    assert make_fixtures.main(["make_fixtures.py", str(out)]) == 0
    lib = (out / "ort_library.txt").read_text().strip()
    if not lib:
        pytest.skip("onnxruntime is not installed")
    return out, lib
