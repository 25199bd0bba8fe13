"""The README's marked code blocks: a line <!-- snippet: NAME --> right above a python fence,
and its marked tables: a line <!-- table: NAME --> right above a Markdown table."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
# The maintainers' guide: its commands are checked with the README's.
DEVELOPING = README.parent / "DEVELOPING.md"
# The package's long description.
DESCRIPTION = README.parent / "DESCRIPTION.md"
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


_TABLE = re.compile(r"^<!-- table: ([\w-]+) -->\n((?:\|.*\|\n)+)", re.M)


def readme_table(name):
    """The rows of the marked table, each a list of its cells (stripped), the header and rule left out."""
    [body] = [body for found, body in _TABLE.findall(README.read_text(encoding="utf-8")) if found == name]
    rows = [[cell.strip() for cell in re.split(r"(?<!\\)\|", line)[1:-1]] for line in body.splitlines()]
    assert rows[1] and all(set(cell) <= set("-:") for cell in rows[1]), f"table {name} has no header rule"
    return rows[2:]
