"""A program that ends without stopping its trees, interrupted while the
interpreter waits for their (ordinary) worker threads, ends cleanly."""

import ctypes
import os
import signal
import textwrap

from .helpers import Child

SCRIPT = textwrap.dedent("""
    import threading
    from loguru import logger
    import kestrun.engine.thread_engine as te
    logger.remove()
    engine = te.ThreadEngine()
    engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree></root>', "t")
    engine.tick_once("t")
    # Called after the main program has ended, right before the interpreter waits for
    # the threads that are still running: the tree's worker.
    threading._register_atexit(lambda: print("waiting for the workers", flush=True))
    print("end of script", flush=True)
""")


def interrupt_main_thread(pid):
    """Ctrl-C for the process's main thread itself (its thread id is the pid): only a
    signal that lands there interrupts the interpreter's wait for its threads."""
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.tgkill(pid, pid, signal.SIGINT) == 0, os.strerror(ctypes.get_errno())


def test_ctrl_c_at_exit_with_trees_still_running_does_not_abort():
    with Child(SCRIPT, env=dict(os.environ, AGNO_TELEMETRY="false")) as child:
        assert child.next_line() == "end of script\n"
        assert child.next_line() == "waiting for the workers\n"
        interrupt_main_thread(child.process.pid)
        returncode, stderr = child.finish()
    assert "terminate called" not in stderr and "Fatal Python error" not in stderr, stderr
    assert returncode >= 0, stderr  # not killed by a signal (SIGABRT before)
