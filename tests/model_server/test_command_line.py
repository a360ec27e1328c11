"""``python -m model_server_standin`` as scripts run it: port file, one stdout line, clean stop."""

import json
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from .standin_http import chat, request

ROOT = Path(__file__).resolve().parents[2]


class _Running:
    def __init__(self, host, port):
        self.host, self.port = host, port


def wait_for_file(path, process, deadline_s=15.0):
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        if path.exists():
            return path.read_text().strip()
        if process.poll() is not None:
            pytest.fail(f"stand-in exited early: {process.communicate(timeout=5)}")
        time.sleep(0.05)
    pytest.fail("stand-in never wrote its port file")


@pytest.fixture
def launch(tmp_path):
    processes = []

    def run(*args):
        port_file = tmp_path / f"port{len(processes)}"
        process = subprocess.Popen(
            [sys.executable, "-m", "model_server_standin", "--port-file", str(port_file), *args],
            cwd=ROOT / "tools", stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")
        processes.append(process)
        return process, int(wait_for_file(port_file, process))

    yield run
    for process in processes:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_serves_until_signalled_then_exits_cleanly(launch, tmp_path, signum):
    log = tmp_path / "requests.jsonl"
    process, port = launch("--models", "alpha:1b,beta", "--chunk-delay", "0.01", "--request-log", str(log))
    server = _Running("127.0.0.1", port)
    status, _, raw = request(server, "GET", "/api/tags")
    assert status == 200
    assert [m["name"] for m in json.loads(raw)["models"]] == ["alpha:1b", "beta"]
    assert chat(server, "hi", model="beta")[0] == 200
    process.send_signal(signum)
    out, err = process.communicate(timeout=15)
    assert process.returncode == 0, err
    assert out == f"model-server stand-in (not a language model) listening on http://127.0.0.1:{port}\n"
    assert [json.loads(line)["path"] for line in log.read_text().splitlines()] == ["/api/tags", "/api/chat"]


def test_refuse_flag_reports_a_port_nobody_answers_on(launch):
    process, port = launch("--refuse")
    with pytest.raises(ConnectionRefusedError):
        chat(_Running("127.0.0.1", port), "hi")
    process.terminate()
    out, _ = process.communicate(timeout=15)
    assert process.returncode == 0
    assert "not a language model" in out and str(port) in out
