"""A process forked from one that hosts trees: the child's copies of the records have
no worker (the workers stayed in the parent), yet the child must neither crash nor
hang on them, and its own new trees work."""

import multiprocessing
import os
import signal
import traceback

import pytest

from .helpers import FAKE_STATUS, TIMEOUT, XML, BackgroundCall, call_with_timeout, reap

INHERITED = ("行为树 {tree_id} 执行命令 {command_type} 失败: "
             "行为树 {tree_id} 的工作线程属于父进程 {parent}，子进程中没有它的工作线程")
FORKS = 20  # a child of the unprotected engine crashed or hung in about every other run

pytestmark = pytest.mark.filterwarnings("ignore:.*use of fork\\(\\) may lead to deadlocks:DeprecationWarning")


def guarded(body):
    """body()'s exit code for a child: 0 when it passed, 1 when it raised. A child that
    hangs ends by SIGALRM, should the test that waits for it be gone itself."""
    signal.alarm(int(TIMEOUT) * 2)
    try:
        body()
        return 0
    except BaseException:
        traceback.print_exc()
        return 1


def fork_with_os(body):
    pid = os.fork()
    if pid == 0:
        os._exit(guarded(body))
    return reap(pid, TIMEOUT)


def fork_with_multiprocessing(body):
    child = multiprocessing.get_context("fork").Process(target=lambda: os._exit(guarded(body)))
    child.start()
    child.join(TIMEOUT)
    if child.is_alive():
        child.kill()
        child.join(TIMEOUT)
        return None
    return child.exitcode


@pytest.mark.parametrize("fork", [fork_with_os, fork_with_multiprocessing], ids=["os.fork", "multiprocessing"])
def test_child_uses_new_trees_and_lets_go_of_inherited_ones(engine, fake_core, fork):
    engine.create_tree_from_text(XML, "idle")
    engine.create_tree_from_text(XML, "busy")
    call_with_timeout(engine.tick_once, "idle")
    # A parent thread is in the middle of a command: it holds the busy tree's gate, and
    # its worker the tree's lock.
    gate = fake_core.block("get_blackboard_data")
    busy = BackgroundCall(engine.get_blackboard_data, "busy", "k")
    gate.wait_entered()

    def child():
        parent = os.getppid()
        made = engine.create_tree_from_text(XML)
        assert engine.tick_once(made) is FAKE_STATUS
        for tree_id in ("idle", "busy"):
            with pytest.raises(RuntimeError) as info:
                engine.tick_once(tree_id)
            assert str(info.value) == INHERITED.format(tree_id=tree_id, command_type="tick_once", parent=parent)
        engine.stop_tree("busy")
        engine.stop_all_trees()
        assert engine.trees == {}

    for attempt in range(FORKS):
        code = fork(child)
        assert code == 0, f"child {attempt}: " + ("hung, killed" if code is None else f"exit code {code}")
    # The parent's trees are untouched.
    gate.open()
    assert busy.result() is None
    assert call_with_timeout(engine.tick_once, "idle") is FAKE_STATUS
    assert call_with_timeout(engine.tick_once, "busy") is FAKE_STATUS
    assert list(engine.trees) == ["idle", "busy"]
