"""The engine's operations reach one another through the instance, as Python
methods do: a subclass or a patched instance sees every call it overrides."""

import pytest

import kestrun.engine.thread_engine as te
from kestrun.nodes.action_node import SimpleActionNode

from .helpers import XML, call_with_timeout, stop_everything


class Recorder(te.ThreadEngine):
    """Records the inner calls, then does what the engine would have done."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def _send_command(self, *args):
        self.seen.append(("_send_command",) + args)
        return super()._send_command(*args)

    def _check_tree_exists(self, tree_id):
        self.seen.append(("_check_tree_exists", tree_id))
        return super()._check_tree_exists(tree_id)

    def stop_tree(self, tree_id):
        self.seen.append(("stop_tree", tree_id))
        return super().stop_tree(tree_id)

    def register_action_behavior(self, *args):
        self.seen.append(("register_action_behavior",) + args)
        return super().register_action_behavior(*args)

    def create_tree_from_text(self, *args):
        self.seen.append(("create_tree_from_text",) + args)
        return super().create_tree_from_text(*args)

    def _process_command(self, engine, command, tree_id, result):
        self.seen.append(("_process_command", command["type"], tree_id))
        return super()._process_command(engine, command, tree_id, result)


@pytest.fixture
def recorder(fake_core, log):
    eng = Recorder()
    eng.create_tree_from_text(XML, "t")
    eng.seen.clear()
    yield eng
    stop_everything(eng)


@pytest.mark.parametrize("call, sent", [
    (lambda e: e.tick_once("t"), ("t", "tick_once")),
    (lambda e: e.tick_n_times("t", 4), ("t", "tick_n_times", {"n": 4})),
    (lambda e: e.get_tree_status("t"), ("t", "get_status")),
    (lambda e: e.set_blackboard_data("t", "k", None), ("t", "set_blackboard_data", {"key": "k", "value": None})),
    (lambda e: e.reset_tree("t"), ("t", "reset")),
])
def test_public_operations_send_through_the_instance(recorder, call, sent):
    call_with_timeout(call, recorder)
    assert recorder.seen[:2] == [("_send_command",) + sent, ("_check_tree_exists", "t")]
    assert recorder.seen[2] == ("_process_command", sent[1], "t")


def test_stopping_and_registering_go_through_the_instance(recorder, tmp_path):
    class Action(SimpleActionNode):
        tick = staticmethod(lambda node: None)

    recorder.register_action_class(Action)
    path = tmp_path / "tree.xml"
    path.write_text(XML, encoding="utf-8")
    recorder.create_tree_from_file(str(path), "u")
    call_with_timeout(recorder.stop_all_trees)
    assert [entry[:2] for entry in recorder.seen] == [
        ("register_action_behavior", "Action"),
        ("create_tree_from_text", XML),
        ("stop_tree", "t"), ("_check_tree_exists", "t"),
        ("stop_tree", "u"), ("_check_tree_exists", "u"),
    ]
