"""The README's marked code blocks: a line <!-- snippet: NAME --> right above a python fence."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
_MARKED = re.compile(r"^<!-- snippet: ([\w-]+) -->\n```python\n(.*?)^```$", re.M | re.S)
_PYTHON_FENCE = re.compile(r"^```python$", re.M)


def readme_snippets():
    """{name: code} of every marked block, in README order; every python block must be marked."""
    text = README.read_text(encoding="utf-8")
    found = _MARKED.findall(text)
    names = [name for name, _ in found]
    assert len(set(names)) == len(names), f"snippet names repeat: {names}"
    assert len(found) == len(_PYTHON_FENCE.findall(text)), "a python block of the README has no snippet marker"
    return dict(found)


def readme_snippet(name):
    return readme_snippets()[name]
