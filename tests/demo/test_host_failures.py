"""The host program when the framework is missing or the model server fails."""

import os
import sys

import pytest

from model_server_standin import reply_chunks
from model_server_standin.server import MID_STREAM_ERROR

from .host_runs import INFO_LINES, QUESTIONS, demo_env, infos, log_lines, run, run_host


def last_line(text):
    return text.rstrip("\n").splitlines()[-1]


def test_without_agno_the_run_ends_with_its_import_error_and_logs_nothing(standin, no_agno_path):
    server = standin()
    path = os.pathsep.join(p for p in (no_agno_path, os.environ.get("PYTHONPATH")) if p)
    status, stdout, stderr = run_host(server.url, PYTHONPATH=path)
    # The error Python itself gives for the demonstration's first import, with agno blocked.
    plain = run([sys.executable, "-c", "from agno.models.ollama import Ollama"],
                demo_env(server.url, PYTHONPATH=path), capture_output=True, text=True)
    assert plain.returncode != 0 and "ModuleNotFoundError" in plain.stderr
    assert status == 1
    assert last_line(stderr) == last_line(plain.stderr)
    assert log_lines(stderr) == []
    assert stdout == ""
    assert server.requests == []


@pytest.mark.parametrize("options, error_class, message, printed", [
    pytest.param({"refuse": True}, "httpx.ConnectError", "", "", id="connection-refused"),
    pytest.param({"models": ("other:1b",)}, "ollama.ResponseError",
                 'model "qwen3:30b" not found, try pulling it first', "", id="unknown-model"),
    pytest.param({"fail_mid_stream": True}, "ollama.ResponseError",
                 MID_STREAM_ERROR, reply_chunks(QUESTIONS[0])[0], id="fails-mid-stream"),
])
def test_framework_error_ends_the_run_after_both_trees_are_stopped(standin, options, error_class,
                                                                    message, printed):
    module_name, class_name = error_class.rsplit(".", 1)
    error = getattr(pytest.importorskip(module_name), class_name)
    server = standin(**options)
    status, stdout, stderr = run_host(server.url)
    assert status == 1
    # The framework's own error ends the run: it is the last thing on standard error.
    assert last_line(stderr).startswith(f"{error.__module__}.{error.__qualname__}: {message}"), stderr
    logged = infos(stderr)
    assert logged[:5] == list(INFO_LINES[:5])
    stops = [line for line in logged if line.startswith("停止行为树: ")]
    assert stops == ["停止行为树: tree0", "停止行为树: tree1"]
    # The first answer breaks off where the error came; the second question is never asked.
    assert stdout == printed
    assert [e["last_user_message"] for e in server.requests if e["path"] == "/api/chat"] == (
        [] if options.get("refuse") else [QUESTIONS[0]]
    )
