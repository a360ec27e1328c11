"""AsyncEngine over a ThreadEngine: the blocking operations' answers, errors and log lines,
awaited without ever blocking the loop."""

import asyncio

import pytest
from loguru import logger

import bounded

from kestrun.aio import AsyncEngine
from kestrun.core import NodeStatus

from .conftest import TIMEOUT


def doc(body):
    return f'<root BTCPP_format="4"><BehaviorTree ID="Main">{body}</BehaviorTree></root>'


COUNTING = doc('<Sequence><Script code="n := n + 1"/><Slow/></Sequence>')

# operation, its arguments after the tree id
OPERATIONS = {
    "tick_once": ("tick_once", ()),
    "tick_until_success": ("tick_until_success", ()),
    "tick_until_failure": ("tick_until_failure", ()),
    "tick_n_times": ("tick_n_times", (3,)),
    "get_tree_status": ("get_tree_status", ()),
    "get_blackboard_data": ("get_blackboard_data", ("n",)),
    "set_blackboard_data": ("set_blackboard_data", ("n", 41)),
    "get_all_blackboard_data": ("get_all_blackboard_data", ()),
    "reset_tree": ("reset_tree", ()),
}


class Hold(bounded.GatedAction):
    """An action that holds its tick until the test opens the gate, and whose tick an
    awaiting loop can wait for."""

    def __init__(self):
        super().__init__(TIMEOUT)

    async def until_entered(self):
        # Bounded by the run fixture's own time limit on the whole loop.
        while not self.entered.is_set():
            await asyncio.sleep(0.001)


@pytest.fixture
def hold(engine):
    """Hold registered as the action "Hold"; opened when the test ends, before the engine stops."""
    hold = Hold()
    engine.register_action_behavior("Hold", hold, [])
    yield hold
    hold.opened.set()


def slow_success(node):
    return NodeStatus.SUCCESS


@pytest.mark.parametrize("operation, args", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_each_operation_answers_as_the_blocking_one(engine, run, operation, args):
    engine.register_action_behavior("Slow", slow_success, [])
    aengine = AsyncEngine(engine)
    text = COUNTING.replace("<Slow/>", "<ForceFailure><Slow/></ForceFailure>") if "failure" in operation else COUNTING
    blocking_tree, awaited_tree = (engine.create_tree_from_text(text) for _ in range(2))
    for tree in (blocking_tree, awaited_tree):
        engine.set_blackboard_data(tree, "n", 0)
        engine.tick_once(tree)

    async def main():
        return await getattr(aengine, operation)(awaited_tree, *args)

    expected = getattr(engine, operation)(blocking_tree, *args)
    got = run(main)
    if operation == "get_tree_status":
        got["tree_name"] = expected["tree_name"] = None
    assert got == expected
    assert engine.get_all_blackboard_data(awaited_tree) == engine.get_all_blackboard_data(blocking_tree)


class Broken(Exception):
    pass


def broken(node):
    raise Broken("inside the action")


ERRORS = {
    "unknown tree": (lambda tree: "no such tree", ValueError),
    "failing action": (lambda tree: tree, RuntimeError),
}


@pytest.mark.parametrize("tree_of, error", ERRORS.values(), ids=ERRORS.keys())
def test_errors_and_log_lines_are_the_blocking_ones(engine, run, tree_of, error):
    engine.register_action_behavior("Broken", broken, [])
    tree = tree_of(engine.create_tree_from_text(doc("<Broken/>")))
    aengine = AsyncEngine(engine)
    lines = []  # error lines: the operation logging and the text
    sink = logger.add(lambda m: lines.append((m.record["function"], m.record["message"])), level="ERROR")
    try:
        with pytest.raises(error) as blocking:
            engine.tick_once(tree)
        blocking_lines = list(lines)

        async def main():
            with pytest.raises(error) as awaited:
                await aengine.tick_once(tree)
            return awaited

        lines.clear()
        awaited = run(main)
    finally:
        logger.remove(sink)
    assert str(awaited.value) == str(blocking.value)
    assert type(awaited.value.__cause__) is type(blocking.value.__cause__)
    assert lines == blocking_lines and blocking_lines


def test_wrong_argument_types_are_refused_with_the_blocking_text(engine, run):
    aengine = AsyncEngine(engine)
    tree = engine.create_tree_from_text(doc("<AlwaysSuccess/>"))
    with pytest.raises(TypeError) as blocking:
        engine.get_blackboard_data(tree, 3)

    async def main():
        with pytest.raises(TypeError) as awaited:
            await aengine.get_blackboard_data(tree, 3)
        return str(awaited.value)

    assert run(main) == str(blocking.value)


def test_the_loop_runs_while_a_command_is_served(engine, run, hold):
    # The action holds its tick until a task of the awaiting loop lets it go: were the
    # loop blocked on the command, the action would give up and fail.
    tree = engine.create_tree_from_text(doc("<Hold/>"))
    aengine = AsyncEngine(engine)

    async def main():
        ticking = asyncio.ensure_future(aengine.tick_once(tree))
        await hold.until_entered()
        hold.opened.set()
        return await ticking

    assert run(main) is NodeStatus.SUCCESS


def test_a_cancelled_await_neither_loses_nor_repeats_its_command(engine, run, hold):
    # Two commands: one being served when its awaiter is cancelled, one queued behind it.
    ticks = []

    def counted_hold(node):
        ticks.append(node.getInput("n"))
        return hold(node)

    engine.register_action_behavior("CountedHold", counted_hold, [{"name": "n", "type": "int", "direction": "input"}])
    tree = engine.create_tree_from_text(doc('<Sequence><Script code="n := n + 1"/><CountedHold n="{n}"/></Sequence>'))
    engine.set_blackboard_data(tree, "n", 0)
    aengine = AsyncEngine(engine)

    async def main():
        served = asyncio.ensure_future(aengine.tick_once(tree))
        queued = asyncio.ensure_future(aengine.tick_once(tree))
        await hold.until_entered()
        served.cancel()
        queued.cancel()
        await asyncio.gather(served, queued, return_exceptions=True)
        hold.opened.set()
        # The next command is answered with its own answer, after both ran once.
        return await aengine.get_blackboard_data(tree, "n")

    assert run(main) == 2
    assert ticks == [1, 2]


def test_many_tasks_and_blocking_callers_each_get_their_own_answers(engine, run):
    trees = [engine.create_tree_from_text(doc("<AlwaysSuccess/>")) for _ in range(4)]
    aengine = AsyncEngine(engine)
    count = 50

    def blocking_caller(tree, i):
        engine.set_blackboard_data(tree, f"b{i}", i)
        return engine.get_blackboard_data(tree, f"b{i}")

    async def task(tree, i):
        await aengine.set_blackboard_data(tree, f"a{i}", i)
        return await aengine.get_blackboard_data(tree, f"a{i}")

    async def main():
        loop = asyncio.get_running_loop()
        threads = [loop.run_in_executor(None, blocking_caller, trees[i % 4], i) for i in range(8)]
        tasks = [task(trees[i % 4], i) for i in range(count)]
        return await asyncio.gather(*tasks), await asyncio.gather(*threads)

    awaited, blocking = run(main)
    assert awaited == list(range(count))
    assert blocking == list(range(8))


def test_commands_waiting_when_their_tree_stops_are_answered_or_refused(engine, run, hold):
    # Queued behind the command being served when the stop comes: each is either served
    # before the stop or refused as a blocking caller is (ValueError); none hangs.
    tree = engine.create_tree_from_text(doc("<Hold/>"))
    aengine = AsyncEngine(engine)

    async def main():
        served = asyncio.ensure_future(aengine.tick_once(tree))
        await hold.until_entered()
        queued = [asyncio.ensure_future(aengine.get_blackboard_data(tree, "x")) for _ in range(20)]
        stopping = asyncio.ensure_future(aengine.stop_tree(tree))
        await asyncio.sleep(0)
        hold.opened.set()
        await stopping
        with pytest.raises(ValueError, match=tree):
            await aengine.tick_once(tree)
        return await served, await asyncio.gather(*queued, return_exceptions=True)

    status, left = run(main)
    assert status is NodeStatus.SUCCESS  # the stop waited for the command being served
    for answer in left:
        assert answer is None or (isinstance(answer, ValueError) and tree in str(answer))


def test_a_worker_that_failed_to_load_fails_awaited_commands_with_its_message(engine, run):
    tree = engine.create_tree_from_text(doc("<NoSuchNode/>"))
    with pytest.raises(RuntimeError) as blocking:
        engine.tick_once(tree)

    async def main():
        with pytest.raises(RuntimeError) as awaited:
            await AsyncEngine(engine).tick_once(tree)
        return str(awaited.value)

    assert run(main) == str(blocking.value)


def test_an_action_task_awaits_other_trees_but_not_its_own(engine, run):
    aengine = AsyncEngine(engine)
    trees = {}

    async def child(node):
        await asyncio.sleep(0)
        return NodeStatus.SUCCESS

    async def parent(node):
        ticks = await aengine.tick_until_success(trees["child"])  # awaits a tree that awaits
        with pytest.raises(RuntimeError, match="不能在行为树自身的工作线程中向它发送命令"):
            await aengine.get_tree_status(trees["parent"])
        node.setOutput("ticks", ticks)
        return NodeStatus.SUCCESS

    engine.register_action_behavior("Child", child, [])
    engine.register_action_behavior("Parent", parent, [{"name": "ticks", "type": "int", "direction": "output"}])
    trees["child"] = engine.create_tree_from_text(doc("<Child/>"))
    trees["parent"] = engine.create_tree_from_text(doc('<Parent ticks="{ticks}"/>'))

    async def main():
        return await aengine.tick_until_success(trees["parent"])

    assert run(main) >= 1
    assert engine.get_blackboard_data(trees["parent"], "ticks") >= 1
