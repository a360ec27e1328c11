"""A web page that shows every tree of this process, live: `serve()`.

The server runs an aiohttp application on one event loop in a thread of its own; a sampler
thread reads all trees a few times a second through the observation layer (never a command to
a tree, so open pages cost the trees nothing) and hands each read to the loop, which pushes what
changed to every open page. It only reads: nothing here ticks, resets or stops a tree.
"""

from __future__ import annotations

import asyncio
import ipaddress
import secrets
import socket
import threading
import time
import urllib.parse
import weakref
from typing import Any

from loguru import logger

from kestrun.monitor._extra import require

require("kestrun.monitor.serve", "aiohttp")

__all__ = ["MonitorServer", "serve"]

# Names under which a server needs no token: only this machine's own programs reach them.
_LOCAL_HOSTS = ("127.0.0.1", "localhost", "::1")
_START_SECONDS = 10.0
# Where the page is handed the server's debug secret.
DEBUG_SECRET_MARK = b"__DEBUG_SECRET__"


def _needs_token(host: str) -> bool:
    return host.lower() not in _LOCAL_HOSTS


def _bind(host: str, port: int) -> socket.socket:
    """A listening socket, made in the caller's thread so that a bad address fails here."""
    family, kind, proto, _name, address = socket.getaddrinfo(
        host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE
    )[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(128)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


def _url_host(host: str) -> str:
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return host
    if address.is_unspecified:
        return socket.gethostname()
    return "[%s]" % host if address.version == 6 else host


class _Runtime:
    """The threads, loop and sockets of one server; kept apart from `MonitorServer` so that an
    exit that finds the server still open can close it."""

    def __init__(self, source: Any, sock: socket.socket, token: str | None, allowed_hosts: set[str],
                 interval: float, recordings: Any = None, debug_secret: str = "", allow_debug: bool = False) -> None:
        from kestrun.monitor._web_routes import Hub, load_page
        from kestrun.monitor._web_sampler import Sampler

        self.sampler = Sampler(source)
        self.hub = Hub(self.sampler)
        self.page, self.policy = load_page()
        # The page gets the secret only when it may write (outside its script: the policy's
        # hash of the script stays the same).
        self.page = self.page.replace(DEBUG_SECRET_MARK, debug_secret.encode() if allow_debug else b"")
        self.recordings = recordings
        self.debug_secret = debug_secret
        self.allow_debug = allow_debug
        self.sock = sock
        self.token = token
        self.allowed_hosts = allowed_hosts
        self.interval = interval
        self.loop: asyncio.AbstractEventLoop | None = None
        self.stop_requested: asyncio.Event | None = None
        self.started = threading.Event()
        self.start_error: BaseException | None = None
        self.sampler_stop = threading.Event()
        self.closed = False
        self.close_lock = threading.Lock()
        self.server_thread = threading.Thread(target=self._serve, name="kestrun-monitor-web", daemon=True)
        self.sampler_thread = threading.Thread(target=self._sample, name="kestrun-monitor-sampler", daemon=True)

    def start(self) -> None:
        self.server_thread.start()
        # A plain Python wait: the GIL is let go while the loop thread starts.
        if not self.started.wait(_START_SECONDS):
            self.close(2.0)
            raise RuntimeError("the monitoring page's server did not start within %g s" % _START_SECONDS)
        if self.start_error is not None:
            self.close(2.0)
            raise self.start_error
        self.sampler_thread.start()

    # -- the event loop's thread --------------------------------------------------------------
    def _serve(self) -> None:
        try:
            asyncio.run(self._main())
        except BaseException as error:  # reported to start() when it happens before start-up ends
            if not self.started.is_set():
                self.start_error = error
                self.started.set()
            else:
                logger.opt(exception=error).error("monitoring page: the server stopped")

    async def _main(self) -> None:
        from aiohttp import web

        from kestrun.monitor._web_guard import IDLE_SECONDS, ConnectionGuard
        from kestrun.monitor._web_routes import make_app

        self.loop = asyncio.get_running_loop()
        self.stop_requested = asyncio.Event()
        from kestrun.monitor._web_debug import Debugger

        debugger = Debugger(self.sampler, self.debug_secret, self.allow_debug, self._in_executor)
        app = make_app(self.hub, self.page, self.policy, self.token, self.allowed_hosts, self._in_executor,
                       self.recordings, debugger)
        runner = web.AppRunner(app, handle_signals=False, access_log=None, shutdown_timeout=1.0,
                               keepalive_timeout=IDLE_SECONDS)
        # Connections are counted and timed before any middleware of the page's runs.
        guard = ConnectionGuard(lambda: _handler_of(runner))
        app.middlewares.insert(0, guard.middleware)
        await runner.setup()
        server: asyncio.AbstractServer | None = None
        try:
            server = await self.loop.create_server(guard.protocol, sock=self.sock)
            self.started.set()
            await self.stop_requested.wait()
            self.hub.close()
            # The streams end at their next wake-up, which the close above gives them at once.
            await asyncio.sleep(0.05)
        finally:
            if server is not None:
                server.close()  # stops listening; the connections are ended by the cleanup
            await runner.cleanup()

    async def _in_executor(self, function: Any, *args: Any) -> Any:
        assert self.loop is not None
        return await self.loop.run_in_executor(None, function, *args)

    # -- the sampler's thread -----------------------------------------------------------------
    def _sample(self) -> None:
        delay = 0.0
        failures = 0
        # Waits on the stop event let go of the GIL; a read holds it while it runs.
        while not self.sampler_stop.wait(delay):
            began = time.monotonic()
            try:
                sample = self.sampler.sample()
                failures = 0
            except Exception as error:
                failures += 1
                if failures == 1:
                    logger.opt(exception=error).warning("monitoring page: reading the trees failed")
                delay = self.interval
                continue
            loop = self.loop
            if loop is None:
                break
            try:
                loop.call_soon_threadsafe(self.hub.publish, sample)
            except RuntimeError:  # the loop has closed
                break
            del sample
            delay = max(0.01, self.interval - (time.monotonic() - began))
        self.sampler.close()

    # -- closing ------------------------------------------------------------------------------
    def close(self, timeout: float) -> None:
        with self.close_lock:
            if self.closed:
                return
            self.closed = True
        deadline = time.monotonic() + timeout
        self.sampler_stop.set()
        loop, stop = self.loop, self.stop_requested
        if loop is not None and stop is not None:
            try:
                loop.call_soon_threadsafe(stop.set)
            except RuntimeError:
                pass
        # Joins wait with the GIL let go, so both threads can finish their last Python steps.
        for thread in (self.sampler_thread, self.server_thread):
            if thread.is_alive():
                thread.join(max(0.0, deadline - time.monotonic()))
        try:
            self.sock.close()
        except OSError:
            pass
        if self.server_thread.is_alive() or self.sampler_thread.is_alive():
            logger.warning("monitoring page: the server did not stop within {} s", timeout)


def _handler_of(runner: Any) -> asyncio.Protocol:
    """aiohttp's protocol for one new connection (the runner has been set up)."""
    server = runner.server
    assert server is not None, "the runner is not set up"
    return server()  # type: ignore[no-any-return]


class MonitorServer:
    """A running monitoring page. `url` opens it (with its token when it needs one);
    `close()` stops it within a bound (also on leaving a `with` block)."""

    def __init__(self, runtime: _Runtime, url: str, host: str, port: int, token: str | None) -> None:
        self._runtime = runtime
        self.url = url
        self.host = host
        self.port = port
        self.token = token
        # What a write (a breakpoint) must carry in its X-Kestrun-Debug header.
        self.debug_secret = runtime.debug_secret
        self.allow_debug = runtime.allow_debug
        self._finalizer = weakref.finalize(self, runtime.close, 2.0)

    @property
    def closed(self) -> bool:
        return self._runtime.closed

    def close(self, timeout: float = 5.0) -> None:
        """Stops the server: open streams end, the threads are joined within `timeout` s."""
        self._finalizer.detach()
        self._runtime.close(timeout)

    def __enter__(self) -> "MonitorServer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<MonitorServer %s%s>" % (self.url.split("?", 1)[0], " closed" if self.closed else "")


def serve(host: str = "127.0.0.1", port: int = 0, *, interval: float = 0.18, source: Any = None,
          recordings: Any = None, allow_debug: bool = False) -> MonitorServer:
    """Starts the monitoring page on `host`:`port` (0: a free port) and returns at once.

    Bound to anything other than 127.0.0.1, localhost or ::1, the server asks every request for
    a token, generated here and put in `url` as its `token` query parameter. `interval`: seconds
    between two reads of the trees. `source`: where trees are read (the `kestrun.monitor`
    module by default; anything with its `trees`, `snapshot`, `observer`, `tree_xml`,
    `blackboard` and `record_transitions`). `recordings`: a folder whose `.btlog` files the page
    lists and replays (only that folder's own files). `allow_debug`: lets the page set and
    remove breakpoints and continue paused trees; each such request needs `debug_secret` in its
    X-Kestrun-Debug header (the page it serves has it) and, when it has an Origin, the page's
    own. Without it the page only watches."""
    if source is None:
        import kestrun.monitor as source
    if not 0.01 <= interval <= 10.0:
        raise ValueError("interval must be between 0.01 and 10 seconds")
    from kestrun.monitor._web_recordings import Recordings

    folder = None if recordings is None else Recordings(recordings)
    sock = _bind(host, port)
    bound_port = sock.getsockname()[1]
    token = secrets.token_urlsafe(24) if _needs_token(host) else None
    allowed = {"%s:%d" % (name, bound_port) for name in ("127.0.0.1", "localhost", "[::1]")}
    try:
        runtime = _Runtime(source, sock, token, allowed, interval, folder, secrets.token_urlsafe(32),
                           bool(allow_debug))
    except BaseException:
        sock.close()
        raise
    runtime.start()
    url = "http://%s:%d/" % (_url_host(host), bound_port)
    if token is not None:
        url += "?" + urllib.parse.urlencode({"token": token})
    return MonitorServer(runtime, url, host, bound_port, token)
