"""One copy shared in turn: a client that hangs up frees it at once."""

import socket

import pytest

from .real_server import TIMEOUT_S, require_model_extra, start_server

require_model_extra()
import ollama  # noqa: E402

pytestmark = pytest.mark.timeout(TIMEOUT_S)

# A prompt the model continues without end at temperature 0: left alone, its generation
# fills the whole context (about a minute here, longer on slower machines).
RUNAWAY = b'{"model": "solo", "prompt": "a a a a a a a a a a a a", "raw": true, ' \
          b'"options": {"temperature": 0, "repeat_penalty": 1.0, "num_predict": -1}}'
# Far less than the runaway takes, far more than a three-token answer needs.
FREED_WITHIN_S = 20


@pytest.fixture(scope="module")
def one_copy(tmp_path_factory):
    server = start_server(tmp_path_factory.mktemp("one_copy"), "--alias", "solo", "--instances", "1",
                          "--context", "8192")
    yield server
    server.stop()


def start_runaway(server):
    """A socket streaming the runaway generation, once its first piece has come."""
    sock = socket.create_connection((server.host, server.port), timeout=60)
    sock.sendall(b"POST /api/generate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n%s" % (len(RUNAWAY), RUNAWAY))
    seen = b""
    while b'"done": false' not in seen:
        chunk = sock.recv(4096)
        assert chunk, "the server closed the runaway stream"
        seen += chunk
    return sock


def test_a_client_that_hangs_up_frees_its_copy_at_once(one_copy):
    start_runaway(one_copy).close()
    client = ollama.Client(host=one_copy.url, timeout=FREED_WITHIN_S)
    answer = client.generate(model="solo", prompt="Hi", options={"num_predict": 3})
    assert answer.done and answer.eval_count <= 3

