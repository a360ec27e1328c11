"""A program that ends without stopping its trees, interrupted while the
interpreter waits for their (ordinary) worker threads, ends cleanly."""

import os
import signal
import sys
import textwrap

from .helpers import Child

# From 3.13 on, the interpreter's wait for non-daemon threads at exit ignores Ctrl-C:
# the program goes on waiting until its trees are stopped (here, by a thread it kept).
EXIT_WAIT_IGNORES_CTRL_C = sys.version_info >= (3, 13)

SCRIPT = textwrap.dedent("""
    import sys, threading
    from loguru import logger
    import kestrun.engine.thread_engine as te
    logger.remove()
    engine = te.ThreadEngine()
    engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree></root>', "t")
    engine.tick_once("t")

    def stop_when_told():
        if sys.stdin.readline() == "stop\\n":
            engine.stop_all_trees()

    threading.Thread(target=stop_when_told, daemon=True).start()
    # Called after the main program has ended, right before the interpreter waits for
    # the threads that are still running: the tree's worker.
    threading._register_atexit(lambda: print("waiting for the workers", flush=True))
    print("end of script", flush=True)
""")


def test_ctrl_c_at_exit_with_trees_still_running_does_not_abort():
    with Child(SCRIPT, env=dict(os.environ, AGNO_TELEMETRY="false")) as child:
        assert child.next_line() == "end of script\n"
        assert child.next_line() == "waiting for the workers\n"
        child.process.send_signal(signal.SIGINT)
        if EXIT_WAIT_IGNORES_CTRL_C:
            child.tell("stop\n")
        returncode, stderr = child.finish()
    assert "terminate called" not in stderr
    assert returncode >= 0, stderr  # not killed by a signal (SIGABRT before)
