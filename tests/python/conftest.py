"""Shared fixtures: the generated model directories, made once per test session; the C++ test
drivers some tests run; the marker for tests that the AddressSanitizer run (`make asan-test`)
cannot hold."""
import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))


def built_cli(variable: str, target: str) -> Path | None:
    """A driver program built with the C++ tests: the file $`variable` names (None when it names
    no file), else the newest `tests/cpp/<target>` of the CMake presets' build directories
    (build/<preset>/), else None."""
    named = os.environ.get(variable)
    if named:
        return Path(named) if Path(named).is_file() else None
    found = [path for path in ROOT.glob(f"build/*/tests/cpp/{target}") if path.is_file()]
    return max(found, key=lambda path: path.stat().st_mtime) if found else None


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


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "memory_limits: runs out of memory on purpose (address-space limits); skipped under "
        "AddressSanitizer, whose shadow memory and allocator end the process instead of failing the allocation")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("SELVARIN_SANITIZER") != "address":
        return
    skip = pytest.mark.skip(reason="out-of-memory behaviour cannot be observed under AddressSanitizer")
    for item in items:
        if "memory_limits" in item.keywords:
            item.add_marker(skip)
