#!/usr/bin/env python3
"""Installs a repaired wheel into a fresh venv of another CPython and checks it there.

    check_wheel.py WHEEL WORKDIR

The other interpreter is WHEEL_PYTHON when set, else the first of the pyenv versions below that is
installed and differs from the running one; without any, the check is skipped with a message.
In the fresh venv the module must import from site-packages, ingest and query, and decide with the
generated keth fixture (ONNX Runtime from this interpreter's onnxruntime, through ORT_DYLIB_PATH);
`ldd` must resolve ICU, oneTBB and PCRE2 inside the wheel's own library folder, and the type stub
must sit beside the module.
"""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

CANDIDATES = ["3.12.1", "3.10.13", "3.13.0"]
BUNDLED = ["libicuuc", "libicudata", "libtbb", "libpcre2-8"]

SMOKE = r"""
import json, os, sys, sysconfig, pathlib
import _selvarin
site = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
module = pathlib.Path(_selvarin.__file__).resolve()
assert module.parent == site, (module, site)
assert _selvarin.__version__ == "0.1.2"
assert (site / "_selvarin-stubs" / "__init__.pyi").is_file() and (site / "_selvarin-stubs" / "py.typed").is_file()
engine = _selvarin.Engine('{"auto_density": false}')
engine.call_json("ingest", json.dumps({"text": "Refunds are paid back within five days.", "format": "text"}))
hits = json.loads(engine.call_json("query", json.dumps({"q": "refunds", "k": 3})))
assert hits["hits"], hits
engine.call_json("load_keth", json.dumps({"dir": sys.argv[1]}))
questions = {"route": {"type": "choice", "instructions": "which team",
                       "criteria": {"billing": "payments", "logistics": "shipping"}}}
reply = json.loads(engine.call_json("decide", json.dumps({"state": {"ticket": "charged twice"},
                                                          "questions": questions})))
assert reply["answers"]["route"]["choice"] in ("billing", "logistics"), reply
print(module)
print(sys.version.split()[0], "ingest, query and decide: ok")
"""


def other_python() -> str | None:
    if os.environ.get("WHEEL_PYTHON"):
        return os.environ["WHEEL_PYTHON"]
    running = ".".join(map(str, sys.version_info[:2]))
    for version in CANDIDATES:
        path = Path.home() / ".pyenv" / "versions" / version / "bin" / "python"
        if path.is_file() and not version.startswith(running + "."):
            return str(path)
    return None


def check_libraries(module: Path) -> list[str]:
    """The bundled libraries' resolutions by ldd; a fault for each that resolves elsewhere."""
    libs = (module.parent / "selvarin.libs").resolve()
    listing = subprocess.run(["ldd", str(module)], capture_output=True, text=True, check=True).stdout
    faults = []
    for name in BUNDLED:
        lines = [line.strip() for line in listing.splitlines() if line.strip().startswith(name + "-")
                 or line.strip().startswith(name + ".")]
        resolved = [line.split("=>")[1].split("(")[0].strip() for line in lines if "=>" in line]
        if not resolved or any(Path(r).resolve().parent != libs for r in resolved):
            faults.append(f"{name}: {lines or 'not loaded'}")
        else:
            print(f"ldd: {name} -> {resolved[0]}")
    return faults


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    wheel, work = Path(argv[1]).resolve(), Path(argv[2]).resolve()
    python = other_python()
    if python is None:
        print("wheel check skipped: no other CPython found (set WHEEL_PYTHON)")
        return 0

    import make_fixtures
    fixtures = work / "fixtures"
    if make_fixtures.main(["make_fixtures.py", str(fixtures)]) != 0:
        print("wheel check: could not generate the fixture models", file=sys.stderr)
        return 1
    ort = (fixtures / "ort_library.txt").read_text().strip()
    if not ort:
        print("wheel check: onnxruntime is not installed here", file=sys.stderr)
        return 1

    venv = work / "venv"
    shutil.rmtree(venv, ignore_errors=True)
    subprocess.run([python, "-m", "venv", str(venv)], check=True)
    vpy = str(venv / "bin" / "python")
    subprocess.run([vpy, "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)], check=True)
    # Run from the work folder with a clean environment, so nothing of the checkout can be imported.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV", "VOND_PYTHON")}
    env["ORT_DYLIB_PATH"] = ort
    done = subprocess.run([vpy, "-c", SMOKE, str(fixtures / "keth")], cwd=work, env=env, capture_output=True,
                          text=True)
    if done.returncode != 0:
        print("wheel check failed in the fresh venv:\n" + done.stdout + done.stderr, file=sys.stderr)
        return 1
    module = Path(done.stdout.splitlines()[0])
    print(done.stdout.splitlines()[1])
    faults = check_libraries(module)
    if faults:
        print("wheel check: libraries resolved outside selvarin.libs:\n  " + "\n  ".join(faults), file=sys.stderr)
        return 1
    print(f"wheel check passed: {wheel.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
