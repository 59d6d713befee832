"""The stubs' examples run as doctests, on both engines where the class has a Python twin.

The stubs carry the documentation editors show and the API reference is made of, so their
examples must stay true.
"""

import ast
import doctest
import importlib
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUBS = [
    ROOT / "bindings" / "tallyloom_cpp" / "_tallyloom_cpp.pyi",
    ROOT / "tallyloom" / "_native.pyi",
]


def documented(path):
    """(qualified name, docstring, line) of the module, each class and each function."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    found = []

    def visit(node, prefix):
        for child in node.body:
            if isinstance(child, ast.ClassDef | ast.FunctionDef):
                name = f"{prefix}{child.name}"
                text = ast.get_docstring(child, clean=False)
                if text is not None:
                    # doctest counts lines from 0, from the docstring's first line
                    found.append((name, text, child.body[0].lineno - 1))
                if isinstance(child, ast.ClassDef):
                    visit(child, f"{name}.")

    visit(tree, "")
    return found


def engine_namespace(engine):
    namespace = {}
    for module_name in ENGINES[engine]:
        module = importlib.import_module(module_name)
        # __all__ too: the pure-Python engine imports its classes on first use.
        names = {*vars(module), *getattr(module, "__all__", ())}
        namespace.update(
            {name: getattr(module, name) for name in names if not name.startswith("_")}
        )
    return namespace


ENGINES = {
    "native": ("_tallyloom_cpp", "tallyloom._native"),
    "python": ("tallyloom._python",),
}


def examples():
    """Each documented example on each engine that has its class (the log parser is native)."""
    for path in STUBS:
        for name, text, line in documented(path):
            for engine in ENGINES:
                if ">>>" in text and name.split(".")[0] in engine_namespace(engine):
                    yield pytest.param(engine, path, name, text, line, id=f"{engine}-{name}")


@pytest.mark.parametrize("engine, path, name, text, line", list(examples()))
def test_examples(engine, path, name, text, line):
    namespace = engine_namespace(engine)
    test = doctest.DocTestParser().get_doctest(text, namespace, name, str(path), line)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
