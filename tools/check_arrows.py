#!/usr/bin/env python3
"""Checks that the libraries include and link one another only along the arrows of tools/arrows.txt.

Each library is a folder of src/ (system1/* and fastmemory/* one level deeper) or binding/; the
ATF record header ingest/atf_record.h and the embedding interface memory/text_embedder.h are
libraries of their own ("ingest/atf", "memory/embedding"). For every
`#include "<library>/..."` of a library's files this reports, as file:line,
  - an include of another library with no arrow in the table,
  - an include of a library the including library does not name in its CMakeLists.txt,
and fails on any cycle among the arrows the code uses. The table is also the picture of the house
in README.md's layout section; the check fails when the two differ.
Run from anywhere: python3 tools/check_arrows.py [repository root]
"""
import re
import sys
from pathlib import Path

ROOT = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
TABLE = ROOT / "tools" / "arrows.txt"
ARROW = "─▶"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
TARGET = re.compile(r"\bselvarin_([a-z0-9_]+)\b")
NESTED = ("system1", "fastmemory")
# Header targets that live inside another library's folder: path prefix -> library.
HEADER_TARGETS = {"ingest/atf_record.h": "ingest/atf", "memory/text_embedder.h": "memory/embedding"}


def read_table():
    arrows = {}
    for n, line in enumerate(TABLE.read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip():
            continue
        if ARROW not in line:
            sys.exit(f"{TABLE}:{n}: expected '<library> {ARROW} <libraries>'")
        left, right = line.split(ARROW, 1)
        arrows[left.strip()] = set(right.split())
    return arrows


def library_of(rel):
    """The library a path relative to src/ (or an include path) belongs to, or None."""
    if rel in HEADER_TARGETS:
        return HEADER_TARGETS[rel]
    parts = rel.split("/")
    if len(parts) < 2:
        return None
    if parts[0] in NESTED:
        return "/".join(parts[:2]) if len(parts) > 2 else None
    return parts[0]


def sources():
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix in (".h", ".cpp"):
            yield path, library_of(path.relative_to(ROOT / "src").as_posix())
    for path in sorted((ROOT / "binding").rglob("*")):
        if path.suffix in (".h", ".cpp"):
            yield path, "binding"


def linked(library, known):
    """The libraries named in the library's own target_link_libraries calls in its CMakeLists.txt."""
    if library == "binding":
        folder, target = ROOT / "binding", "_selvarin"
    else:
        headers = [h for h, lib in HEADER_TARGETS.items() if lib == library]
        folder = ROOT / "src" / (Path(headers[0]).parent.as_posix() if headers else library)
        target = "selvarin_" + library.replace("/", "_")
    text = (folder / "CMakeLists.txt").read_text(encoding="utf-8")
    names = set()
    for call in re.findall(r"target_link_libraries\s*\(([^)]*)\)", text):
        words = call.split()
        if words and words[0] == target:
            names.update(TARGET.findall(" ".join(words[1:])))
    by_suffix = {lib.replace("/", "_"): lib for lib in known}
    return {by_suffix[s] for s in names if s in by_suffix}


def find_cycle(edges):
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def readme_matches(table_text):
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    return table_text.strip() in readme


def main():
    arrows = read_table()
    known = set(arrows)
    tops = {lib.split("/")[0] for lib in known}
    errors = []
    used = {}
    links = {}
    for path, library in sources():
        if library is None:
            continue
        if library not in known:
            errors.append(f"{path.relative_to(ROOT)}: library '{library}' is missing from {TABLE.relative_to(ROOT)}")
            continue
        if library not in links:
            links[library] = linked(library, known)
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = library_of(m.group(1))
            if target is None or target == library:
                continue
            where = f"{path.relative_to(ROOT)}:{n}"
            if target not in known:
                if m.group(1).split("/")[0] in tops:
                    errors.append(f"{where}: includes unknown library '{target}'")
                continue
            used.setdefault(library, set()).add(target)
            if target not in arrows[library]:
                errors.append(f"{where}: {library} {ARROW} {target} is not an arrow of the house")
            elif target not in links[library]:
                errors.append(f"{where}: {library} includes {target} but does not link it")
    cycle = find_cycle(used)
    if cycle:
        errors.append("cycle: " + f" {ARROW} ".join(cycle))
    cycle = find_cycle(arrows)
    if cycle:
        errors.append(f"cycle in {TABLE.relative_to(ROOT)}: " + f" {ARROW} ".join(cycle))
    if not readme_matches(TABLE.read_text(encoding="utf-8")):
        errors.append(f"README.md: the layout section does not show {TABLE.relative_to(ROOT)} as it stands")
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        return 1
    print(f"arrows: {sum(len(v) for v in used.values())} include edges between {len(links)} libraries follow the house")
    return 0


if __name__ == "__main__":
    sys.exit(main())
