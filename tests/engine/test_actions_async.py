"""Async actions on ThreadEngine: every tree's awaitables run on the one event loop thread."""

import asyncio
import threading

import pytest

from kestrun.core import NodeStatus
from kestrun.nodes import _async_actions

from .helpers import TIMEOUT, call_with_timeout as call, main_tree as doc


def test_many_trees_await_at_once(real_engine):
    count = 200
    everyone = asyncio.Event()
    met = []

    async def meet(node):
        met.append(node.getInput("who"))
        if len(met) == count:
            everyone.set()
        # Awaited one at a time, the first would wait for the others until it times out.
        await asyncio.wait_for(everyone.wait(), TIMEOUT)
        node.setOutput("met", len(met))
        return NodeStatus.SUCCESS

    real_engine.register_action_behavior(
        "Meet",
        meet,
        [{"name": "who", "type": "int", "direction": "input"}, {"name": "met", "type": "int", "direction": "output"}],
    )
    _async_actions.event_loop()
    threads_before = threading.active_count()
    trees = [call(real_engine.create_tree_from_text, doc(f'<Meet who="{i}" met="{{met}}"/>')) for i in range(count)]
    # The last one may meet everyone within its own tick (and be ticked again at once).
    waiting = [tree for tree in trees if call(real_engine.tick_once, tree) is NodeStatus.RUNNING]
    assert len(waiting) >= count - 1
    assert all(call(real_engine.tick_until_success, tree) >= 1 for tree in waiting)
    assert sorted(met) == list(range(count))
    assert {call(real_engine.get_blackboard_data, tree, "met") for tree in trees} == {count}
    assert threading.active_count() <= threads_before + count  # the workers, and no other thread


class Failure(Exception):
    pass


def test_an_exception_inside_is_the_cause_of_the_callers_error(real_engine):
    async def fail(node):
        await asyncio.sleep(0)
        raise Failure("inside")

    real_engine.register_action_behavior("Fail", fail, [])
    tree = call(real_engine.create_tree_from_text, doc("<Fail/>"))
    with pytest.raises(RuntimeError, match="inside") as info:
        call(real_engine.tick_until_success, tree)
    assert type(info.value.__cause__) is Failure


def test_stopping_a_tree_cancels_what_it_awaits(real_engine):
    running, cancelled = threading.Event(), threading.Event()

    async def forever(node):
        running.set()
        try:
            await asyncio.sleep(TIMEOUT * 2)
        except asyncio.CancelledError:
            cancelled.set()
            raise
        return NodeStatus.SUCCESS

    real_engine.register_action_behavior("Forever", forever, [])
    tree = call(real_engine.create_tree_from_text, doc("<Forever/>"))
    assert call(real_engine.tick_once, tree) is NodeStatus.RUNNING
    assert running.wait(TIMEOUT)
    call(real_engine.stop_tree, tree)
    assert cancelled.wait(TIMEOUT)


# From a task, each blocking operation of a tree that waits on the loop (its own tree,
# or a tree whose worker waits on it), and a tick loop of any tree.
LOOP_CALLS = {
    "own tick_once": ("own", lambda engine, tree: engine.tick_once(tree)),
    "own blackboard": ("own", lambda engine, tree: engine.get_blackboard_data(tree, "x")),
    "own stop": ("own", lambda engine, tree: engine.stop_tree(tree)),
    "other's tick loop": ("other", lambda engine, tree: engine.tick_until_success(tree)),
}


@pytest.mark.parametrize("target, blocking_call", LOOP_CALLS.values(), ids=LOOP_CALLS.keys())
def test_a_task_blocking_on_a_tree_that_waits_on_its_loop_is_refused(real_engine, target, blocking_call):
    trees = {}

    async def drive(node):
        with pytest.raises(RuntimeError, match="AsyncEngine") as info:
            blocking_call(real_engine, trees[target])
        node.setOutput("why", str(info.value))
        return NodeStatus.SUCCESS

    real_engine.register_action_behavior("Drive", drive, [{"name": "why", "type": "string", "direction": "output"}])
    trees["other"] = call(real_engine.create_tree_from_text, doc("<AlwaysSuccess/>"))
    trees["own"] = call(real_engine.create_tree_from_text, doc('<Drive why="{why}"/>'))
    assert call(real_engine.tick_until_success, trees["own"]) >= 1
    why = call(real_engine.get_blackboard_data, trees["own"], "why")
    assert why.startswith(f"行为树 {trees[target]} 执行命令 ")
    assert call(real_engine.tick_once, trees["other"]) is NodeStatus.SUCCESS  # still served


def test_a_task_may_call_a_tree_that_does_not_wait_on_its_loop(real_engine):
    async def read(node):
        node.setOutput("seen", real_engine.get_blackboard_data(node.getInput("other"), "x"))
        return NodeStatus.SUCCESS

    ports = [{"name": "other", "type": "string", "direction": "input"},
             {"name": "seen", "type": "int", "direction": "output"}]
    real_engine.register_action_behavior("Read", read, ports)
    other = call(real_engine.create_tree_from_text, doc("<AlwaysSuccess/>"))
    call(real_engine.set_blackboard_data, other, "x", 7)
    tree = call(real_engine.create_tree_from_text, doc(f'<Read other="{other}" seen="{{seen}}"/>'))
    assert call(real_engine.tick_until_success, tree) >= 1
    assert call(real_engine.get_blackboard_data, tree, "seen") == 7
