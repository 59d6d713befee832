"""Writes the reference pages, docs/api.md and docs/cli.md, from what they describe.

docs/api.md is made of the extension modules' type stubs, which carry the documentation
editors show (Google-style docstrings), so the reference cannot say anything else; docs/cli.md
is made of the `tallyloom` command's own help and its report's field list (and its web page's
description). `--check` writes nothing and fails when a page differs from what its sources give,
or when a class or function of a stub has no docstring.

Usage: python scripts/gen-api-docs.py [--check]
"""

from __future__ import annotations

import argparse
import ast
import difflib
import inspect
import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
API_PAGE = ROOT / "docs" / "api.md"
CLI_PAGE = ROOT / "docs" / "cli.md"
# The help is laid out the same wherever the page is written.
HELP_COLUMNS = "100"
# (module name, stub): the order of the reference.
STUBS = (
    ("_tallyloom_cpp", "bindings/tallyloom_cpp/_tallyloom_cpp.pyi"),
    ("tallyloom._native", "tallyloom/_native.pyi"),
)
SECTION = re.compile(r"^(Args|Returns|Raises|Example|Examples):$")
# The lines `name: text` that open an entry of Args or Raises.
ENTRY = re.compile(r"^(\**[\w.]+): (.*)$")
INTRODUCTION = """\
# API reference

Generated from the type stubs (`bindings/tallyloom_cpp/_tallyloom_cpp.pyi`,
`tallyloom/_native.pyi`) by `scripts/gen-api-docs.py`; CI fails when the two differ, so edit the
stubs and run the script.

`tallyloom`'s classes are these, whichever engine imports: `tallyloom.DDSketch`,
`tallyloom.HyperLogLog`, `tallyloom.CountMinSketch` and `tallyloom.StreamLog` are those of
`_tallyloom_cpp`, `tallyloom.TopK` and `tallyloom.Timeline` those of `tallyloom._native`, and
the pure-Python engine (`tallyloom._python`) has the same signatures, answers and errors.
"""


@dataclass
class Entry:
    """A documented name: its heading, its signatures and its docstring."""

    heading: str
    signatures: list[str]
    doc: str | None
    where: str
    members: list[Entry] = field(default_factory=list)


def parameters(arguments: ast.arguments) -> list[str]:
    """Each parameter as written in a signature, with "/" and "*" where the kinds change."""

    def written(argument: ast.arg, default: ast.expr | None, stars: str = "") -> str:
        text = stars + argument.arg
        if argument.annotation is not None:
            text += f": {ast.unparse(argument.annotation)}"
        if default is not None:
            text += f" = {ast.unparse(default)}"
        return text

    positional = [*arguments.posonlyargs, *arguments.args]
    defaults = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
    out = [written(argument, default) for argument, default in zip(positional, defaults)]
    if arguments.posonlyargs:
        out.insert(len(arguments.posonlyargs), "/")
    if arguments.vararg is not None:
        out.append(written(arguments.vararg, None, "*"))
    elif arguments.kwonlyargs:
        out.append("*")
    out += [written(a, d) for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults)]
    if arguments.kwarg is not None:
        out.append(written(arguments.kwarg, None, "**"))
    # The receiver (self or cls) is not written where the method is called.
    return out[1:] if positional and positional[0].arg in ("self", "cls") else out


def signature(node: ast.FunctionDef, name: str) -> str:
    """The function as called: `name(parameters) -> answer`."""
    listed = parameters(node.args)
    if listed and listed[0] == "/":  # nothing positional-only is left once self is dropped
        listed = listed[1:]
    returns = f" -> {ast.unparse(node.returns)}" if node.returns else ""
    return f"{name}({', '.join(listed)}){returns}"


def is_decorated(node: ast.FunctionDef, name: str) -> bool:
    """Whether the function carries the decorator `name`."""
    return any(ast.unparse(decorator) == name for decorator in node.decorator_list)


def functions(body: list[ast.stmt], prefix: str, stub: str) -> list[Entry]:
    """One entry per name: overloads share the first docstring among them."""
    entries: dict[str, Entry] = {}
    for node in body:
        if not isinstance(node, ast.FunctionDef):
            continue
        if node.name.startswith("__") and node.name != "__init__":
            continue  # equality and pickling: the class docstring says what they do
        where = f"{stub}:{node.lineno}"
        doc = ast.get_docstring(node)
        if is_decorated(node, "property"):
            returns = ast.unparse(node.returns) if node.returns else "Any"
            entries[node.name] = Entry(
                f"{prefix}{node.name}", [f"{node.name}: {returns}"], doc, where
            )
            continue
        entry = entries.setdefault(node.name, Entry(f"{prefix}{node.name}()", [], None, where))
        decorator = "@classmethod\n" if is_decorated(node, "classmethod") else ""
        entry.signatures.append(decorator + signature(node, node.name))
        entry.doc = entry.doc or doc
    return list(entries.values())


def read_stub(module: str, stub: str) -> Entry:
    """The module's entry: its docstring and type aliases, its classes and functions."""
    source = (ROOT / stub).read_text(encoding="utf-8")
    tree = ast.parse(source)
    lines = source.splitlines()
    entry = Entry(f"Module `{module}`", [], ast.get_docstring(tree), stub)
    aliases = [
        node
        for node in tree.body
        if isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) == "TypeAlias"
    ]
    if aliases:
        described = []
        for node in aliases:
            comments = []
            above = node.lineno - 2
            while above >= 0 and lines[above].startswith("#"):
                comments.insert(0, lines[above].lstrip("# "))
                above -= 1
            assert node.value is not None
            alias = f"{ast.unparse(node.target)} = {ast.unparse(node.value)}"
            described.append(f"- `{alias}`: {' '.join(comments)}")
        entry.doc = f"{entry.doc}\n\nTypes the signatures name:\n\n" + "\n".join(described)
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = functions(node.body, f"{node.name}.", stub)
            init = next((m for m in members if m.heading == f"{node.name}.__init__()"), None)
            signatures = []
            if init is not None and init.doc is None:
                # The class describes its constructor, and shows how it is called.
                members.remove(init)
                signatures = [
                    s.replace("__init__", node.name, 1).removesuffix(" -> None")
                    for s in init.signatures
                ]
            heading = f"class `{node.name}`"
            entry.members.append(
                Entry(
                    heading, signatures, ast.get_docstring(node), f"{stub}:{node.lineno}", members
                )
            )
    entry.members.extend(functions(tree.body, "", stub))
    return entry


def render_doc(doc: str) -> list[str]:
    """A Google-style docstring as Markdown: sections as lists, examples as code."""
    out: list[str] = []
    section = None
    for raw in inspect.cleandoc(doc).splitlines():
        match = SECTION.match(raw)
        if match:
            section = match.group(1)
            out += ["", f"**{section}:**", ""]
            if section.startswith("Example"):
                out.append("```pycon")
            continue
        if section is None:
            out.append(raw)
        elif section.startswith("Example"):
            out.append(raw.removeprefix("    "))
        elif section in ("Args", "Raises"):
            line = raw.strip()
            entry = (
                ENTRY.match(line)
                if raw.startswith("    ") and not raw.startswith(" " * 5)
                else None
            )
            if entry:
                out.append(f"- `{entry.group(1)}`: {entry.group(2)}")
            elif line:
                out[-1] += f" {line}"
        else:
            out.append(raw.strip())
    if section is not None and section.startswith("Example"):
        out.append("```")
    return out


def render(entry: Entry, level: int) -> list[str]:
    """The entry and its members as Markdown, under headings from `level` down."""
    out = ["#" * level + " " + entry.heading, ""]
    if entry.signatures:
        out += ["```python", *entry.signatures, "```", ""]
    if entry.doc:
        out += [*render_doc(entry.doc), ""]
    for member in entry.members:
        out += render(member, level + 1)
    return out


def undocumented(entry: Entry) -> list[str]:
    """Where the entry or a member has no docstring."""
    missing = [] if entry.doc else [f"{entry.where}: {entry.heading} has no docstring"]
    for member in entry.members:
        missing += undocumented(member)
    return missing


def contents(modules: list[Entry]) -> list[str]:
    """The list of modules and their classes and functions."""
    out = ["## Contents", ""]
    for module in modules:
        out.append(f"- {module.heading}")
        out += [f"  - {member.heading}" for member in module.members]
    return [*out, ""]


def reference() -> tuple[str, list[str]]:
    """The reference's text, and the names without a docstring."""
    modules = [read_stub(module, stub) for module, stub in STUBS]
    lines = [INTRODUCTION, *contents(modules)]
    for module in modules:
        lines += render(module, 2)
    text = "\n".join(lines).rstrip() + "\n"
    # Blank lines do not pile up where a section ends a docstring.
    text = re.sub(r"\n{3,}", "\n\n", text)
    return text, [problem for module in modules for problem in undocumented(module)]


def command_reference() -> str:
    """The command's page: each subcommand's help, its exit codes, --json and the metrics."""
    os.environ["COLUMNS"] = HELP_COLUMNS
    os.environ["PYTHON_COLORS"] = "0"
    sys.path.insert(0, str(ROOT))
    from tallyloom import cli
    from tallyloom.live import metrics
    from tallyloom.logs import report

    parser = cli._parser()
    subcommands = next(
        action for action in parser._actions if isinstance(action, argparse._SubParsersAction)
    )
    lines = [
        "# The `tallyloom` command",
        "",
        "Generated from the command's own help by `scripts/gen-api-docs.py`; CI fails when the",
        "two differ. `python -m tallyloom` is the same command.",
        "",
        "```text",
        inspect.cleandoc(cli.__doc__ or ""),
        "",
        parser.format_help().rstrip(),
        "```",
    ]
    for name, subparser in subcommands.choices.items():
        lines += ["", f"## `tallyloom {name}`", "", "```text", subparser.format_help().rstrip()]
        lines += ["```"]
    from tallyloom.logs import html

    page = inspect.cleandoc(html.__doc__ or "")
    lines += ["", "## The report as a web page (`--html`)", "", page]
    lines += [
        "",
        "## The report as JSON (`--json`)",
        "",
        "```text",
        inspect.cleandoc(report.__doc__ or ""),
        "```",
        "",
        "## The metrics of `tallyloom watch --serve` (`/metrics`)",
        "",
        "```text",
        inspect.cleandoc(metrics.__doc__ or ""),
        "```",
    ]
    return "\n".join(lines) + "\n"


def stale(page: Path, text: str) -> bool:
    """Whether `page` differs from `text`, with the first lines of the difference printed."""
    current = page.read_text(encoding="utf-8") if page.exists() else ""
    if current == text:
        return False
    name = str(page.relative_to(ROOT))
    diff = difflib.unified_diff(
        current.splitlines(), text.splitlines(), name, "from its sources", lineterm=""
    )
    print("\n".join(list(diff)[:40]), file=sys.stderr)
    print(f"{name} is stale: run python scripts/gen-api-docs.py", file=sys.stderr)
    return True


def main() -> int:
    """Writes or checks the pages; the exit status."""
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="fail when a page is stale")
    options = parser.parse_args()
    api, missing = reference()
    for problem in missing:
        print(problem, file=sys.stderr)
    pages = {API_PAGE: api, CLI_PAGE: command_reference()}
    if options.check:
        outdated = [page for page, text in pages.items() if stale(page, text)]
        return 1 if missing or outdated else 0
    for page, text in pages.items():
        page.parent.mkdir(exist_ok=True)
        page.write_text(text, encoding="utf-8")
        print(f"wrote {page.relative_to(ROOT)}")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
