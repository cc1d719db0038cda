#!/usr/bin/env python3
"""The method reference of docs/methods.md, carried into what the wheel installs.

    method_reference.py header OUT.h    the docstring texts of the module (a C++ header)
    method_reference.py stub OUT.pyi    the type stub, with a docstring on each method's overload
    method_reference.py check-stub PYI  exit 1 when PYI is not what `stub` writes from the page

The page is the one source: the build writes the header from it (binding/CMakeLists.txt), and the
stub is committed as this script writes it (tests/python/test_typing.py regenerates and compares).
The texts are the page's own, Markdown as written, without its example runs; tables become one
line per row. A method's text is followed by the reference sections it names ("see Decision
options"), so that an editor showing one overload shows everything that method reads.
"""
from __future__ import annotations

import re
import sys
import textwrap
from pathlib import Path

PAGE = Path(__file__).resolve().parents[1] / "docs" / "methods.md"
WIDTH = 100


class Section:
    def __init__(self, level: int, title: str):
        self.level, self.title, self.lines = level, title, []

    def body(self) -> str:
        return render_body(self.lines)


def sections(text: str) -> list[Section]:
    """The page cut at its `#` and `##` headings (headings inside fenced blocks are not headings)."""
    found = [Section(0, "")]
    fenced = False
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        heading = None if fenced else re.match(r"(#{1,2}) (.+)$", line)
        if heading:
            found.append(Section(len(heading.group(1)), heading.group(2).strip()))
        else:
            found[-1].lines.append(line)
    return found


def table_rows(lines: list[str]) -> list[str]:
    """A Markdown table as one line per row. A table of names with their defaults (configuration
    keys, decision options) lines up as `  name  default  text`; any other reads
    `- first — header: cell; header: cell`."""
    cells = [[c.strip() for c in line.strip().strip("|").split("|")] for line in lines]
    header, rows = cells[0], [row for row in cells[2:]]
    out = []
    if len(header) == 3 and header[1] == "default":
        plain = [[cell.replace("`", "") for cell in row[:2]] + row[2:] for row in rows]
        width = max(len(row[0]) for row in plain) + 2
        dwidth = max(len(row[1]) for row in plain) + 2
        for name, default, text in plain:
            out.extend(textwrap.wrap(f"{name:<{width}}{default:<{dwidth}}{text}", WIDTH - 2, initial_indent="  ",
                                     subsequent_indent=" " * (2 + width + dwidth), break_long_words=False,
                                     break_on_hyphens=False))
        return out
    for row in rows:
        rest = "; ".join(f"{name}: {cell}" for name, cell in zip(header[1:], row[1:]) if cell)
        text = f"{row[0]} — {rest}" if rest else row[0]
        out.extend(textwrap.wrap(text, WIDTH - 2, initial_indent="- ", subsequent_indent="  ",
                                 break_long_words=False, break_on_hyphens=False))
    return out


def render_body(lines: list[str]) -> str:
    """A section's text without its example runs, tables as lines, blank runs squeezed."""
    out: list[str] = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```call"):
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                i += 1
            i += 1
            continue
        if line.startswith("|"):
            start = i
            while i < len(lines) and lines[i].startswith("|"):
                i += 1
            out.extend(table_rows(lines[start:i]))
            continue
        out.append(line)
        i += 1
    text = re.sub(r"\n{3,}", "\n\n", "\n".join(out)).strip("\n")
    return text


class Reference:
    """The page's parts: general rules, methods in page order, and the reference sections."""

    def __init__(self, text: str):
        parts = sections(text)
        self.rules = next(s for s in parts if s.title == "How arguments are read").body()
        self.groups, self.methods = {}, {}
        group = ""
        for s in parts:
            if s.level == 1:
                group = s.title
            if s.level == 2 and re.fullmatch(r"[a-z_]+", s.title):
                self.methods[s.title] = s.body()
                self.groups.setdefault(group, []).append(s.title)
        # The top-level sections that hold no method (the first one introduces the page).
        self.references = {s.title: s.body() for s in parts
                           if s.level == 1 and s.title not in self.groups and s.title != "Method reference"}

    def named_references(self, text: str) -> list[str]:
        """The reference sections a text sends its reader to, in page order."""
        return [title for title in self.references if re.search(rf"\bsee {re.escape(title)}\b", text)]

    def method_doc(self, name: str) -> str:
        text = self.methods[name]
        for title in self.named_references(text):
            text += f"\n\n{title}\n{'-' * len(title)}\n{self.references[title]}"
        return text

    def call_json_doc(self) -> str:
        """What `help(Engine.call_json)` shows after its first lines: every method, then the
        reference sections."""
        listing = "\n".join(textwrap.fill(", ".join(names), WIDTH, initial_indent=f"  {group.lower() + ':':11}",
                                           subsequent_indent=" " * 13) for group, names in self.groups.items())
        parts = [f"method is one of the {len(self.methods)} names below; args_json is a JSON object in text form.",
                 listing, heading("How arguments are read", "=") + self.rules]
        for group, names in self.groups.items():
            parts.append(heading(group, "="))
            parts.extend(heading(name, "-") + self.methods[name] for name in names)
        parts.extend(heading(title, "=") + body for title, body in self.references.items()
                     if title not in ("Configuration keys", "ONNX Runtime"))
        return "\n\n".join(parts)


def heading(title: str, rule: str) -> str:
    return f"{title}\n{rule * len(title)}\n"


def c_literal(text: str) -> str:
    """A C++ string literal concatenation, one literal per line."""
    out = []
    for line in text.split("\n"):
        escaped = line.replace("\\", "\\\\").replace('"', '\\"')
        out.append(f'"{escaped}\\n"')
    return "\n    ".join(out)


def header(ref: Reference) -> str:
    macros = {
        "SELVARIN_DOC_CALL_JSON": ref.call_json_doc(),
        "SELVARIN_DOC_CONFIGURATION": ref.references["Configuration keys"],
        "SELVARIN_DOC_ONNX_RUNTIME": ref.references["ONNX Runtime"],
    }
    text = ["// Written by tools/method_reference.py from docs/methods.md at build time: edit the page.",
            "#pragma once", ""]
    for name, body in macros.items():
        text.append(f"#define {name} \\\n    " + c_literal(body).replace("\n", " \\\n") + "\n")
    return "\n".join(text)


def docstring(text: str, indent: str) -> str:
    """A docstring literal at `indent` whose value is exactly `text`, Markdown and backslashes
    included."""
    escaped = text.replace("\\", "\\\\").replace('"""', '\\"""')
    lines = escaped.split("\n")
    body = "\n".join((indent + line) if line else "" for line in lines)
    return f'{indent}"""\n{body}\n{indent}"""'


STUB_HEAD = '''"""Types of the `_selvarin` extension module (a memory-and-decision engine).

Written by tools/method_reference.py from docs/methods.md: edit the page, then run
`python tools/method_reference.py stub binding/_selvarin.pyi`.
"""
from typing import Literal, final, overload

__version__: str
__all__ = ["Engine", "__version__"]

# The name of an engine method, as `Engine.call_json` takes it. It exists for type checkers only:
# import it under `typing.TYPE_CHECKING` (or in quoted annotations).
Method = Literal[
{names}
]

class PanicException(BaseException):
    """A broken internal invariant ended the call; the engine stays usable."""

@final
class Engine:
{engine_doc}

    def __new__(cls, config_json: str = "") -> Engine: ...
'''


def stub(ref: Reference) -> str:
    names = "\n".join(f'    "{name}",' for name in ref.methods)
    engine_doc = docstring("A memory and decision engine, configured by a JSON object in text form.\n\n"
                           + heading("Configuration keys", "-") + ref.references["Configuration keys"], "    ")
    out = [STUB_HEAD.format(names=names, engine_doc=engine_doc)]
    for name in ref.methods:
        out.append(f'    @overload\n    def call_json(self, method: Literal["{name}"], args_json: str) -> str:\n'
                   + docstring(ref.method_doc(name), "        ") + "\n")
    general = ("Run one engine method; returns its reply as compact JSON text.\n\n"
               + heading("How arguments are read", "-") + ref.rules)
    out.append("    @overload\n    def call_json(self, method: Method, args_json: str) -> str:\n"
               + docstring(general, "        ") + "\n")
    return "\n".join(out)


def main(argv: list[str]) -> int:
    if len(argv) != 3 or argv[1] not in ("header", "stub", "check-stub"):
        print(__doc__, file=sys.stderr)
        return 2
    ref = Reference(PAGE.read_text(encoding="utf-8"))
    target = Path(argv[2])
    if argv[1] == "check-stub":
        if target.read_text(encoding="utf-8") != stub(ref):
            print(f"{target} is not what docs/methods.md gives: run `{Path(argv[0]).name} stub {target}`",
                  file=sys.stderr)
            return 1
        return 0
    text = header(ref) if argv[1] == "header" else stub(ref)
    # Written only when it changes, so that an unchanged page rebuilds nothing.
    if not target.is_file() or target.read_text(encoding="utf-8") != text:
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
