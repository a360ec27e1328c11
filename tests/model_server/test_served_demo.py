"""The demonstration against the real model server: the host program prints the two answers
the model streamed, and `make demo`'s script starts the server and stops it however the run
ends."""

import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

from demo.host_runs import INFO_LINES, RUN_DEMO, RUN_TIMEOUT, demo_env, errors, infos, needs_host_program, run, run_host
from demo.test_run_demo_script import MARK_VARIABLE, processes_marked
from model_server_standin.server import REPLY_PREFIX

from .real_server import TIMEOUT_S, require_model_extra

require_model_extra()

pytestmark = pytest.mark.timeout(TIMEOUT_S)

ANNOUNCED = ("qwen3:30b is served here by HuggingFaceTB/SmolLM2-135M-Instruct (q8_0); "
             "set OLLAMA_HOST to use an Ollama server")


def test_host_program_prints_the_two_answers_the_model_streamed(monkeypatch):
    from kestrun.model_server import http_api, serve_model

    streamed = []

    class RecordingStream(http_api.TokenStream):
        def __iter__(self):
            pieces = []
            streamed.append(pieces)
            for piece in super().__iter__():
                pieces.append(piece)
                yield piece

    monkeypatch.setattr(http_api, "TokenStream", RecordingStream)
    with serve_model(port=0, aliases=["qwen3:30b"], num_predict=64, report=lambda line: None) as server:
        status, stdout, stderr = run_host(server.url)
    assert status == 0, stderr
    answers = ["".join(pieces) for pieces in streamed]
    assert len(answers) == 2 and all(answer.strip() for answer in answers)
    assert stdout == answers[0] + "\n" + answers[1] + "\n"
    assert REPLY_PREFIX not in stdout
    assert infos(stderr)[:8] == list(INFO_LINES) and errors(stderr) == []


def marked_run_env(mark):
    return demo_env(None, **{MARK_VARIABLE: mark, "KESTRUN_VENV": sys.prefix})


def test_run_demo_serves_the_model_announces_it_once_and_leaves_no_server(tmp_path):
    needs_host_program()
    mark = uuid.uuid4().hex
    out_path, err_path = tmp_path / "stdout", tmp_path / "stderr"
    # Files rather than pipes: a server left running would hold a pipe open.
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        done = run(["bash", RUN_DEMO], marked_run_env(mark), stdout=out, stderr=err)
    left = processes_marked(mark)
    try:
        stderr, stdout = err_path.read_text(encoding="utf-8"), out_path.read_text(encoding="utf-8")
        assert done.returncode == 0, stderr
        assert stderr.count(ANNOUNCED) == 1
        assert stderr.index(ANNOUNCED) < stderr.index(INFO_LINES[0])
        assert stdout.strip() and REPLY_PREFIX not in stdout
        assert errors(stderr) == []
        assert left == [], f"processes left behind by run-demo.sh: {left}"
    finally:
        for pid in left:
            os.kill(pid, signal.SIGKILL)


def test_ctrl_c_during_the_demo_stops_the_server_too(tmp_path):
    needs_host_program()
    mark = uuid.uuid4().hex
    err_path = tmp_path / "stderr"
    with open(err_path, "wb") as err:
        # Its own process group, as a terminal's foreground job: Ctrl-C signals all of it.
        script = subprocess.Popen(["bash", str(RUN_DEMO)], env=marked_run_env(mark), stdout=subprocess.DEVNULL,
                                  stderr=err, start_new_session=True)
    try:
        deadline = time.monotonic() + RUN_TIMEOUT
        while ANNOUNCED not in err_path.read_text(encoding="utf-8"):
            assert script.poll() is None, err_path.read_text(encoding="utf-8")
            assert time.monotonic() < deadline, "the model server never came up"
            time.sleep(0.05)
        os.killpg(script.pid, signal.SIGINT)
        script.wait(RUN_TIMEOUT)
        assert script.returncode != 0
        assert processes_marked(mark) == []
    finally:
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait(10)
        for pid in processes_marked(mark):
            os.kill(pid, signal.SIGKILL)
