"""The page server against clients that misbehave: connections that never finish a request,
more connections than it takes, bodies that never come, escapes that are not UTF-8. Each is
answered as JSON and closed, and the page serves on."""

import json
import logging
import socket
import urllib.parse

import pytest

from .web_helpers import WAIT, get_json, page, request, wait_until  # noqa: F401  (fixtures)

pytest.importorskip("aiohttp", reason="the monitoring page needs aiohttp (the monitor extra)")

from kestrun.monitor import _web_guard  # noqa: E402

CAP = 8


@pytest.fixture
def strict(monkeypatch):
    """Pages started from here take CAP connections and give a request 1 s to arrive."""
    monkeypatch.setattr(_web_guard, "MAX_CONNECTIONS", CAP)
    monkeypatch.setattr(_web_guard, "REQUEST_SECONDS", 1.0)


@pytest.fixture
def patient(strict, monkeypatch):
    """As `strict`, but no request runs out of time while a test lasts."""
    monkeypatch.setattr(_web_guard, "REQUEST_SECONDS", 60.0)


def raw_connection(server, data):
    connection = socket.create_connection((server.host, server.port), timeout=WAIT)
    connection.sendall(data)
    return connection


def read_to_close(connection):
    """Everything the server sends until it closes (bounded by the socket's timeout)."""
    received = b""
    try:
        while chunk := connection.recv(65536):
            received += chunk
    except ConnectionResetError:
        pass
    except socket.timeout:
        pytest.fail("the server kept the connection open: %r" % received[:200])
    return received


def status_and_json(response):
    head, _, body = response.partition(b"\r\n\r\n")
    return int(head.split()[1]), json.loads(body)


STARTED = "GET /api/trees HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"  # a request line and one header, no end

# The second host asks for a token: the limits come before it is looked at.
HOSTS = ["127.0.0.1", "127.0.0.2"]


@pytest.mark.parametrize("host", HOSTS)
def test_one_connection_past_the_cap_is_a_json_503_and_closing_one_lets_the_next_in(patient, page, host):
    server = page(host)
    slow = [raw_connection(server, (STARTED % server.port).encode()) for _ in range(CAP)]
    try:
        status, _, body = request(server.url, "/api/trees")
        assert (status, json.loads(body)) == (503, {"error": "too many open connections"})
        slow.pop().close()
        wait_until(lambda: request(server.url, "/api/trees")[0] == 200, "a place freed by a closed connection")
    finally:
        for connection in slow:
            connection.close()


@pytest.mark.parametrize("host", HOSTS)
def test_connections_that_never_finish_a_request_are_answered_408_and_closed(strict, page, host):
    server = page(host)
    slow = [raw_connection(server, (STARTED % server.port).encode()) for _ in range(CAP)]
    try:
        for connection in slow:
            status, body = status_and_json(read_to_close(connection))
            assert (status, body) == (408, {"error": "the request did not arrive in time"})
    finally:
        for connection in slow:
            connection.close()
    # Trees other tests left in the process may be listed too: what counts is the answer.
    assert isinstance(get_json(server.url, "/api/trees")["trees"], list)


@pytest.mark.parametrize(
    ("declared", "sent", "status"),
    [(100, 10, 408), (_web_guard.MAX_BODY_BYTES + 1, _web_guard.MAX_BODY_BYTES + 1, 413)],
)
def test_a_body_that_does_not_arrive_or_is_too_large_is_refused_and_closed(strict, page, declared, sent, status):
    server = page()
    head = "GET /api/trees HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n" % (server.port, declared)
    with raw_connection(server, head.encode() + b"x" * sent) as connection:
        assert status_and_json(read_to_close(connection))[0] == status
    # Trees other tests left in the process may be listed too: what counts is the answer.
    assert isinstance(get_json(server.url, "/api/trees")["trees"], list)


def test_an_event_stream_outlives_the_deadline_its_request_met(strict, page):
    server = page()
    connection = raw_connection(server, b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % server.port)
    with connection:
        received = b""
        while b"event: reset" not in received:
            chunk = connection.recv(65536)
            assert chunk, "the stream was closed"
            received += chunk
        connection.settimeout(2.5 * _web_guard.REQUEST_SECONDS)
        try:
            assert connection.recv(65536) != b"", "the stream was closed"
        except socket.timeout:
            pass  # nothing to say, and still open


@pytest.fixture
def warnings_logged():
    from loguru import logger

    seen = []
    sink = logger.add(lambda message: seen.append(message.record), level="WARNING")
    yield seen
    logger.remove(sink)


@pytest.mark.parametrize("view", ["", "/xml", "/blackboard", "/events"])
def test_an_escape_that_is_not_utf8_is_a_json_400_logged_once(page, warnings_logged, caplog, view):
    server = page()
    for segment in ("%FF", "%E0%A4", "%C3", "a%FFb"):
        status, headers, body = request(server.url, "/api/trees/" + segment + view)
        assert status == 400 and headers["content-type"].startswith("application/json")
        assert json.loads(body) == {"error": "the tree id is not UTF-8 once its percent-escapes are decoded"}
    # Escapes that do decode still name a tree: this one is unknown.
    body = get_json(server.url, "/api/trees/%C3%BC" + view, expect=404)
    assert body["tree_id"] == "ü"
    assert len(warnings_logged) == 1 and warnings_logged[0]["exception"] is None
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


def test_query_values_with_bad_escapes_are_read_as_text(page):
    server = page()
    assert isinstance(get_json(server.url, "/api/trees?x=%FF")["trees"], list)
    body = get_json(server.url, "/api/trees/_?key=" + urllib.parse.quote("t%FF"), expect=404)
    assert body["key"] == "t%FF"
    assert get_json(server.url, "/api/trees/_?key=%FF", expect=404)["error"] == "unknown tree"
