"""mypy --strict and pyright's strict mode on code a user writes against the package."""

import pytest

from typing_checkers import CHECKERS, readme_example

# A misuse, what mypy calls it, what pyright calls it.
MISUSES = [
    ("engine.tick_once(42)", "arg-type", "reportArgumentType"),
    ("engine.tick_onse(tree)", "attr-defined", "reportAttributeAccessIssue"),
    ("engine.register_action_class(object)", "arg-type", "reportArgumentType"),
    ("engine.register_action_behavior('Act', lambda node: 'done', [])", "return-value", "reportArgumentType"),
    ("ticks: str = engine.tick_until_success(tree)", "assignment", "reportAssignmentType"),
    # the native core takes its arguments by position only
    ("node.getInputString(port='who')", "call-arg", "reportCallIssue"),
]
MISUSE_HEAD = """\
from kestrun.core import TreeNode
from kestrun.engine.thread_engine import ThreadEngine


def misuse(engine: ThreadEngine, node: TreeNode, tree: str) -> None:
"""
FIRST_MISUSE_LINE = MISUSE_HEAD.count("\n") + 1


@pytest.fixture(scope="module", params=sorted(CHECKERS))
def checked(request, tmp_path_factory):
    """(checker name, its errors) for the README's example and for the misuses, checked in one run."""
    folder = tmp_path_factory.mktemp(request.param)
    readme = folder / "readme_example.py"
    readme.write_text(readme_example(), encoding="utf-8")
    misuse = folder / "misuse.py"
    misuse.write_text(MISUSE_HEAD + "".join(f"    {line}\n" for line, _, _ in MISUSES), encoding="utf-8")
    return request.param, CHECKERS[request.param]([readme, misuse], folder)


def test_readme_example_is_clean(checked):
    name, diagnostics = checked
    assert [d for d in diagnostics if d.file == "readme_example.py"] == [], name


def test_each_misuse_is_flagged_on_its_line(checked):
    name, diagnostics = checked
    found: dict[int, set[str]] = {}
    for d in diagnostics:
        if d.file == "misuse.py":
            found.setdefault(d.line, set()).add(d.code)
    expected = {FIRST_MISUSE_LINE + i: codes[0 if name == "mypy" else 1] for i, (_, *codes) in enumerate(MISUSES)}
    assert set(found) == set(expected), (name, found)
    for line, code in expected.items():
        assert code in found[line], (name, MISUSES[line - FIRST_MISUSE_LINE][0], found[line])
