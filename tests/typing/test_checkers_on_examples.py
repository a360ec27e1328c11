"""mypy --strict and pyright's strict mode on code a user writes against the package."""

import pytest

from typing_checkers import CHECKERS, readme_example

# Beyond the README: an action class, the other operations, and the per-tree engine.
WIDER_USE = """\
from kestrun.core import NodeStatus, TreeLoadError, TreeNode
from kestrun.engine.sequential_engine import SequentialEngine
from kestrun.engine.thread_engine import ThreadEngine
from kestrun.nodes.action_node import SimpleActionNode


class Count(SimpleActionNode):
    ports = [{"name": "n", "type": "object", "direction": "output", "description": ""}]

    @staticmethod
    def tick(node: TreeNode) -> NodeStatus:
        node.setOutput("n", len(node.name))
        return NodeStatus.SUCCESS


engine = ThreadEngine()
engine.register_action_class(Count)
engine.register_action_class(Count, "Counter")
tree: str = engine.create_tree_from_file("tree.xml", None)
statuses: list[NodeStatus] = engine.tick_n_times(tree, 3)
ticks: int = engine.tick_until_failure(tree) + engine.tick_until_success(tree)
nodes = engine.get_tree_status(tree)["nodes"]
everything: dict[str, object] = engine.get_all_blackboard_data(tree)
engine.reset_tree(tree)
for tree_id in engine.get_tree_ids():
    engine.stop_tree(tree_id)

single = SequentialEngine()
single.register_action_behavior("Count", Count.tick, Count.ports)
try:
    single.create_tree_from_text("<root/>")
except TreeLoadError as error:
    print(error)
status: NodeStatus = single.tick_once()
single.set_blackboard_data("n", 1)
"""
CLEAN = {"readme_example.py": readme_example, "wider_use.py": lambda: WIDER_USE}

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
    """(checker name, its errors) for the clean examples and for the misuses, checked in one run."""
    folder = tmp_path_factory.mktemp(request.param)
    files = {name: text() for name, text in CLEAN.items()}
    files["misuse.py"] = MISUSE_HEAD + "".join(f"    {line}\n" for line, _, _ in MISUSES)
    for name, text in files.items():
        (folder / name).write_text(text, encoding="utf-8")
    return request.param, CHECKERS[request.param]([folder / name for name in files], folder)


@pytest.mark.parametrize("example", sorted(CLEAN))
def test_correct_use_is_clean(checked, example):
    name, diagnostics = checked
    assert [d for d in diagnostics if d.file == example] == [], name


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
