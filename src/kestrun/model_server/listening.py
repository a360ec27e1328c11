"""What an HTTP server of ours needs to listen and to stop cleanly, standard library only:
a threading server that can drop its kept-alive connections, the port file scripts poll, and
the command line's wait for SIGTERM or SIGINT."""

from __future__ import annotations

import contextlib
import os
import signal
import socket
import sys
import threading
from http.server import ThreadingHTTPServer


class ClosableHttpServer(ThreadingHTTPServer):
    """A `ThreadingHTTPServer` that knows its open connections, so that stopping it can end
    the handler threads blocked reading a kept-alive one."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler) -> None:
        self._connections: set[socket.socket] = set()
        self._connections_lock = threading.Lock()
        super().__init__(address, handler)

    def process_request(self, request, client_address) -> None:
        with self._connections_lock:
            self._connections.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request) -> None:
        with self._connections_lock:
            self._connections.discard(request)
        super().shutdown_request(request)

    def handle_error(self, request, client_address) -> None:
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return  # a client hanging up is routine, not a fault
        super().handle_error(request, client_address)

    def drop_connections(self) -> None:
        # Kept-alive connections would otherwise hold their threads in a blocking read
        # after the server has stopped.
        with self._connections_lock:
            open_now = list(self._connections)
        for conn in open_now:
            with contextlib.suppress(OSError):
                conn.shutdown(socket.SHUT_RDWR)


def write_port_file(path: str, port: int) -> None:
    # Written then renamed, so that a script polling for the file never reads half of it.
    temporary = f"{path}.{os.getpid()}.tmp"
    with open(temporary, "w", encoding="ascii") as out:
        out.write(f"{port}\n")
    os.replace(temporary, path)


def stop_on_signals() -> threading.Event:
    """An event that SIGTERM and SIGINT set from now on; call it on the main thread, before a
    slow start, so that a signal meanwhile still stops the server once it is up."""
    stop_requested = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop_requested.set())
    return stop_requested


def announce_and_wait(start_line: str, port: int, port_file: str | None, stop_requested: threading.Event) -> None:
    """Prints the start-up line, writes the port file if one was asked for, and returns once a
    stop is requested; the caller stops its server after."""
    print(start_line, flush=True)
    if port_file:
        write_port_file(port_file, port)
    while not stop_requested.wait(0.5):
        pass
