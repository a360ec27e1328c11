"""AsyncEngine over a RayEngine: the blocking operations' answers and errors, awaited."""

import asyncio

import pytest
import ray_actions as actions
from ray_helpers import call

from kestrun.aio import AsyncEngine

TIMEOUT = 60.0


def awaited(main):
    return call(lambda: asyncio.run(asyncio.wait_for(main(), TIMEOUT)))


def test_operations_answer_and_fail_as_the_blocking_ones(engine):
    aengine = AsyncEngine(engine)
    aengine.register_action_behavior("Echo", actions.echo, actions.ECHO_PORTS)
    aengine.register_action_behavior("Boom", actions.boom, [])
    text = actions.tree('<Echo value="{v}" out="{out}"/>')

    async def main():
        tree = await aengine.create_tree_from_text(text)
        await aengine.set_blackboard_data(tree, "v", [1, 2])
        ticked = await aengine.tick_once(tree)
        echoed = await aengine.get_blackboard_data(tree, "out")
        failing = await aengine.create_tree_from_text(actions.tree("<Boom/>"))
        with pytest.raises(RuntimeError) as info:
            await aengine.tick_once(failing)
        with pytest.raises(ValueError):
            await aengine.get_tree_status("no such tree")
        await aengine.stop_tree(failing)
        return tree, ticked, echoed, failing, str(info.value)

    tree, ticked, echoed, failing, error = awaited(main)
    assert (ticked, echoed) == (call(engine.tick_once, tree), [1, 2])
    assert error.startswith(f"行为树 {failing} 执行命令 tick_once 失败: ") and error.endswith("boom")
    assert tree in call(engine.get_tree_ids)
