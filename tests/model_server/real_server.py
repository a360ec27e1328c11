"""The real model server for the tests that need one: started as `python -m kestrun.model_server`
(a child process, bounded start, killed at teardown), and the gate that decides where
these tests run.

They need the model extra (llama.cpp, compiled from source), which only the default
environment's `make test` installs; there (KESTRUN_MODEL_TESTS=required) a missing
llama_cpp is an error, elsewhere the tests skip and say where they run.
"""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# A first run downloads the model (about 270 MB) and converts it; later ones take a second or two.
START_LIMIT_S = 240
STOP_LIMIT_S = 10
WHERE_THEY_RUN = "the model-server tests run in the default environment's `make test`, which installs the model extra"
# Each test gets this much on top of a server start (pytest-timeout).
TIMEOUT_S = START_LIMIT_S + 60


def require_model_extra():
    mode = os.environ.get("KESTRUN_MODEL_TESTS")
    if mode == "elsewhere":
        pytest.skip(f"{WHERE_THEY_RUN}; not in this environment", allow_module_level=True)
    try:
        import llama_cpp  # noqa: F401
    except ImportError as exc:
        if mode == "required":
            raise RuntimeError(f"KESTRUN_MODEL_TESTS=required, but llama_cpp does not import: {exc}") from exc
        pytest.skip(f"no llama_cpp here ({exc}); {WHERE_THEY_RUN}", allow_module_level=True)


class RunningServer:
    def __init__(self, process, port, log_path):
        self.process = process
        self.port = port
        self.host = "127.0.0.1"
        self.url = f"http://127.0.0.1:{port}"
        self.log_path = log_path

    def stderr(self):
        return self.log_path.read_text(encoding="utf-8", errors="replace")

    def stop(self, signum=signal.SIGTERM):
        """The exit status, after signum; a server that does not stop in time is killed."""
        if self.process.poll() is None:
            self.process.send_signal(signum)
            try:
                return self.process.wait(STOP_LIMIT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(STOP_LIMIT_S)
                return None
        return self.process.returncode


def start_server(folder, *args):
    """`python -m kestrun.model_server --port 0 ...` once it has written its port file."""
    port_file = folder / "port"
    log_path = folder / "server.stderr"
    env = dict(os.environ)  # HF_HUB_* included: the hub is reached as the user reaches it
    with open(log_path, "wb") as log:
        process = subprocess.Popen(
            [sys.executable, "-m", "kestrun.model_server", "--port", "0", "--port-file", str(port_file), *args],
            stdout=subprocess.PIPE, stderr=log, env=env, cwd=ROOT)
    deadline = time.monotonic() + START_LIMIT_S
    server = None
    try:
        while not port_file.exists():
            if process.poll() is not None:
                pytest.fail(f"the model server exited ({process.returncode}):\n{log_path.read_text()}")
            if time.monotonic() > deadline:
                pytest.fail(f"the model server did not start within {START_LIMIT_S} s:\n{log_path.read_text()}")
            time.sleep(0.05)
        server = RunningServer(process, int(port_file.read_text()), log_path)
        server.first_line = process.stdout.readline().decode("utf-8")
        return server
    finally:
        if server is None and process.poll() is None:
            process.kill()
            process.wait(STOP_LIMIT_S)


def checkpoint_folder(repo_id):
    from huggingface_hub import snapshot_download

    return Path(snapshot_download(repo_id))


def checkpoint_chat_template(repo_id):
    config = json.loads((checkpoint_folder(repo_id) / "tokenizer_config.json").read_text(encoding="utf-8"))
    return config["chat_template"]
