"""Async actions: a functor that returns an awaitable runs it on the process's event loop thread."""

import asyncio
import contextvars
import subprocess
import sys
import threading
import time

import pytest

from kestrun.core import NodeStatus
from kestrun.engine.sequential_engine import SequentialEngine
from kestrun.nodes import _async_actions

from .core_helpers import tree_xml

TIMEOUT = 10.0


def loop_call(fn, *args):
    """Runs fn(*args) on the event loop thread of async actions."""
    _async_actions.event_loop().call_soon_threadsafe(fn, *args)


def test_completion_wakes_the_tick_loop_instead_of_polling(engine):
    release = asyncio.Event()

    async def wait_for_release(node):
        await asyncio.wait_for(release.wait(), TIMEOUT)
        return NodeStatus.SUCCESS

    engine.register_action_behavior("Wait", wait_for_release, [])
    engine.create_tree_from_text(tree_xml("<Wait/>"))
    timer = threading.Timer(0.5, loop_call, (release.set,))
    started = time.monotonic()
    timer.start()
    try:
        ticks = engine.tick_until_success()
    finally:
        timer.cancel()
        timer.join(TIMEOUT)
    # A polled RUNNING action is ticked every 10 ms; an awaited one only when it ends
    # (and at the loop's longest sleep, 50 ms). A loaded machine only makes ticks fewer.
    assert ticks <= 2 + (time.monotonic() - started) / 0.04


def test_an_end_during_the_tick_makes_tick_once_tick_again(engine):
    woken = threading.Event()

    async def quick(node):
        # Runs once the current step of the loop is over: after the task's end woke the tree.
        asyncio.get_running_loop().call_soon(woken.set)
        return NodeStatus.SUCCESS

    def wait_for_the_wake(node):
        assert woken.wait(TIMEOUT)  # the GIL let go: the loop thread runs `quick` meanwhile
        return NodeStatus.SUCCESS

    engine.register_action_behavior("Quick", quick, [])
    engine.register_action_behavior("Later", wait_for_the_wake, [])
    engine.create_tree_from_text(tree_xml("<Parallel><Quick/><Later/></Parallel>"))
    # Without the wake-up, this tick would end RUNNING and leave the rest to the next one.
    assert engine.tick_once() is NodeStatus.SUCCESS
    assert engine.get_tree_status()["tick_count"] == 2


def test_halting_cancels_the_task_before_the_halt_hook_runs(engine):
    heard = []

    running = threading.Event()

    async def move(node):
        running.set()
        try:
            await asyncio.sleep(TIMEOUT)
        except asyncio.CancelledError:
            heard.append("cancelled")
            raise
        return NodeStatus.SUCCESS

    move.halt = lambda node: heard.append(("halt", node.status))
    engine.register_action_behavior("MoveBase", move, [])
    engine.create_tree_from_text(
        tree_xml('<ReactiveSequence><ScriptCondition code="go"/><MoveBase/></ReactiveSequence>')
    )
    engine.set_blackboard_data("go", True)
    assert engine.tick_once() is NodeStatus.RUNNING
    assert running.wait(TIMEOUT)
    assert engine.tick_once() is NodeStatus.RUNNING
    engine.set_blackboard_data("go", False)
    assert engine.tick_once() is NodeStatus.FAILURE
    assert heard == ["cancelled", ("halt", NodeStatus.RUNNING)]
    # The next run starts a new task.
    running.clear()
    engine.set_blackboard_data("go", True)
    assert engine.tick_once() is NodeStatus.RUNNING
    assert running.wait(TIMEOUT)
    engine.reset_tree()
    assert heard[-2:] == ["cancelled", ("halt", NodeStatus.RUNNING)]


class Failure(Exception):
    pass


async def raise_inside(node):
    await asyncio.sleep(0)
    raise Failure("inside")


def test_an_exception_inside_fails_the_tick_with_that_exception(engine):
    engine.register_action_behavior("Act", raise_inside, [])
    engine.create_tree_from_text(tree_xml("<Sequence><Act/></Sequence>"))
    with pytest.raises(Failure, match="inside") as info:
        engine.tick_until_success()
    assert "raise_inside" in [entry.name for entry in info.traceback]
    assert [node["status"] for node in engine.get_tree_status()["nodes"]] == [NodeStatus.IDLE] * 2
    with pytest.raises(Failure):  # the tree was reset and runs again
        engine.tick_until_success()


class Awaitable:
    """Not a coroutine: an object with __await__."""

    def __init__(self, result):
        self.result = result

    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        return self.result


async def returning(value):
    await asyncio.sleep(0)
    return value


RESULTS = {
    "coroutine": (lambda node: returning(NodeStatus.SUCCESS), NodeStatus.SUCCESS, None),
    "object with __await__": (lambda node: Awaitable(NodeStatus.FAILURE), NodeStatus.FAILURE, None),
    "not a status": (lambda node: returning(42), None, "the awaitable of its tick functor returned int, expected"),
    "IDLE": (lambda node: Awaitable(NodeStatus.IDLE), None, "the awaitable of its tick functor returned NodeStatus.IDLE"),
}


@pytest.mark.parametrize("functor, status, error", RESULTS.values(), ids=RESULTS.keys())
def test_what_the_awaitable_returns_is_the_next_status(engine, functor, status, error):
    engine.register_action_behavior("Act", functor, [])
    engine.create_tree_from_text(tree_xml("<Act/>"))
    if error is not None:
        with pytest.raises((TypeError, RuntimeError), match=error):
            engine.tick_until_success()
    elif status is NodeStatus.SUCCESS:
        assert engine.tick_until_success() >= 1
    else:
        assert engine.tick_until_failure() >= 1


def test_ports_are_read_on_the_tick_and_outputs_written_by_the_task(engine):
    def fetch(node):
        question = node.getInput("question")  # on the tree's thread, during the tick

        async def answer():
            await asyncio.sleep(0)
            node.setOutput("answer", question * 2)
            return NodeStatus.SUCCESS

        return answer()

    engine.register_action_behavior(
        "Fetch",
        fetch,
        [{"name": "question", "type": "int", "direction": "input"}, {"name": "answer", "type": "int", "direction": "output"}],
    )
    engine.create_tree_from_text(tree_xml('<Fetch question="21" answer="{a}"/>'))
    assert engine.tick_until_success() >= 1
    assert engine.get_blackboard_data("a") == 42


def test_a_thousand_trees_await_at_once_on_one_loop_thread():
    count = 1000
    everyone = asyncio.Event()
    started = []

    async def meet(node):
        started.append(node)
        if len(started) == count:
            everyone.set()
        # Run one at a time, the first would wait for the others forever.
        await asyncio.wait_for(everyone.wait(), TIMEOUT)
        return NodeStatus.SUCCESS

    _async_actions.event_loop()
    threads_before = threading.active_count()
    waiting = []
    for _ in range(count):
        engine = SequentialEngine()
        engine.register_action_behavior("Meet", meet, [])
        engine.create_tree_from_text(tree_xml("<Meet/>"))
        # The last one may meet everyone within its own tick (and be ticked again at once).
        if engine.tick_once() is NodeStatus.RUNNING:
            waiting.append(engine)
    assert len(waiting) >= count - 1
    assert all(engine.tick_until_success() >= 1 for engine in waiting)
    assert len(started) == count and threading.active_count() <= threads_before


def test_each_task_runs_in_a_copy_of_the_context_its_tick_ran_in():
    who = contextvars.ContextVar("who")
    seen = {}

    async def record(node):
        seen[node.name] = who.get(None)
        return NodeStatus.SUCCESS

    def start(node):
        who.set(node.name)  # in the ticking thread's context
        return record(node)

    # With the loop busy, the three hand-overs wait for it together and become tasks in
    # one callback, which runs in the context of the tick that woke the loop.
    busy, free = threading.Event(), threading.Event()
    loop_call(lambda: (busy.set(), free.wait(TIMEOUT)))
    assert busy.wait(TIMEOUT)
    engines = []
    try:
        for name in ("a", "b", "c"):
            engine = SequentialEngine()
            engine.register_action_behavior("Record", start, [])
            engine.create_tree_from_text(tree_xml(f'<Record name="{name}"/>'))
            assert engine.tick_once() is NodeStatus.RUNNING
            engines.append(engine)
    finally:
        free.set()
    assert all(engine.tick_until_success() >= 1 for engine in engines)
    assert seen == {"a": "a", "b": "b", "c": "c"}


def test_replacing_the_tree_cancels_what_it_awaited(engine):
    cancelled = threading.Event()
    running = threading.Event()

    async def forever(node):
        running.set()
        try:
            await asyncio.sleep(TIMEOUT)
        finally:
            cancelled.set()
        return NodeStatus.SUCCESS

    engine.register_action_behavior("Forever", forever, [])
    engine.create_tree_from_text(tree_xml("<Forever/>"))
    assert engine.tick_once() is NodeStatus.RUNNING
    assert running.wait(TIMEOUT)
    engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    assert cancelled.wait(TIMEOUT)


def test_a_tree_ticked_on_the_loop_thread_cannot_await():
    outcome = []
    done = threading.Event()

    def tick_on_the_loop():
        engine = SequentialEngine()
        engine.register_action_behavior("Act", lambda node: returning(NodeStatus.SUCCESS), [])
        engine.create_tree_from_text(tree_xml("<Act/>"))
        try:
            engine.tick_once()
        except RuntimeError as error:
            outcome.append(str(error))
        done.set()

    loop_call(tick_on_the_loop)
    assert done.wait(TIMEOUT)
    assert outcome == ["an async action cannot run in a tree ticked on the event loop thread of async actions"]


EXIT_SCRIPT = """
import asyncio, threading
from kestrun.core import NodeStatus
from kestrun.engine.sequential_engine import SequentialEngine

running = threading.Event()

async def forever(node):
    running.set()
    try:
        await asyncio.sleep(60)
    except asyncio.CancelledError:
        print("cancelled at exit", flush=True)
        raise
    return NodeStatus.SUCCESS

engine = SequentialEngine()
engine.register_action_behavior("Forever", forever, [])
engine.create_tree_from_text('<root BTCPP_format="4"><BehaviorTree><Forever/></BehaviorTree></root>')
print(engine.tick_once(), flush=True)
assert running.wait(10)
"""


def test_the_loop_thread_is_stopped_at_exit_and_its_tasks_cancelled():
    result = subprocess.run(
        [sys.executable, "-c", EXIT_SCRIPT], capture_output=True, text=True, timeout=30
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["NodeStatus.RUNNING", "cancelled at exit"]
    assert result.stderr == ""
