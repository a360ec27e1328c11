"""A program that ends without stopping its trees, interrupted while the
interpreter waits for their (ordinary) worker threads, ends cleanly."""

import os
import subprocess
import sys
import textwrap


def test_ctrl_c_at_exit_with_trees_still_running_does_not_abort():
    script = textwrap.dedent("""
        import os, signal, threading, time
        from loguru import logger
        import kestrun.engine.thread_engine as te
        logger.remove()
        engine = te.ThreadEngine()
        engine.create_tree_from_text(
            '<root BTCPP_format="4"><BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree></root>', "t")
        engine.tick_once("t")
        threading.Thread(target=lambda: (time.sleep(0.5), os.kill(os.getpid(), signal.SIGINT)),
                         daemon=True).start()
        print("end of script", flush=True)
    """)
    env = dict(os.environ, AGNO_TELEMETRY="false")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert "end of script" in done.stdout
    assert "terminate called" not in done.stderr
    assert done.returncode >= 0, done.stderr  # not killed by a signal (SIGABRT before)
