"""Limits the page server puts on its connections before it reads who is asking.

Anyone who can reach the port can open connections, and each holds a descriptor of the
watched process. So, ahead of the token and Host checks: at most `connection_cap()`
connections are open at once (one more is answered 503 and closed), a request's head must
arrive within `REQUEST_SECONDS` of its first byte (or of the connection's opening), and its
body within `REQUEST_SECONDS` of its head; a connection past either is answered 408 and closed.
"""

from __future__ import annotations

import asyncio
import json
import weakref
from typing import Any, Callable

from aiohttp import web

from kestrun.monitor import _descriptors

# The answer to a tree id whose percent-escapes do not decode to UTF-8 (a JSON 400).
BAD_ESCAPE = "the tree id is not UTF-8 once its percent-escapes are decoded"

# A page holds two or three connections (the table's stream, a tree's stream, a request), so
# 256 serves some eighty open pages. Never more than a quarter of the open-file limit: the
# trees, the publishers and the host need the rest.
MAX_CONNECTIONS = 256
# A browser sends a request's head in one packet; ten seconds leave room for a slow link and
# still free a connection that never finishes.
REQUEST_SECONDS = 10.0
# The page's API takes no bodies; the bound only keeps one request from holding memory.
MAX_BODY_BYTES = 64 << 10
# An idle connection between two requests is closed after this long (aiohttp's keep-alive).
IDLE_SECONDS = 15.0
# How long a refused connection is kept for its request to arrive, so that closing it does not
# reset the connection before the client has read why.
_REFUSED_LINGER_SECONDS = 1.0

TOO_MANY = "too many open connections"
TOO_SLOW = "the request did not arrive in time"
TOO_LARGE = "a request body may have at most %d bytes" % MAX_BODY_BYTES


def connection_cap() -> int:
    limit = _descriptors.soft_limit()
    return MAX_CONNECTIONS if limit is None else max(1, min(MAX_CONNECTIONS, limit // 4))


def _raw_response(status: str, message: str) -> bytes:
    """A whole HTTP/1.1 response that ends its connection, written before any request is parsed."""
    body = json.dumps({"error": message}).encode()
    head = (
        f"HTTP/1.1 {status}\r\nContent-Type: application/json; charset=utf-8\r\n"
        f"Content-Length: {len(body)}\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n"
    )
    return head.encode() + body


_REFUSAL = _raw_response("503 Service Unavailable", TOO_MANY)
_TIMED_OUT = _raw_response("408 Request Timeout", TOO_SLOW)


class ConnectionGuard:
    """Makes the protocol of each accepted connection: aiohttp's own, watched, or a refusal."""

    def __init__(self, make_handler: Callable[[], asyncio.Protocol]) -> None:
        self.make_handler = make_handler
        self.cap = connection_cap()
        self.seconds = REQUEST_SECONDS
        # Counted when asyncio asks for a connection's protocol, which it does for each accepted
        # connection in turn before any of them is told it is made. A protocol whose connection
        # never came up leaves with its last reference.
        self.open: weakref.WeakSet[_Watched] = weakref.WeakSet()
        # Requests being served, by aiohttp's protocol of their connection: while one is, the
        # connection is answering, not waiting for a request.
        self.serving: dict[object, int] = {}

    def protocol(self) -> asyncio.Protocol:
        if len(self.open) >= self.cap:
            return _Refused()
        watched = _Watched(self, self.make_handler())
        self.open.add(watched)
        return watched

    @web.middleware
    async def middleware(self, request: web.Request, handler: Callable[..., Any]) -> web.StreamResponse:
        """First of the application's middlewares: marks the connection as serving and reads
        the body (if any) within the time left for it."""
        connection = request.protocol
        self.serving[connection] = self.serving.get(connection, 0) + 1
        try:
            if request.body_exists:
                try:
                    await asyncio.wait_for(request.read(), self.seconds)
                except asyncio.TimeoutError:
                    return await _answer_and_close(request, 408, TOO_SLOW)
                except web.HTTPRequestEntityTooLarge:
                    return await _answer_and_close(request, 413, TOO_LARGE)
            response: web.StreamResponse = await handler(request)
            return response
        finally:
            left = self.serving[connection] - 1
            if left:
                self.serving[connection] = left
            else:
                del self.serving[connection]


async def _answer_and_close(request: web.Request, status: int, message: str) -> web.Response:
    """Sends the error and ends the connection: the rest of the body is never waited for (aiohttp
    would otherwise read on, for its lingering time, what the client keeps sending)."""
    response = web.json_response({"error": message}, status=status)
    response.force_close()
    await response.prepare(request)
    await response.write_eof()
    request.protocol.force_close()
    return response


class _Watched(asyncio.Protocol):
    """aiohttp's protocol for one connection, with a deadline for each request to arrive."""

    def __init__(self, guard: ConnectionGuard, inner: asyncio.Protocol) -> None:
        self.guard = guard
        self.inner = inner
        self.transport: asyncio.Transport | None = None
        self.deadline: asyncio.TimerHandle | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = transport  # type: ignore[assignment]
        self._arm()
        self.inner.connection_made(transport)

    def data_received(self, data: bytes) -> None:
        # The first bytes of a request while none is being served: its head is due in time.
        if self.deadline is None and self.inner not in self.guard.serving:
            self._arm()
        self.inner.data_received(data)

    def eof_received(self) -> bool | None:
        return self.inner.eof_received()

    def pause_writing(self) -> None:
        self.inner.pause_writing()

    def resume_writing(self) -> None:
        self.inner.resume_writing()

    def connection_lost(self, exc: Exception | None) -> None:
        self.guard.open.discard(self)
        if self.deadline is not None:
            self.deadline.cancel()
            self.deadline = None
        self.inner.connection_lost(exc)

    def _arm(self) -> None:
        self.deadline = asyncio.get_running_loop().call_later(self.guard.seconds, self._expired)

    def _expired(self) -> None:
        self.deadline = None
        if self.inner in self.guard.serving or self.transport is None or self.transport.is_closing():
            return  # its head came in time: the body has a deadline of its own
        self.transport.write(_TIMED_OUT)
        self.transport.close()


class _Refused(asyncio.Protocol):
    """A connection past the cap: told so at once, closed when its request arrives (or soon)."""

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport: asyncio.Transport = transport  # type: ignore[assignment]
        transport.write(_REFUSAL)  # type: ignore[attr-defined]
        asyncio.get_running_loop().call_later(_REFUSED_LINGER_SECONDS, transport.close)

    def data_received(self, data: bytes) -> None:
        self.transport.close()
