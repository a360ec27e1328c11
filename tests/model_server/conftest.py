"""Fixtures of the real model server's tests (the stand-in's tests use none of these)."""

import pytest

from .real_server import start_server


@pytest.fixture(scope="module")
def model_server(tmp_path_factory):
    """One server per module, as `make demo` starts it: two copies, served as qwen3:30b too."""
    server = start_server(tmp_path_factory.mktemp("model_server"), "--alias", "qwen3:30b")
    yield server
    server.stop()


@pytest.fixture
def client(model_server):
    import ollama

    return ollama.Client(host=model_server.url, timeout=60)
