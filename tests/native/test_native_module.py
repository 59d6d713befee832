"""The package's second extension module: its classes, their documentation and the type stub."""

import ast
import pathlib
import sys

import pytest

import tallyloom
import tallyloom._native
import tallyloom._python

pytestmark = pytest.mark.native_only

CLASSES = ["TopK", "Timeline"]
# The access-log parser and its threads' sketches have no pure-Python twin.
LOG_PARSER = ["LogBatch", "LogParser", "LogPart"]
# Nor has the log reader's window on a mapped file.
READER = ["MappedWindow"]


def test_module_holds_its_classes_and_the_package_exports_them():
    present = {name for name in vars(tallyloom._native) if not name.startswith("_")}
    assert present == {*CLASSES, *LOG_PARSER, "classify_user_agent", "detect_log_format", *READER}
    assert tallyloom.TopK is tallyloom._native.TopK
    assert tallyloom.Timeline is tallyloom._native.Timeline
    assert {"TopK", "Timeline"} <= set(tallyloom.__all__)


@pytest.mark.parametrize("name", CLASSES)
def test_every_public_method_is_documented_on_both_engines(name):
    for engine in (tallyloom._native, tallyloom._python):
        cls = getattr(engine, name)
        assert cls.__doc__
        assert cls.__doc__.strip()
        for member in public_members(cls):
            assert getattr(cls, member).__doc__, f"{engine.__name__}.{name}.{member}"


@pytest.mark.parametrize("name", CLASSES)
def test_both_engines_offer_the_same_methods(name):
    assert public_members(getattr(tallyloom._native, name)) == public_members(
        getattr(tallyloom._python, name)
    )


def public_members(cls):
    return {member for member in dir(cls) if not member.startswith("_")}


def test_type_stub_lists_every_member():
    stub_path = pathlib.Path(tallyloom._native.__file__).with_name("_native.pyi")
    tree = ast.parse(stub_path.read_text(encoding="utf-8"))
    stubbed = {
        node.name: {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
        for node in tree.body
        if isinstance(node, ast.ClassDef)
    }
    assert list(stubbed) == [*CLASSES, *LOG_PARSER, *READER]
    for name, members in stubbed.items():
        cls = getattr(tallyloom._native, name)
        assert {member for member in members if not member.startswith("_")} == public_members(cls)
        # Python sees a type's buffer slot as __buffer__ from 3.12 on.
        seen = members - {"__buffer__"} if sys.version_info < (3, 12) else members
        assert all(hasattr(cls, member) for member in seen), name
