"""`python -m kestrun.monitor`: usage without arguments, the page over demonstration trees
with --demo."""

import os
import signal
import subprocess
import sys
import threading

import pytest

from .web_helpers import WAIT, get_json, wait_until

pytest.importorskip("aiohttp", reason="the monitoring page needs aiohttp (the monitor extra)")


def default_sigint():
    # A suite started in the background has SIGINT ignored, children inherit that, and
    # Python then installs no KeyboardInterrupt handler in them: the Ctrl-C sent below
    # would do nothing.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run(*args):
    return subprocess.Popen([sys.executable, "-m", "kestrun.monitor", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, "AGNO_TELEMETRY": "false"},
                            preexec_fn=default_sigint)


def test_without_demo_it_explains_how_to_serve():
    child = run()
    try:
        out, _ = child.communicate(timeout=WAIT)
    finally:
        child.kill()
    assert child.returncode == 0
    assert "kestrun.monitor.serve()" in out and "--demo" in out


def test_demo_serves_the_page_over_working_trees_until_interrupted():
    child = run("--demo", "--port", "0", "--trees", "4")
    try:
        first = []
        reader = threading.Thread(target=lambda: first.append(child.stdout.readline()), daemon=True)
        reader.start()
        reader.join(WAIT * 3)
        assert first and first[0].startswith("monitoring page: http://127.0.0.1:"), first
        url = first[0].split()[2]

        def ticking():
            rows = get_json(url, "/api/trees")["trees"]
            return len(rows) == 4 and all(r["tick_count"] > 1 for r in rows) and rows

        rows = wait_until(ticking, "four demonstration trees ticking")
        assert {r["tree_id"].split("-")[0] for r in rows} == {"patrol", "picker", "charger"}
        child.send_signal(signal.SIGINT)
        assert child.wait(WAIT) == 0
    finally:
        child.kill()
        child.wait(WAIT)
