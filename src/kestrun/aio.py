"""Engines that asyncio code awaits: ``AsyncEngine(engine)`` over a ThreadEngine or a RayEngine.

Every operation of the engine is a coroutine of the same name, with the same answers,
errors and log lines. Over a ThreadEngine a command is posted to the tree's worker
without waiting; the worker, once it has served it, hands the answer to the awaiting
loop (answers that come close together wake the loop once). Over a RayEngine, whose
calls wait for Ray, each operation runs on the loop's default executor.

Cancelling the awaiting task never withdraws or repeats the command: one already posted
runs once, as it would have for a blocking caller, and its answer is dropped (as a
blocking caller's is after Ctrl-C). To end a tick loop, stop the tree.
"""

from __future__ import annotations

import asyncio
import collections
import functools
from typing import Any, Awaitable, Callable, Deque, Dict, List, Optional, Tuple, Type, Union

from kestrun.core import NodeStatus, TreeNode
from kestrun.engine import _messages as messages
from kestrun.nodes import _async_actions
from kestrun.nodes.action_node import SimpleActionNode

__all__ = ["AsyncEngine"]

Answer = Tuple[str, Any, Optional[BaseException]]


def _check(name: str, value: object, kind: type) -> None:
    if type(value) is not kind:
        raise TypeError(messages.WRONG_ARGUMENT.format(name, kind.__name__, type(value).__name__))


def _checked_result(value: Any, kind: type) -> Any:
    if value is not None and type(value) is not kind:
        raise TypeError(messages.WRONG_RESULT.format(kind.__name__, type(value).__name__))
    return value


class _Answers:
    """The answers workers hand to one event loop, given out in batches on that loop."""

    __slots__ = ("_loop", "_waiting", "_asked")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._waiting: Deque[Tuple[asyncio.Future[Answer], Answer]] = collections.deque()
        self._asked = False

    def deliver(self, future: asyncio.Future[Answer], answer: Answer) -> None:
        """On a tree's worker (the GIL orders it with `_give_out`)."""
        self._waiting.append((future, answer))
        if not self._asked:
            self._asked = True
            try:
                self._loop.call_soon_threadsafe(self._give_out)
            except RuntimeError:  # the loop is closed: nobody awaits these any more
                self._waiting.clear()

    def _give_out(self) -> None:
        self._asked = False  # before giving out: what comes from now on asks again
        waiting = self._waiting
        while waiting:
            future, answer = waiting.popleft()
            if not future.done():  # a cancelled awaiter drops its answer
                future.set_result(answer)


class AsyncEngine:
    """The operations of `engine` (a ThreadEngine or a RayEngine) as coroutines."""

    def __init__(self, engine: Any) -> None:
        self.engine = engine
        # Only the thread engine can post a command and be answered later.
        self._posts = callable(getattr(engine, "_post_command", None))
        self._answers: Dict[asyncio.AbstractEventLoop, _Answers] = {}

    # ---- what never waits for a tree: done at once, on the loop

    def register_action_behavior(
        self,
        action_id: str,
        tick_functor: Callable[[TreeNode], Union[NodeStatus, Awaitable[NodeStatus]]],
        ports_list: List[Dict[str, Any]],
    ) -> None:
        self.engine.register_action_behavior(action_id, tick_functor, ports_list)

    def register_action_class(self, action_class: Type[SimpleActionNode], action_id: Optional[str] = None) -> None:
        self.engine.register_action_class(action_class, action_id)

    def get_tree_ids(self) -> List[str]:
        return list(self.engine.get_tree_ids())

    # ---- everything else is awaited

    async def create_tree_from_text(self, xml_text: str, tree_id: Optional[str] = None) -> str:
        if self._posts:  # starts a thread and returns: nothing to wait for
            return str(self.engine.create_tree_from_text(xml_text, tree_id))
        return str(await self._off_loop(self.engine.create_tree_from_text, xml_text, tree_id))

    async def create_tree_from_file(self, file_path: str, tree_id: Optional[str] = None) -> str:
        return str(await self._off_loop(self.engine.create_tree_from_file, file_path, tree_id))

    async def tick_once(self, tree_id: str) -> NodeStatus:
        result: NodeStatus = await self._command("tick_once", tree_id, "tick_once")
        return result

    async def tick_until_failure(self, tree_id: str) -> int:
        return int(_checked_result(await self._command("tick_until_failure", tree_id, "tick_until_failure"), int))

    async def tick_until_success(self, tree_id: str) -> int:
        return int(_checked_result(await self._command("tick_until_success", tree_id, "tick_until_success"), int))

    async def tick_n_times(self, tree_id: str, n: int) -> List[NodeStatus]:
        _check("tree_id", tree_id, str)
        _check("n", n, int)
        result = await self._command("tick_n_times", tree_id, "tick_n_times", {"n": n})
        return list(_checked_result(result, list))

    async def get_tree_status(self, tree_id: str) -> Dict[str, Any]:
        return dict(_checked_result(await self._command("get_tree_status", tree_id, "get_status"), dict))

    async def get_blackboard_data(self, tree_id: str, key: str) -> Any:
        _check("tree_id", tree_id, str)
        _check("key", key, str)
        return await self._command("get_blackboard_data", tree_id, "get_blackboard_data", {"key": key})

    async def set_blackboard_data(self, tree_id: str, key: str, value: object) -> None:
        _check("tree_id", tree_id, str)
        _check("key", key, str)
        await self._command("set_blackboard_data", tree_id, "set_blackboard_data", {"key": key, "value": value})

    async def get_all_blackboard_data(self, tree_id: str) -> Dict[str, Any]:
        result = await self._command("get_all_blackboard_data", tree_id, "get_all_blackboard_data")
        return dict(_checked_result(result, dict))

    async def reset_tree(self, tree_id: str) -> None:
        await self._command("reset_tree", tree_id, "reset")

    async def stop_tree(self, tree_id: str) -> None:
        # A stop waits for the command being served and for the worker to end.
        await self._off_loop(self.engine.stop_tree, tree_id)

    async def stop_all_trees(self) -> None:
        await self._off_loop(self.engine.stop_all_trees)

    # ---- how

    async def _off_loop(self, operation: Callable[..., Any], *args: Any) -> Any:
        return await asyncio.get_running_loop().run_in_executor(None, functools.partial(operation, *args))

    def _answers_for(self, loop: asyncio.AbstractEventLoop) -> _Answers:
        answers = self._answers.get(loop)
        if answers is None:
            for gone in [known for known in self._answers if known.is_closed()]:
                del self._answers[gone]
            answers = self._answers[loop] = _Answers(loop)
        return answers

    async def _command(
        self, operation: str, tree_id: str, command_type: str, params: Optional[Dict[str, Any]] = None
    ) -> Any:
        if not self._posts:
            method = getattr(self.engine, operation)
            args = [] if params is None else list(params.values())
            return await self._off_loop(method, tree_id, *args)
        loop = asyncio.get_running_loop()
        future: asyncio.Future[Answer] = loop.create_future()
        done = functools.partial(self._answers_for(loop).deliver, future)
        # From an action's task, the worker its tree runs on: awaiting that tree is refused.
        self.engine._post_command(tree_id, command_type, params, done, _async_actions.task_worker.get())
        answer = await future
        return self.engine._posted_answer(tree_id, command_type, answer)
