"""The stubs' parameters against the signatures pybind11 writes into each native docstring.

stubtest cannot see a pybind11 function's parameters (they have no inspectable signature), so
a keyword missing from a stub, a renamed parameter or a changed default would pass it unseen.
pybind11 writes every overload's signature at the head of the docstring; those are compared
here, name, kind and default of each parameter (the types are the stubs' own, wider ones).
"""

import ast
import importlib
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUBS = {
    "_tallyloom_cpp": "bindings/tallyloom_cpp/_tallyloom_cpp.pyi",
    "tallyloom._native": "tallyloom/_native.pyi",
}
# Functions whose docstring has no signature line.
UNSIGNED = {
    "LogBatch.__init__",  # pybind11 gives the class no constructor: calling it raises TypeError
    "TopK.add",  # a plain C function for speed, not a pybind11 one
}


def parameters(function):
    """(name, kind, default) of each parameter but the receiver."""
    arguments = function.args
    positional = [*arguments.posonlyargs, *arguments.args]
    defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    kinds = ["positional only"] * len(arguments.posonlyargs) + ["positional"] * len(arguments.args)
    found = [
        (argument.arg, kind, default and ast.literal_eval(default))
        for argument, kind, default in zip(positional, kinds, defaults)
    ]
    found += [
        (argument.arg, "keyword only", default and ast.literal_eval(default))
        for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults)
    ]
    found += [(extra.arg, "*", None) for extra in (arguments.vararg, arguments.kwarg) if extra]
    return found[1:] if found and found[0][0] in ("self", "cls") else found


def stub_functions(path):
    """{qualified name: [parameters of each overload]} of the public functions and __init__."""
    tree = ast.parse((ROOT / path).read_text(encoding="utf-8"))
    found = {}
    scopes = [("", tree.body)]
    scopes += [(f"{node.name}.", node.body) for node in tree.body if isinstance(node, ast.ClassDef)]
    for prefix, body in scopes:
        for node in body:
            if not isinstance(node, ast.FunctionDef) or any(
                ast.unparse(decorator) == "property" for decorator in node.decorator_list
            ):
                continue
            if node.name.startswith("_") and node.name != "__init__":
                continue
            found.setdefault(prefix + node.name, []).append(parameters(node))
    return found


def native_signatures(module, qualified):
    """The parameters of each signature pybind11 wrote for the function."""
    owner, _, name = qualified.rpartition(".")
    scope = getattr(module, owner) if owner else module
    function = vars(scope)[name] if owner else getattr(scope, name)
    doc = getattr(function, "__func__", function).__doc__
    lines = re.findall(rf"^(?:\d+\. )?({name}\(.*\) -> .*)$", doc, re.MULTILINE)
    lines = [line for line in lines if not line.startswith(f"{name}(*args, **kwargs)")]
    if not lines:  # a base class's constructor: no signature of its own
        return None
    return [parameters(ast.parse(f"def {line}: ...").body[0]) for line in lines]


CASES = [
    pytest.param(module, qualified, overloads, id=f"{module}.{qualified}")
    for module, path in STUBS.items()
    for qualified, overloads in stub_functions(path).items()
]


@pytest.mark.parametrize("module_name, qualified, overloads", CASES)
def test_stub_parameters_match_the_module(module_name, qualified, overloads):
    native = native_signatures(importlib.import_module(module_name), qualified)
    if native is None:
        assert qualified in UNSIGNED, f"{qualified} has no signature to compare with"
        return
    assert overloads == native
