"""The engine on the real behaviour-tree core."""

import sys
import threading

import pytest

from kestrun.core import NodeStatus
from kestrun.nodes.action_node import SimpleActionNode

from .helpers import BackgroundCall, call_with_timeout as call, main_tree

TREE = """<root BTCPP_format="4">
  <BehaviorTree ID="MainTree">
    <Sequence name="root_sequence">
      <Stamp/>
      <Echo value="{in}" out="{out}"/>
    </Sequence>
  </BehaviorTree>
</root>
"""
ECHO_PORTS = [
    {"name": "value", "type": "object", "direction": "input", "description": ""},
    {"name": "out", "type": "object", "direction": "output", "description": ""},
]


@pytest.fixture
def ticked_on():
    return []


@pytest.fixture
def actions(real_engine, ticked_on):
    def echo(node):
        ticked_on.append(threading.get_ident())
        node.setOutput("out", node.getInputObject("value"))
        return NodeStatus.SUCCESS

    class Stamp(SimpleActionNode):
        ports = []
        tick = staticmethod(lambda node: ticked_on.append(threading.get_ident()) or NodeStatus.SUCCESS)

    real_engine.register_action_behavior("Echo", echo, ECHO_PORTS)
    real_engine.register_action_class(Stamp)
    return real_engine


def test_tree_from_text_round_trip(actions, ticked_on, log):
    engine = actions
    tree_id = engine.create_tree_from_text(TREE)
    assert tree_id == "tree_0"
    worker = engine.trees[tree_id]["thread"]
    payload = object()
    assert call(engine.set_blackboard_data, tree_id, "in", payload) is None
    assert call(engine.tick_once, tree_id) is NodeStatus.SUCCESS
    assert call(engine.get_blackboard_data, tree_id, "out") is payload
    everything = call(engine.get_all_blackboard_data, tree_id)
    assert everything["in"] is payload and everything["out"] is payload
    status = call(engine.get_tree_status, tree_id)
    assert type(status) is dict and set(status) == {"tree_name", "status", "tick_count", "nodes"}
    assert status["tree_name"] == "MainTree"
    assert status["status"] is NodeStatus.SUCCESS and status["tick_count"] == 1
    assert call(engine.tick_n_times, tree_id, 2) == [NodeStatus.SUCCESS] * 2
    assert call(engine.tick_until_success, tree_id) == 1
    assert call(engine.reset_tree, tree_id) is None
    assert set(ticked_on) == {worker.ident} and len(ticked_on) == 8
    call(engine.stop_tree, tree_id)
    assert engine.trees == {} and not worker.is_alive()
    assert log.errors() == []


@pytest.mark.parametrize(
    "text",
    ["", "<root>", '<root BTCPP_format="4"><BehaviorTree ID="M"><NoSuchNode/></BehaviorTree></root>'],
    ids=["empty", "malformed", "unknown-node"],
)
def test_description_that_cannot_be_loaded(real_engine, log, text):
    assert real_engine.create_tree_from_text(text, "t") == "t"
    with pytest.raises(RuntimeError) as info:
        call(real_engine.tick_once, "t")
    assert str(info.value).startswith("行为树 t 执行命令 tick_once 失败: 行为树线程 t 发生错误: ")
    assert log.errors()[0].startswith("行为树线程 t 发生错误: ")
    call(real_engine.stop_tree, "t")


def test_empty_file_fails_in_the_worker(real_engine, log, tmp_path):
    path = tmp_path / "empty.xml"
    path.write_bytes(b"")
    assert real_engine.create_tree_from_file(str(path)) == "tree_0"
    with pytest.raises(RuntimeError) as info:
        call(real_engine.get_tree_status, "tree_0")
    assert str(info.value).startswith("行为树 tree_0 执行命令 get_status 失败: 行为树线程 tree_0 发生错误: ")


def test_failing_action_leaves_the_tree_usable(real_engine, log):
    failures = [ValueError("boom")]

    def flaky(node):
        if failures:
            raise failures.pop()
        return NodeStatus.SUCCESS

    real_engine.register_action_behavior("Flaky", flaky, [])
    real_engine.create_tree_from_text('<root BTCPP_format="4"><BehaviorTree ID="M"><Flaky/></BehaviorTree></root>',
                                      "t")
    with pytest.raises(RuntimeError) as info:
        call(real_engine.tick_once, "t")
    assert str(info.value) == "行为树 t 执行命令 tick_once 失败: 处理命令 tick_once 时发生错误: boom"
    assert call(real_engine.tick_once, "t") is NodeStatus.SUCCESS


def test_trees_tick_in_parallel(real_engine):
    both_inside = threading.Barrier(2, timeout=10)
    threads_seen = set()

    def meet(node):
        threads_seen.add(threading.get_ident())
        both_inside.wait()
        return NodeStatus.SUCCESS

    real_engine.register_action_behavior("Meet", meet, [])
    text = '<root BTCPP_format="4"><BehaviorTree ID="M"><Meet/></BehaviorTree></root>'
    for tree_id in ("a", "b"):
        real_engine.create_tree_from_text(text, tree_id)
    drivers = {tree_id: BackgroundCall(real_engine.tick_once, tree_id) for tree_id in ("a", "b")}
    assert {t: d.result(timeout=20) for t, d in drivers.items()} == {"a": NodeStatus.SUCCESS,
                                                                     "b": NodeStatus.SUCCESS}
    assert threads_seen == {real_engine.trees[t]["thread"].ident for t in ("a", "b")}


class Finalized:
    """Notes the thread that lets its last reference go."""

    def __init__(self, seen):
        self.seen = seen

    def __del__(self):
        self.seen.append(threading.get_ident())


def test_an_answer_holding_a_callers_object_is_let_go_by_the_caller(real_engine):
    seen = []
    real_engine.create_tree_from_text(main_tree("<AlwaysSuccess/>"), "t")
    call(real_engine.set_blackboard_data, "t", "k", Finalized(seen))
    got = call(real_engine.get_blackboard_data, "t", "k")
    call(real_engine.set_blackboard_data, "t", "k", 1)
    del got
    assert seen == [threading.get_ident()]


@pytest.mark.parametrize("leaves", [1, 32], ids=["small", "large"])
def test_a_status_map_is_held_no_longer_than_the_next_command(real_engine, leaves):
    real_engine.create_tree_from_text(main_tree("<Sequence>" + "<AlwaysSuccess/>" * leaves + "</Sequence>"), "t")
    status = call(real_engine.get_tree_status, "t")
    if leaves + 1 > 32:
        assert sys.getrefcount(status) == 2  # a large map is never kept
    call(real_engine.tick_once, "t")
    assert sys.getrefcount(status) == 2
    assert [node["status"] for node in status["nodes"]] == [NodeStatus.IDLE] * (leaves + 1)
