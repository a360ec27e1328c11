"""Stopping: a stop waits for the commands already sent, refuses the ones sent
after it began, happens once however many stoppers race, ends the actor and
frees what it held; dropping the engine leaves no actor behind."""

import gc
import time

import pytest
import ray_actions as actions
from racing_stops import RACES, assert_one_stop_won
from ray_helpers import BackgroundCall, call, live_tree_actors, wait_gone, wait_until

from kestrun.core import NodeStatus
from kestrun.engine.ray_engine import RayEngine

GATED_TREE = actions.tree("<Hold/>")


def held_tree(engine, gate, tree_id="t"):
    """A tree whose next tick holds until the gate opens, and that tick, under way."""
    g = gate()
    engine.register_action_behavior("Hold", g.hold(), [])
    engine.create_tree_from_text(GATED_TREE, tree_id)
    ticking = BackgroundCall(engine.tick_once, tree_id)
    g.wait_entered()
    return g, ticking


def test_stop_waits_for_the_command_being_served_and_refuses_later_ones(engine, gate, log, no_trees_left):
    g, ticking = held_tree(engine, gate)
    stopping = BackgroundCall(engine.stop_tree, "t")
    wait_until(lambda: engine.trees["t"].stopping, "stop begun")
    log.clear()
    for method, args in [("get_tree_status", ()), ("set_blackboard_data", ("k", 1)), ("stop_tree", ())]:
        with pytest.raises(ValueError) as info:
            call(getattr(engine, method), "t", *args)
        assert str(info.value) == "行为树ID t 不存在"
    assert log.lines == [("ERROR", "行为树ID t 不存在")] * 3
    time.sleep(0.3)
    assert not stopping.done() and engine.get_tree_ids() == ["t"]
    g.open()
    assert ticking.result() is NodeStatus.SUCCESS
    assert stopping.result() is None
    assert engine.trees == {} and log.lines[-1] == ("INFO", "停止行为树: t")


@pytest.mark.parametrize("first, second", RACES)
def test_racing_stops_stop_the_tree_once(engine, gate, log, first, second):
    g, ticking = held_tree(engine, gate)

    def start(method):
        return BackgroundCall(getattr(engine, method), *(("t",) if method == "stop_tree" else ()))

    calls = [start(first)]
    wait_until(lambda: engine.trees["t"].stopping, "first stop begun")
    calls.append(start(second))
    g.open()
    assert_one_stop_won(calls, log)
    assert engine.trees == {} and ticking.result() is NodeStatus.SUCCESS


def test_stop_ends_the_actor_and_frees_its_resources(engine, log):
    engine.register_action_behavior("Where", actions.where, actions.WHERE_PORTS)
    # Each tree asks for the side node's whole label: a second one fits only
    # once the first has let go of it.
    engine.create_tree_from_text(actions.WHERE_TREE, "first", resources={"side": 100})
    call(engine.tick_once, "first")
    pid = call(engine.get_blackboard_data, "first", "pid")
    call(engine.stop_tree, "first")
    wait_gone([pid])
    assert pid not in live_tree_actors()
    engine.create_tree_from_text(actions.WHERE_TREE, "second", resources={"side": 100})
    assert call(engine.tick_once, "second") is NodeStatus.SUCCESS
    assert log.infos() == ["注册动作节点: Where", "创建行为树: first", "停止行为树: first", "创建行为树: second"]


@pytest.mark.parametrize("how", ["stop_all_trees", "del engine"])
def test_no_actor_is_left_behind(cluster, log, no_trees_left, how):
    engine = RayEngine(address=cluster.address)
    engine.register_action_behavior("Where", actions.where, actions.WHERE_PORTS)
    for tree_id in ("a", "b", "c"):
        engine.create_tree_from_text(actions.WHERE_TREE, tree_id)
    pids = []
    for tree_id in ("a", "b", "c"):
        call(engine.tick_once, tree_id)
        pids.append(call(engine.get_blackboard_data, tree_id, "pid"))
    log.clear()
    if how == "stop_all_trees":
        call(engine.stop_all_trees)
    else:
        del engine
        gc.collect()
    assert log.lines == [("INFO", "停止行为树: a"), ("INFO", "停止行为树: b"), ("INFO", "停止行为树: c"),
                         ("INFO", "停止所有行为树")]
    wait_gone(pids)


def test_ctrl_c_reaches_a_stop_waiting_for_a_busy_tree_and_gives_nothing_up(engine, gate, interrupt_main):
    g, ticking = held_tree(engine, gate)
    interrupt_main(after=0.2)
    with pytest.raises(KeyboardInterrupt):
        engine.stop_tree("t")
    assert not engine.trees["t"].stopping
    g.open()
    assert ticking.result() is NodeStatus.SUCCESS
    assert call(engine.tick_once, "t") is NodeStatus.SUCCESS
    call(engine.stop_tree, "t")
    assert engine.trees == {}


@pytest.mark.parametrize("method, body", [
    ("tick_until_success", '<Sleep msec="20000"/>'),
    ("tick_until_success", "<AlwaysFailure/>"),
    ("tick_until_failure", "<AlwaysSuccess/>"),
])
def test_stop_ends_a_tick_loop_after_the_tick_in_progress(engine, gate, log, method, body):
    g = gate()
    g.open()  # the gate only tells that the loop has begun
    engine.register_action_behavior("Begun", g.hold(), [])
    engine.create_tree_from_text(actions.tree("<Begun/>", body), "t")
    looping = BackgroundCall(getattr(engine, method), "t")
    g.wait_entered()
    assert call(engine.stop_tree, "t", timeout=5) is None
    with pytest.raises(RuntimeError) as info:
        looping.result(timeout=5)
    assert str(info.value) == f"行为树 t 执行命令 {method} 失败: 行为树 t 已停止，循环在本次tick之后结束"
    # The stop and the loop's caller each log when they learn the outcome, in either order.
    assert ("ERROR", str(info.value)) in log.lines and ("INFO", "停止行为树: t") in log.lines
    assert engine.trees == {}


@pytest.mark.parametrize("first", ["tick_once", "stop_tree"])
def test_a_tree_no_node_can_take_fails_its_commands_and_its_stop_goes(engine, log, no_trees_left, first):
    engine.create_tree_from_text(actions.PLAIN_TREE, "ok")
    engine.create_tree_from_text(actions.PLAIN_TREE, "t", resources={"no_such_node": 1, "head": 1})
    if first == "tick_once":
        for method, command_type in (("tick_once", "tick_once"), ("get_tree_status", "get_status")):
            with pytest.raises(RuntimeError) as info:
                call(getattr(engine, method), "t")
            assert str(info.value) == (f"行为树 t 执行命令 {command_type} 失败: "
                                       "集群中没有节点能提供所需的资源: {'no_such_node': 1}")
            assert log.lines[-1] == ("ERROR", str(info.value))
    call(engine.stop_tree, "t")
    assert log.lines[-1] == ("INFO", "停止行为树: t")
    assert call(engine.tick_once, "ok") is NodeStatus.SUCCESS
    assert engine.get_tree_ids() == ["ok"]
    call(engine.stop_tree, "ok")  # the unplaceable host is gone too, by then


def test_stop_all_trees_asks_every_tree_and_reports_a_failure_after(engine, gate, log):
    g, ticking = held_tree(engine, gate, "busy")
    engine.register_action_behavior("Where", actions.where, actions.WHERE_PORTS)
    engine.create_tree_from_text(actions.WHERE_TREE, "idle", resources={"head": 1})
    call(engine.tick_once, "idle")
    pid = call(engine.get_blackboard_data, "idle", "pid")
    stopping = BackgroundCall(engine.stop_tree, "busy")
    wait_until(lambda: engine.trees["busy"].stopping, "stop begun")
    # "busy" is being stopped already, and comes first: "idle" is stopped all the same.
    with pytest.raises(ValueError) as info:
        call(engine.stop_all_trees)
    assert str(info.value) == "行为树ID busy 不存在"
    assert "idle" not in engine.trees
    wait_gone([pid])
    g.open()
    assert ticking.result() is NodeStatus.SUCCESS and stopping.result() is None
    assert engine.trees == {}
