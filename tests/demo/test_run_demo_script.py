"""scripts/run-demo.sh told to use the stand-in (KESTRUN_DEMO_STANDIN=1): it brings its own and
takes it down again. The run against the real model server is in tests/model_server."""

import os
import signal
import sys
import uuid
from pathlib import Path

from model_server_standin import reply_text

from .host_runs import QUESTIONS, RUN_DEMO, demo_env, needs_host_program, run

MARK_VARIABLE = "KESTRUN_DEMO_TEST_RUN"


def processes_marked(mark):
    """Pids of live processes that inherited MARK_VARIABLE=mark from our run."""
    needle = f"{MARK_VARIABLE}={mark}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            environ = (entry / "environ").read_bytes()
        except OSError:
            continue
        if needle in environ.split(b"\0"):
            found.append(int(entry.name))
    return found


def test_run_demo_prints_both_answers_and_leaves_no_standin(tmp_path):
    needs_host_program()
    mark = uuid.uuid4().hex
    # No OLLAMA_HOST: the script is to start its own stand-in. It runs the environment
    # of the Python running this test.
    env = demo_env(None, **{MARK_VARIABLE: mark, "KESTRUN_VENV": sys.prefix, "KESTRUN_DEMO_STANDIN": "1"})
    out_path, err_path = tmp_path / "stdout", tmp_path / "stderr"
    # Files rather than pipes: a stand-in left running would hold a pipe open
    # and turn a leftover process into a mere timeout.
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        done = run(["bash", RUN_DEMO], env, stdout=out, stderr=err)
    left = processes_marked(mark)
    try:
        stderr = err_path.read_text(encoding="utf-8")
        assert done.returncode == 0, stderr
        assert out_path.read_text(encoding="utf-8") == (
            reply_text(QUESTIONS[0]) + "\n" + reply_text(QUESTIONS[1]) + "\n"
        )
        assert left == [], f"processes left behind by run-demo.sh: {left}"
    finally:
        for pid in left:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
