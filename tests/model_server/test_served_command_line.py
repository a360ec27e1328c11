"""`python -m kestrun.model_server` as scripts run it: one line once it answers, the port
file, a ready .gguf file served under its own name, a clean stop on SIGTERM or SIGINT."""

import signal
import socket

import pytest

from .real_server import TIMEOUT_S, require_model_extra, start_server

require_model_extra()
import ollama  # noqa: E402

pytestmark = pytest.mark.timeout(TIMEOUT_S)


@pytest.fixture(scope="module")
def gguf_file():
    from kestrun.model_server.checkpoint import resolve_model

    return resolve_model("HuggingFaceTB/SmolLM2-135M-Instruct", "q8_0", report=lambda line: None).path


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_serves_a_gguf_file_until_signalled_then_frees_its_port(tmp_path, gguf_file, signum):
    server = start_server(tmp_path, "--model", str(gguf_file), "--instances", "1", "--alias", "tiny")
    try:
        assert f"listening on {server.url}" in server.first_line
        client = ollama.Client(host=server.url, timeout=60)
        assert {m.model for m in client.list().models} == {gguf_file.stem + ":latest", "tiny:latest"}
        assert client.generate(model="tiny", prompt="Hi", options={"num_predict": 2}).done
    finally:
        status = server.stop(signum)
    assert status == 0, server.stderr()
    with socket.socket() as probe:
        # Free for a new server (which, as every server does, passes over TIME_WAIT).
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", server.port))
        probe.listen()


def test_help_states_the_default_token_cap_and_the_cache_folder():
    import subprocess
    import sys

    shown = subprocess.run([sys.executable, "-m", "kestrun.model_server", "--help"], capture_output=True,
                           text=True, timeout=60).stdout
    assert "gives no num_predict gets at most 512 tokens" in " ".join(shown.split())
    assert "kestrun/models" in shown
