#!/usr/bin/env python3
"""Installs a repaired wheel into a fresh venv of another CPython and checks it there.

    check_wheel.py WHEEL WORKDIR

The interpreter is WHEEL_PYTHON when set, else the first CPython >= 3.10 of another minor version
than the running one: pyenv's versions (its root from `pyenv root`, PYENV_ROOT or ~/.pyenv), then
`python3.X` on the search path. When there is none, the wheel is checked in a fresh venv of the
running interpreter's own Python instead; the check always says which one it used.

Before installing it: each library in the wheel's selvarin.libs/ has its licence notice in the
.dist-info, licenses/selvarin.libs/<library>.copyright, with each full text that notice refers to in
/usr/share/common-licenses/ as licenses/common-licenses/<name>; and RECORD lists every file of the
wheel with its hash and size, and nothing else.

In the fresh venv, with the wheel alone: the module imports from site-packages, ingests and
queries; `help()` carries the method reference (every method's arguments, reply and errors), the
page lies under the prefix, and the stub beside the module has a docstring on each method's
overload; a decision runs with the generated keth fixture, ONNX Runtime named by ORT_DYLIB_PATH
(this interpreter's onnxruntime). `ldd` must resolve ICU, oneTBB and PCRE2 inside the wheel's own
library folder. Then the `[models]` route, as a user takes it: the wheel installed with its
`models` extra (onnxruntime from the package index), the venv activated, no ORT_DYLIB_PATH or
VOND_PYTHON, and a decision must find the runtime by itself.
"""
from __future__ import annotations

import base64
import csv
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

BUNDLED = ["libicuuc", "libicudata", "libtbb", "libpcre2-8"]

MEMORY = r"""
import ast, importlib.metadata, json, pydoc, re, sys, sysconfig, pathlib
import _selvarin
site = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
module = pathlib.Path(_selvarin.__file__).resolve()
assert module.parent == site, (module, site)
assert _selvarin.__version__ == "0.1.2"
engine = _selvarin.Engine('{"auto_density": false}')
engine.call_json("ingest", json.dumps({"text": "Refunds are paid back within five days.", "format": "text"}))
hits = json.loads(engine.call_json("query", json.dumps({"q": "refunds", "k": 3})))
assert hits["hits"], hits

# The reference travels with the wheel: in help(), as the page, and in the stub's overloads.
methods = json.loads(sys.argv[1])
shown = pydoc.render_doc(_selvarin.Engine.call_json, renderer=pydoc.plaintext)
for name in methods:  # each method's own heading, as pydoc indents it
    assert re.search(rf"^ *{name}\n *-{{{len(name)}}}$", shown, re.M), name
for text in ("Reply:", "Errors", "How arguments are read", "Decision options"):
    assert text in shown, text
assert "VOND_PYTHON" in _selvarin.__doc__ and "ORT_DYLIB_PATH" in _selvarin.__doc__
assert (pathlib.Path(sys.prefix) / "share" / "doc" / "selvarin" / "methods.md").is_file()
named = re.search(r"share/doc/\S+\.md", _selvarin.__doc__)  # where help() sends its reader for the page
assert named and (pathlib.Path(sys.prefix) / named.group()).is_file(), named
summary = importlib.metadata.metadata("selvarin")["Summary"]
assert "help(_selvarin.Engine.call_json)" in summary and "share/doc/selvarin/methods.md" in summary, summary
stubs = site / "_selvarin-stubs"
assert (stubs / "py.typed").is_file()
tree = ast.parse((stubs / "__init__.pyi").read_text(encoding="utf-8"))
engine_class = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Engine")
documented = [n.args.args[1].annotation.slice.value for n in engine_class.body
              if isinstance(n, ast.FunctionDef) and n.name == "call_json"
              and isinstance(n.args.args[1].annotation, ast.Subscript) and ast.get_docstring(n)]
assert documented == methods, documented
print(module)
print(sys.version.split()[0], "ingest, query and the installed reference: ok")
"""

DECIDE = r"""
import json, sys
import _selvarin
engine = _selvarin.Engine()
engine.call_json("load_keth", json.dumps({"dir": sys.argv[1]}))
questions = {"route": {"type": "choice", "instructions": "which team",
                       "criteria": {"billing": "payments", "logistics": "shipping"}}}
reply = json.loads(engine.call_json("decide", json.dumps({"state": {"ticket": "charged twice"},
                                                          "questions": questions})))
assert reply["answers"]["route"]["choice"] in ("billing", "logistics"), reply
print(sys.argv[2], "decide: ok")
"""


def version_of(python: str) -> tuple[int, int] | None:
    """(major, minor) of a CPython that runs, else None."""
    try:
        done = subprocess.run([python, "-c", "import sys; print(sys.implementation.name, *sys.version_info[:2])"],
                              capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    fields = done.stdout.split()
    if done.returncode != 0 or len(fields) != 3 or fields[0] != "cpython":
        return None
    return int(fields[1]), int(fields[2])


def pyenv_roots() -> list[Path]:
    roots = []
    if shutil.which("pyenv"):
        done = subprocess.run(["pyenv", "root"], capture_output=True, text=True)
        if done.returncode == 0 and done.stdout.strip():
            roots.append(Path(done.stdout.strip()))
    if os.environ.get("PYENV_ROOT"):
        roots.append(Path(os.environ["PYENV_ROOT"]))
    roots.append(Path.home() / ".pyenv")
    return roots


def candidates() -> list[str]:
    """Interpreters to try, in order: pyenv's versions, then `python3.X` on the search path."""
    found = []
    for root in pyenv_roots():
        found += sorted(glob.glob(str(root / "versions" / "*" / "bin" / "python3")))
    for minor in range(10, 40):
        if path := shutil.which(f"python3.{minor}"):
            found.append(path)
    return list(dict.fromkeys(found))


def choose_python() -> tuple[str, str]:
    """The interpreter for the check, and why it was chosen."""
    if os.environ.get("WHEEL_PYTHON"):
        return os.environ["WHEEL_PYTHON"], "WHEEL_PYTHON"
    running = sys.version_info[:2]
    for python in candidates():
        version = version_of(python)
        if version is not None and version >= (3, 10) and version != running:
            return python, f"another CPython ({version[0]}.{version[1]}; this one is {running[0]}.{running[1]})"
    own = getattr(sys, "_base_executable", sys.executable)
    return own, "no other CPython >= 3.10 found: the build's own Python"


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


def check_licences(wheel: Path) -> list[str]:
    """A fault for each library in the wheel's selvarin.libs/ whose licence text the wheel lacks."""
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        (dist_info,) = {name.split("/")[0] for name in names if name.split("/")[0].endswith(".dist-info")}
        libraries = sorted(name.removeprefix("selvarin.libs/") for name in names
                           if name.startswith("selvarin.libs/") and not name.endswith("/"))
        faults = []
        for library in libraries:
            notice = f"{dist_info}/licenses/selvarin.libs/{library}.copyright"
            text = archive.read(notice).decode("utf-8") if notice in names else ""
            if not text.strip():
                faults.append(f"{library}: no licence text ({notice} is missing or empty)")
                continue
            missing = [name for name in re.findall(r"/usr/share/common-licenses/([\w.+-]*[\w+])", text)
                       if f"{dist_info}/licenses/common-licenses/{name}" not in names]
            if missing:
                faults.append(f"{library}: its notice refers to licence texts the wheel lacks: {missing}")
            else:
                print(f"licence: {library} -> {notice}")
    return faults


def check_record(wheel: Path) -> list[str]:
    """A fault for each file of the wheel that RECORD lacks or lists with another hash or size, and
    for each file RECORD lists that the wheel lacks."""
    with zipfile.ZipFile(wheel) as archive:
        files = [name for name in archive.namelist() if not name.endswith("/")]
        record = next(name for name in files if name.endswith(".dist-info/RECORD"))
        rows = {row[0]: row[1:] for row in csv.reader(archive.read(record).decode("utf-8").splitlines()) if row}
        faults = [f"{name}: in RECORD, not in the wheel" for name in sorted(rows.keys() - set(files))]
        for name in files:
            if name == record:
                continue
            data = archive.read(name)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            if name not in rows:
                faults.append(f"{name}: not in RECORD")
            elif rows[name] != [f"sha256={digest}", str(len(data))]:
                faults.append(f"{name}: RECORD says {rows[name]}, the file is sha256={digest}, {len(data)} bytes")
    return faults


def run(vpy: str, script: str, args: list[str], work: Path, env: dict[str, str], what: str) -> str | None:
    done = subprocess.run([vpy, "-c", script, *args], cwd=work, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"wheel check failed ({what}):\n" + done.stdout + done.stderr, file=sys.stderr)
        return None
    return done.stdout


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    wheel, work = Path(argv[1]).resolve(), Path(argv[2]).resolve()
    faults = check_licences(wheel)
    if faults:
        print("wheel check: bundled libraries without their licence text:\n  " + "\n  ".join(faults),
              file=sys.stderr)
        return 1
    faults = check_record(wheel)
    if faults:
        print("wheel check: RECORD does not match the wheel:\n  " + "\n  ".join(faults), file=sys.stderr)
        return 1
    python, why = choose_python()
    print(f"wheel check with {python}: {why}")

    import make_fixtures
    import method_reference

    fixtures = work / "fixtures"
    if make_fixtures.main(["make_fixtures.py", str(fixtures)]) != 0:
        print("wheel check: could not generate the fixture models", file=sys.stderr)
        return 1
    ort = (fixtures / "ort_library.txt").read_text().strip()
    if not ort:
        print("wheel check: onnxruntime is not installed here", file=sys.stderr)
        return 1
    methods = list(method_reference.Reference(method_reference.PAGE.read_text(encoding="utf-8")).methods)

    venv = work / "venv"
    shutil.rmtree(venv, ignore_errors=True)
    subprocess.run([python, "-m", "venv", str(venv)], check=True)
    vpy = str(venv / "bin" / "python")
    subprocess.run([vpy, "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)], check=True)
    # Run from the work folder with a clean environment, so nothing of the checkout can be imported.
    clean = {k: v for k, v in os.environ.items()
             if k not in ("PYTHONPATH", "VIRTUAL_ENV", "VOND_PYTHON", "ORT_DYLIB_PATH")}

    memory = run(vpy, MEMORY, [json.dumps(methods)], work, clean, "the wheel alone")
    if memory is None:
        return 1
    module = Path(memory.splitlines()[0])
    print(memory.splitlines()[1])
    faults = check_libraries(module)
    if faults:
        print("wheel check: libraries resolved outside selvarin.libs:\n  " + "\n  ".join(faults), file=sys.stderr)
        return 1
    decided = run(vpy, DECIDE, [str(fixtures / "keth"), "ORT_DYLIB_PATH:"], work, dict(clean, ORT_DYLIB_PATH=ort),
                  "a decision, ONNX Runtime through ORT_DYLIB_PATH")
    if decided is None:
        return 1
    print(decided.strip())

    # The [models] route: the runtime from the index into the same venv, found through the
    # activated venv's `python3` alone.
    subprocess.run([vpy, "-m", "pip", "install", "-q", f"{wheel}[models]"], check=True)
    activated = dict(clean, VIRTUAL_ENV=str(venv), PATH=f"{venv / 'bin'}{os.pathsep}{clean.get('PATH', '')}")
    decided = run(vpy, DECIDE, [str(fixtures / "keth"), "[models], activated venv:"], work, activated,
                  "a decision after installing [models], in the activated venv")
    if decided is None:
        return 1
    print(decided.strip())
    print(f"wheel check passed: {wheel.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
