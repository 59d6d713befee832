"""The README's Python examples run as written, and its measured figures can be rewritten."""

import importlib.util
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
SCRIPTS = ROOT / "scripts"
EXAMPLES = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.DOTALL)


@pytest.mark.parametrize("source", EXAMPLES, ids=[f"example-{i}" for i in range(len(EXAMPLES))])
def test_readme_example_runs(source, capsys):
    exec(compile(source, str(README), "exec"), {})
    assert capsys.readouterr().out


def test_readme_figures_stand_where_their_script_writes_them():
    spec = importlib.util.spec_from_file_location("readme_figures", SCRIPTS / "readme-figures.py")
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)
    text = README.read_text(encoding="utf-8")
    for name, sentence in script.SENTENCES.items():
        assert len(script.pattern(sentence).findall(text)) == 1, name
