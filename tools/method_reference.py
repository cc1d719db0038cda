#!/usr/bin/env python3
"""The method reference of docs/methods.md, carried into what the wheel installs.

    method_reference.py header OUT.h    the docstring texts of the module (a C++ header)
    method_reference.py stub OUT.pyi    the type stub, with a docstring on each method's overload
    method_reference.py check-stub PYI  exit 1 when PYI is not what `stub` writes from the page

The page is the one source: the build writes the header from it (binding/CMakeLists.txt), and the
stub is committed as this script writes it (tests/python/test_typing.py regenerates and compares).
The docstrings are the page's texts as plain text, without its example runs: paragraphs reflowed to
fit help() in 100 columns, code spans bare or quoted, bold as its words, tables as aligned
listings, fenced blocks indented. A method's text is followed by the reference sections it names
("see Decision options"), so that an editor showing one overload shows everything that method
reads. The few sentences that are not the page's (the summary lines, where help() finds the rest,
the example) are written here.
"""
from __future__ import annotations

import re
import sys
import textwrap
from pathlib import Path

PAGE = Path(__file__).resolve().parents[1] / "docs" / "methods.md"
# help(_selvarin) indents a method's text by 12 columns (4 for the module's classes, 8 for a
# method inside its class): 88 + 12 keeps every line of help() within 100 columns, and the stub's
# overload docstrings, indented 8, within 96.
WIDTH = 88
# The widest name a two-column listing keeps on the line of its text; a wider one gets a line of its own.
NAME_COLUMN = 24

# The page's sections the docstrings are made of, by title: a page that renames one fails the build
# here instead of leaving a docstring that names a section the page no longer has.
INTRO = "Method reference"
RULES = "How arguments are read"
EXCEPTIONS = "Exceptions"
CONFIGURATION = "Configuration keys"
RUNTIME = "ONNX Runtime"
# The row of the exceptions table that is the panic exception's docstring.
PANIC = "_selvarin.PanicException"

# A quoted phrase of at most this many characters is not broken across lines; KEEP holds its
# spaces while the text is wrapped.
SHORT_PHRASE = 32
KEEP = "\0"

CODE_SPAN = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)")
BOLD = re.compile(r"\*\*(.+?)\*\*")


def plain_code(content: str) -> str:
    """A code span's text as plain text reads it: bare where it delimits itself (a name, a call,
    JSON, a bracketed form), else in double quotes, so that a message's trailing space or a phrase
    stays visible. A short quoted phrase is kept on one line."""
    if len(content) > 2 and content[0] == content[-1] == " ":
        content = content[1:-1]
    opens = content[0] in "\"{[("
    bracketed = content[0] + content[-1] in ('""', "{}", "[]", "()")
    word = re.search(r"\w", content) and not re.search(r"\s", content) and not opens
    if word or bracketed or '"' in content or re.fullmatch(r"[\w.]+\(.*\)", content):
        return content
    quoted = f'"{content}"'
    return quoted.replace(" ", KEEP) if len(quoted) <= SHORT_PHRASE else quoted


def plain(text: str) -> str:
    """Markdown inline text as plain text: code spans by `plain_code`, bold as its words. Bold
    markers inside a code span are its text (ATF writes its field names `**Key:**`)."""
    out, pos = [], 0
    for span in CODE_SPAN.finditer(text):
        out.append(BOLD.sub(r"\1", text[pos:span.start()]))
        out.append(plain_code(span.group(2)))
        pos = span.end()
    out.append(BOLD.sub(r"\1", text[pos:]))
    return "".join(out)


def wrap(text: str, width: int = WIDTH, first: str = "", rest: str = "") -> list[str]:
    lines = textwrap.wrap(text, width, initial_indent=first, subsequent_indent=rest, break_long_words=False,
                          break_on_hyphens=False)
    return [line.replace(KEEP, " ") for line in lines]


def hanging(label: str, text: str, column: int) -> list[str]:
    """`label` in the first `column` columns and `text` wrapped beside it; a label too wide for the
    column stands on a line of its own."""
    label = label.replace(KEEP, " ")
    if len(label) + 2 > column:
        return [label.rstrip()] + wrap(text, first=" " * column, rest=" " * column)
    lines = wrap(text, WIDTH - column) or [""]
    return [(label.ljust(column) + lines[0]).rstrip()] + [" " * column + line for line in lines[1:]]


class Section:
    def __init__(self, level: int, title: str):
        self.level, self.title, self.lines = level, title, []

    def body(self) -> str:
        return render_body(self.lines)

    def table(self) -> dict[str, str]:
        """The section's first table as first cell → the other cells, in plain text."""
        rows = table_cells([line for line in self.lines if line.startswith("|")])
        return {row[0]: "; ".join(row[1:]) for row in rows[1:]}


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


def table_cells(lines: list[str]) -> list[list[str]]:
    """A Markdown table's header and rows, cells in plain text (the rule under the header dropped)."""
    cells = [[plain(c.strip()) for c in line.strip().strip("|").split("|")] for line in lines]
    return cells[:1] + cells[2:]


def table_rows(lines: list[str]) -> list[str]:
    """A Markdown table as a listing, one entry per row with its first cell as the label. A table of
    names with their defaults (configuration keys, decision options) lines up as `name  default
    text`; a table of two columns as `name  text`; any other reads `name  header: cell; header: cell`."""
    header, *rows = table_cells(lines)
    out = []
    if len(header) == 3 and header[1] == "default":
        width = max(len(row[0]) for row in rows) + 2
        dwidth = max(len(row[1]) for row in rows) + 2
        for name, default, text in rows:
            out.extend(hanging(f"  {name:<{width}}{default}", text, 2 + width + dwidth))
        return out
    column = 2 + min(max(len(row[0]) for row in rows), NAME_COLUMN) + 2
    for row in rows:
        text = row[1] if len(header) == 2 else "; ".join(f"{name}: {cell}" for name, cell in zip(header[1:], row[1:])
                                                         if cell)
        out.extend(hanging("  " + row[0], text, column))
    return out


def render_body(lines: list[str]) -> str:
    """A section's Markdown as plain text: paragraphs and list items reflowed to WIDTH, tables as
    listings, a fenced block indented as it stands, example runs left out."""
    chunks: list[tuple[str, str]] = []  # (kind, text): list items follow one another without a blank line
    i, blank = 0, True
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            blank = True
            i += 1
            continue
        if line.startswith("```"):
            end = next((j for j in range(i + 1, len(lines)) if lines[j].startswith("```")), len(lines))
            if not line.startswith("```call"):
                chunks.append(("literal", "\n".join("    " + text for text in lines[i + 1:end])))
            i = end + 1
        elif line.startswith("|"):
            end = next((j for j in range(i, len(lines)) if not lines[j].startswith("|")), len(lines))
            chunks.append(("table", "\n".join(table_rows(lines[i:end]))))
            i = end
        elif line.startswith("- "):
            end = next((j for j in range(i + 1, len(lines)) if not lines[j].startswith("  ") or not lines[j].strip()),
                       len(lines))
            text = plain(" ".join(part.strip() for part in lines[i:end])[2:])
            kind = "item" if blank or not chunks or chunks[-1][0] not in ("item", "next item") else "next item"
            chunks.append((kind, "\n".join(wrap(text, first="- ", rest="  "))))
            i = end
        else:
            end = next((j for j in range(i + 1, len(lines))
                        if not lines[j].strip() or lines[j].startswith(("- ", "|", "```"))), len(lines))
            chunks.append(("text", "\n".join(wrap(plain(" ".join(part.strip() for part in lines[i:end]))))))
            i = end
        blank = False
    out = ""
    for kind, text in chunks:
        out += ("\n" if kind == "next item" else "\n\n" if out else "") + text
    return out


class Reference:
    """The page's parts, as plain text: its overview, the general rules, the methods in page order,
    and the reference sections."""

    def __init__(self, text: str):
        parts = sections(text)
        titled = {s.title: s for s in parts}
        # The opening paragraphs but the one that speaks of the page itself.
        self.overview = [p for p in titled[INTRO].body().split("\n\n") if not p.startswith("This page")]
        self.rules = titled[RULES].body()
        self.exceptions = titled[EXCEPTIONS].body()
        self.exception_rows = titled[EXCEPTIONS].table()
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
                           if s.level == 1 and s.title not in self.groups and s.title != INTRO}

    def named_references(self, text: str) -> list[str]:
        """The reference sections a text sends its reader to, in page order."""
        return [title for title in self.references
                if re.search(r"\bsee\s+" + r"\s+".join(map(re.escape, title.split())) + r"\b", text)]

    def method_doc(self, name: str) -> str:
        text = self.methods[name]
        for title in self.named_references(text):
            text += "\n\n" + heading(title, "-") + self.references[title]
        return text

    def module_doc(self) -> str:
        """`help(_selvarin)`: the overview, where the rest of the reference is, the exceptions, how
        ONNX Runtime is found, and an example."""
        where = (f"help(_selvarin.Engine) lists the {CONFIGURATION.lower()}; help(_selvarin.Engine.call_json) gives "
                 "every method's arguments, reply and errors. The same reference, as one page: "
                 "share/doc/selvarin/methods.md under sys.prefix.")
        # The page's first sentence is the summary line that pydoc shows beside the module's name.
        summary, _, rest = self.overview[0].replace("\n", " ").partition(". ")
        parts = [summary + ".", "\n".join(wrap(rest)), *self.overview[1:], "\n".join(wrap(where)),
                 heading(EXCEPTIONS, "=") + self.exceptions, heading(RUNTIME, "=") + self.references[RUNTIME],
                 heading("Example", "=") + EXAMPLE]
        return "\n\n".join(parts)

    def engine_doc(self) -> str:
        """`help(_selvarin.Engine)`: the configuration keys."""
        return "\n\n".join(["A memory and decision engine, configured by a JSON object in text form.",
                            heading(CONFIGURATION, "-") + self.references[CONFIGURATION],
                            "Every engine method goes through call_json; help(Engine.call_json) describes each one."])

    def panic_doc(self) -> str:
        text = self.exception_rows[PANIC]
        return "\n".join(wrap(text[0].upper() + text[1:] + ("" if text.endswith(".") else ".")))

    def call_json_doc(self) -> str:
        """What `help(Engine.call_json)` shows: every method, then the reference sections."""
        listing = "\n".join("\n".join(wrap(", ".join(names), first=f"  {group.lower() + ':':11}", rest=" " * 13))
                            for group, names in self.groups.items())
        parts = [CALL_JSON_SUMMARY,
                 f"method is one of the {len(self.methods)} names below; args_json is a JSON object in text form.",
                 listing, heading(RULES, "=") + self.rules, heading(EXCEPTIONS, "=") + self.exceptions]
        for group, names in self.groups.items():
            parts.append(heading(group, "=").rstrip("\n"))
            parts.extend(heading(name, "-") + self.methods[name] for name in names)
        parts.extend(heading(title, "=") + body for title, body in self.references.items()
                     if title not in (CONFIGURATION, RUNTIME))
        return "\n\n".join(parts)


CALL_JSON_SUMMARY = "Run one engine method; returns its reply as compact JSON text."

EXAMPLE = """    import _selvarin, json
    engine = _selvarin.Engine()
    engine.call_json("ingest", json.dumps({"text": "Refunds are paid within 5 days."}))
    hits = json.loads(engine.call_json("query", json.dumps({"q": "refunds", "k": 3})))"""


def heading(title: str, rule: str) -> str:
    return f"{title}\n{rule * len(title)}\n"


def c_literal(text: str) -> str:
    """A C++ string literal concatenation whose value is exactly `text`, one literal per line."""
    lines = text.split("\n")
    out = []
    for number, line in enumerate(lines):
        escaped = line.replace("\\", "\\\\").replace('"', '\\"')
        out.append(f'"{escaped}\\n"' if number + 1 < len(lines) else f'"{escaped}"')
    return "\n    ".join(out)


def header(ref: Reference) -> str:
    macros = {
        "SELVARIN_DOC_MODULE": ref.module_doc(),
        "SELVARIN_DOC_ENGINE": ref.engine_doc(),
        "SELVARIN_DOC_CALL_JSON": ref.call_json_doc(),
        "SELVARIN_DOC_PANIC": ref.panic_doc(),
    }
    text = ["// Written by tools/method_reference.py from docs/methods.md at build time: edit the page.",
            "#pragma once", ""]
    for name, body in macros.items():
        text.append(f"#define {name} \\\n    " + c_literal(body).replace("\n", " \\\n") + "\n")
    return "\n".join(text)


def docstring(text: str, indent: str) -> str:
    """A docstring literal at `indent` whose value is exactly `text`, backslashes included."""
    escaped = text.replace("\\", "\\\\").replace('"""', '\\"""')
    lines = escaped.split("\n")
    body = "\n".join((indent + line) if line else "" for line in lines)
    return f'{indent}"""\n{body}\n{indent}"""'


STUB_HEAD = """\"\"\"Types of the _selvarin extension module (a memory-and-decision engine).

Written by tools/method_reference.py from docs/methods.md: edit the page, then run
python tools/method_reference.py stub binding/_selvarin.pyi
\"\"\"
from typing import Literal, final, overload

__version__: str
__all__ = ["Engine", "__version__"]

# The name of an engine method, as `Engine.call_json` takes it. It exists for type checkers only:
# import it under `typing.TYPE_CHECKING` (or in quoted annotations).
Method = Literal[
{names}
]

class PanicException(BaseException):
{panic_doc}

@final
class Engine:
{engine_doc}

    def __new__(cls, config_json: str = "") -> Engine: ...
"""


def stub(ref: Reference) -> str:
    names = "\n".join(f'    "{name}",' for name in ref.methods)
    out = [STUB_HEAD.format(names=names, panic_doc=docstring(ref.panic_doc(), "    "),
                            engine_doc=docstring(ref.engine_doc(), "    "))]
    for name in ref.methods:
        out.append(f'    @overload\n    def call_json(self, method: Literal["{name}"], args_json: str) -> str:\n'
                   + docstring(ref.method_doc(name), "        ") + "\n")
    general = "\n\n".join([CALL_JSON_SUMMARY, heading(RULES, "-") + ref.rules, heading(EXCEPTIONS, "-") + ref.exceptions])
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
