"""Groot2's monitoring protocol for one tree: Groot2 and btview connect as to BehaviorTree.CPP.

`Groot2Publisher(engine, tree_id)` answers requests on a ZeroMQ REP socket (`port`) and
announces reached breakpoints on a PUB socket (`port + 1`), from a thread of its own that reads
only what the tree's observer offers: it never sends the tree a command and never takes its
lock. It serves until `close()` or until the tree stops, whichever comes first.
"""

from __future__ import annotations

import atexit
import errno
import os
import threading
import time
from typing import TYPE_CHECKING, Any, cast

from loguru import logger

from kestrun.monitor._extra import missing_extra

try:
    import msgpack  # type: ignore[import-untyped]
    import zmq
except ImportError as _error:
    raise missing_extra("kestrun.monitor.Groot2Publisher", _error) from _error

from kestrun._core import NodeStatus
from kestrun.monitor import _descriptors, _zmq_context
from kestrun.monitor import _groot2_wire as wire
from kestrun.monitor import _observe

if TYPE_CHECKING:
    from kestrun._core import TransitionRecording, TreeObserver

__all__ = ["Groot2Publisher"]

# How often the loop looks up from its sockets without a request: to see the tree stop, to
# announce breakpoints, to keep the heartbeat. Faster while hooks may be set, where a paused
# node waits for the notice to reach the monitor.
_IDLE_POLL_MS = 100
_HOOKS_POLL_MS = 10
_JOIN_SECONDS = 5.0
_MSGPACK_INT = range(-(1 << 63), 1 << 64)
# Descriptors a publisher holds: each socket's mailbox and listening socket, and the wake-up
# pipe. Closing takes two more for a moment (a watch on each socket's end).
_DESCRIPTORS = 6
# Descriptors a new publisher leaves free for the rest of the process: the monitors that
# connect to the publishers already open, the host's own files and sockets.
_DESCRIPTOR_RESERVE = 32
# How long closing waits for ZeroMQ's IO thread to close a socket's listening port.
_UNBIND_MS = 2000
_OUT_OF_DESCRIPTORS = (errno.EMFILE, errno.ENFILE)

# Publishers not yet closed, by (id(engine), tree id): one publisher a tree.
_open: dict[tuple[int, str], Groot2Publisher] = {}
_open_lock = threading.Lock()


def _observer_of(engine: object, tree_id: str) -> TreeObserver:
    return _observe.observer(engine, tree_id)


def _refuse_unpublishable(engine: object) -> None:
    # An engine whose trees this server cannot reach says why in its class's `_groot2_refusal`.
    refusal = getattr(type(engine), "_groot2_refusal", None)
    if refusal is not None:
        raise TypeError(refusal)


def _endpoint(host: str, port: int) -> str:
    return f"tcp://[{host}]:{port}" if ":" in host else f"tcp://{host}:{port}"


def _socket(context: zmq.Context[zmq.Socket[bytes]], kind: int, host: str) -> zmq.Socket[bytes]:
    sock = context.socket(kind)
    sock.setsockopt(zmq.LINGER, 0)
    if ":" in host:
        sock.setsockopt(zmq.IPV6, 1)
    return sock


def _close_and_wait(sock: zmq.Socket[bytes]) -> None:
    """Closes `sock` and waits (bounded) until its listening ports are closed too.

    The context is shared and goes on, so its term() cannot be what waits: a watch on the
    socket reports when libzmq has destroyed it, and with it every listener it had."""
    try:
        watch = sock.get_monitor_socket(zmq.EVENT_MONITOR_STOPPED)
    except zmq.ZMQError:  # no descriptors for the watch: the ports free a moment later
        watch = None
    sock.close(linger=0)
    if watch is None:
        return
    try:
        watch.setsockopt(zmq.RCVTIMEO, _UNBIND_MS)
        # The GIL is let go while zmq waits.
        while True:
            event = watch.recv_multipart()
            if int.from_bytes(event[0][:2], "little") == zmq.EVENT_MONITOR_STOPPED:
                break
    except zmq.ZMQError as exc:
        logger.debug("Groot2Publisher: no word of a socket's end: {}", exc)
    finally:
        watch.close(linger=0)


def _first_frames(parts: list[zmq.Frame]) -> list[bytes]:
    """A request's frames as bytes, copying two at most: no request reads more, and a third
    stands for all the others (its contents go unread, only their number matters)."""
    frames = [part.bytes for part in parts[:2]]
    if len(parts) > 2:
        frames.append(b"")
    return frames


def _bind(server: zmq.Socket[bytes], publisher: zmq.Socket[bytes], host: str, port: int) -> int:
    """Binds REP to `port` and PUB to the next one; `port=0` picks a free pair."""
    if port:
        for sock, endpoint in ((server, _endpoint(host, port)), (publisher, _endpoint(host, port + 1))):
            try:
                sock.bind(endpoint)
            except zmq.ZMQError as exc:
                raise OSError(exc.errno, f"Groot2Publisher cannot bind {endpoint}: {exc.strerror}") from None
        return port
    # Let the system pick the REP port, take the next one for PUB, try again if it is taken.
    for _attempt in range(64):
        picked = server.bind_to_random_port(_endpoint(host, 0).rsplit(":", 1)[0])
        if picked < 65535:
            try:
                publisher.bind(_endpoint(host, picked + 1))
                return picked
            except zmq.ZMQError:
                pass
        server.unbind(server.getsockopt_string(zmq.LAST_ENDPOINT))
    raise OSError(f"no free pair of ports on {host}")


class Groot2Publisher:
    """Serves the tree `tree_id` of `engine` to Groot2 monitors on `host:port` (REP) and
    `host:port+1` (PUB). `port=0` picks a free pair; `port` then tells which."""

    def __init__(self, engine: object, tree_id: str, port: int = 1667, host: str = "127.0.0.1") -> None:
        _refuse_unpublishable(engine)
        self.tree_id = tree_id
        self.host = host
        self._observer = _observer_of(engine, tree_id)
        self._key = (id(engine), tree_id)
        # Seconds without any request after which the hooks set through this publisher are
        # disabled (a monitor that went away must not leave the tree paused); they come back
        # with the next request.
        self.max_heartbeat_delay = 5.0
        self._closing = threading.Event()
        self._done = threading.Event()
        self._uuid = wire.tree_uuid()
        self._uids = frozenset(node[0] for node in self._observer.nodes())
        self._xml: bytes | None = None
        self._recording: TransitionRecording | None = None
        self._kept: list[tuple[int, int, NodeStatus]] = []
        self._hooks_maybe = False
        self.port = port
        self._wake_lock = threading.Lock()
        self._open_sockets(host)
        with _open_lock:
            other = _open.get(self._key)
            if other is not None and not other.closed and other._observer.alive:
                self._release()
                raise ValueError(f"tree {tree_id} already has a Groot2Publisher (port {other.port})")
            _open[self._key] = self
        try:
            self.port = _bind(self._server, self._publisher, host, port)
        except BaseException:
            with _open_lock:
                if _open.get(self._key) is self:
                    del _open[self._key]
            self._release()
            raise
        self._thread = threading.Thread(target=self._serve, name=f"groot2-{tree_id}-{self.port}", daemon=True)
        self._thread.start()

    # --- life ------------------------------------------------------------------------------

    @property
    def closed(self) -> bool:
        return self._done.is_set()

    def close(self) -> None:
        """Stops serving and frees both ports (waits a bounded time for the thread)."""
        self._closing.set()
        with self._wake_lock:
            if self._wake_write >= 0:
                try:
                    os.write(self._wake_write, b"x")
                except BlockingIOError:  # woken enough already
                    pass
        if self._thread is not threading.current_thread():
            # join lets the GIL go while it waits; the loop ends within one poll of the wake-up.
            self._thread.join(_JOIN_SECONDS)
            if self._thread.is_alive():
                logger.warning("Groot2Publisher {}: its thread did not end in {} s", self.tree_id, _JOIN_SECONDS)

    def __enter__(self) -> Groot2Publisher:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "serving"
        return f"<Groot2Publisher {self.tree_id!r} {self.host}:{self.port} {state}>"

    def _open_sockets(self, host: str) -> None:
        """Both sockets and the wake-up pipe, or an error with nothing left open."""
        needed = _DESCRIPTORS + _zmq_context.start_cost()
        _descriptors.require_free("Groot2Publisher", needed, _DESCRIPTOR_RESERVE)
        self._context = _zmq_context.shared_context()
        sockets: list[zmq.Socket[bytes]] = []
        self._wake_read = self._wake_write = -1
        try:
            sockets.append(_socket(self._context, zmq.REP, host))
            # A bigger frame drops its sender's connection before any of it is kept.
            sockets[0].setsockopt(zmq.MAXMSGSIZE, wire.MAX_FRAME_BYTES)
            sockets.append(_socket(self._context, zmq.PUB, host))
            # close() writes here to end the loop's poll at once.
            self._wake_read, self._wake_write = os.pipe()
            os.set_blocking(self._wake_write, False)
        except (zmq.ZMQError, OSError) as exc:
            for sock in sockets:
                _close_and_wait(sock)
            for fd in (self._wake_read, self._wake_write):
                if fd >= 0:
                    os.close(fd)
            if exc.errno in _OUT_OF_DESCRIPTORS:
                raise _descriptors.out_of_descriptors("Groot2Publisher", needed) from None
            raise
        self._server, self._publisher = sockets

    def _release(self) -> None:
        """Closes the sockets and the pipe: once this returns both ports are free."""
        for sock in (self._server, self._publisher):
            if not sock.closed:
                _close_and_wait(sock)
        with self._wake_lock:
            for fd in (self._wake_read, self._wake_write):
                if fd >= 0:
                    os.close(fd)
            self._wake_read = self._wake_write = -1
        if self._recording is not None:
            self._recording.close()
            self._recording = None

    # --- the loop (the publisher's thread) -------------------------------------------------

    def _serve(self) -> None:
        poller = zmq.Poller()
        poller.register(self._server, zmq.POLLIN)
        poller.register(self._wake_read, zmq.POLLIN)
        last_request = time.monotonic()
        # Hooks disabled by this loop for want of requests. Only a publisher that set hooks
        # minds the heartbeat: hooks set through another watcher of the tree are not ours.
        silenced = False
        try:
            while not self._closing.is_set() and self._observer.alive:
                timeout = _HOOKS_POLL_MS if self._hooks_maybe else _IDLE_POLL_MS
                # The GIL is let go while zmq polls.
                events = dict(poller.poll(timeout))
                if self._server in events:
                    try:
                        frames = _first_frames(self._server.recv_multipart(zmq.NOBLOCK, copy=False))
                    except zmq.Again:
                        frames = None
                    if frames is not None:
                        last_request = time.monotonic()
                        if silenced:
                            # The monitor is back: its hooks hold again for this request on.
                            silenced = False
                            self._observer.enable_hooks(True)
                        self._answer(frames)
                quiet = time.monotonic() - last_request >= self.max_heartbeat_delay
                if quiet and self._hooks_maybe and not silenced:
                    silenced = True
                    self._observer.enable_hooks(False)
                if self._hooks_maybe:
                    # Every hook that fired, replacements too, as BehaviorTree.CPP's publisher does.
                    for uid in self._observer.fired_hooks():
                        # PUB drops what no subscriber takes: this never waits.
                        self._publisher.send_multipart(wire.breakpoint_notice(uid), zmq.NOBLOCK)
            if self._hooks_maybe and self._observer.alive:
                # Nobody is left to unlock them: a paused node goes on, no hook outlives us.
                self._observer.remove_all_hooks()
        except Exception:
            logger.exception("Groot2Publisher {}: stopped by an error", self.tree_id)
        finally:
            with _open_lock:
                if _open.get(self._key) is self:
                    del _open[self._key]
            self._release()
            self._done.set()

    def _answer(self, frames: list[bytes]) -> None:
        try:
            kind, request_id = wire.parse_header(frames[0])
            if kind in wire.WITH_BODY:
                if len(frames) != 2:
                    raise wire.RequestError(wire.TWO_PARTS)
                wire.check_body_size(frames[1], len(self._uids))
            body = self._reply_body(kind, frames[1] if len(frames) > 1 else b"")
            reply = [wire.reply_header(kind, request_id, self._uuid), *body]
        except wire.RequestError as exc:
            reply = wire.error_reply(str(exc))
        except Exception as exc:  # the observer's own errors, e.g. the tree went away meanwhile
            reply = wire.error_reply(str(exc) or type(exc).__name__)
        # A monitor that went away meanwhile: REP drops the reply and serves the next request.
        try:
            self._server.send_multipart(reply, zmq.NOBLOCK)
        except zmq.ZMQError as exc:
            logger.debug("Groot2Publisher {}: reply not sent: {}", self.tree_id, exc)

    def _reply_body(self, kind: int, body: bytes) -> list[bytes]:
        observer = self._observer
        if kind == wire.FULLTREE:
            if self._xml is None:
                self._xml = observer.xml().encode()
            return [self._xml]
        if kind == wire.STATUS:
            return [observer.status_bytes(True)]
        if kind == wire.BLACKBOARD:
            return [self._blackboards(wire.blackboard_names(body))]
        if kind == wire.TOGGLE_RECORDING:
            return self._toggle_recording(body)
        if kind == wire.GET_TRANSITIONS:
            return [self._transitions()]
        if kind == wire.HOOK_INSERT:
            for hook in wire.parse_hooks(body, self._uids):
                status = NodeStatus(hook.desired_status)
                self._hooks_maybe = True
                if not observer.set_hook(hook.uid, hook.position, hook.mode, hook.once, status, hook.enabled):
                    raise wire.RequestError(wire.NODE_NOT_FOUND)
            return []
        if kind == wire.HOOK_REMOVE:
            uid, position = wire.parse_hook_key(body, self._uids)
            if not observer.remove_hook(uid, position):
                raise wire.RequestError(wire.NODE_NOT_FOUND)
            self._hooks_maybe = bool(observer.hooks())
            return []
        if kind == wire.BREAKPOINT_UNLOCK:
            uid, position, wanted, remove = wire.parse_unlock(body, self._uids)
            if not observer.unlock_breakpoint(uid, position, NodeStatus(wanted), remove):
                raise wire.RequestError(wire.NODE_NOT_FOUND)
            return []
        if kind == wire.HOOKS_DUMP:
            return [wire.dump_hooks(observer.hooks())]
        if kind == wire.REMOVE_ALL_HOOKS:
            observer.remove_all_hooks()
            self._hooks_maybe = False
            return []
        if kind == wire.DISABLE_ALL_HOOKS:
            observer.enable_hooks(False)
            return []
        raise wire.RequestError(wire.NOT_RECOGNIZED)

    def _blackboards(self, names: list[str]) -> bytes:
        boards = self._observer.blackboards(names) if names else {}
        if not boards:
            return wire.MSGPACK_NIL
        packed = {name: {key: _packable(value) for key, value in board.items()} for name, board in boards.items()}
        return cast(bytes, msgpack.packb(packed, default=repr))

    def _toggle_recording(self, body: bytes) -> list[bytes]:
        command = body.decode("utf-8", "replace")
        if command == "start":
            if self._recording is not None:
                self._recording.close()
            self._kept = []
            self._recording = self._observer.record(wire.MAX_TRANSITIONS)
            return [str(self._recording.started_at_us).encode()]
        if command == "stop":
            if self._recording is not None:
                # What was recorded until now can still be fetched, as from Groot2's own.
                self._keep(self._recording.drain())
                self._recording.close()
                self._recording = None
            return []
        raise wire.RequestError(wire.NOT_RECOGNIZED)

    def _transitions(self) -> bytes:
        if self._recording is not None:
            self._keep(self._recording.drain())
        records, self._kept = self._kept, []
        return wire.encode_transitions(records)

    def _keep(self, records: list[tuple[int, int, NodeStatus]]) -> None:
        self._kept.extend(records)
        del self._kept[: -wire.MAX_TRANSITIONS]


def _packable(value: object) -> object:
    # MessagePack carries 64-bit integers; a bigger Python int goes as its text.
    if isinstance(value, int) and not isinstance(value, bool) and value not in _MSGPACK_INT:
        return str(value)
    return value


def _forget_the_parents() -> None:
    global _open_lock
    # After fork the parent's publishers are the parent's: their threads are not in the child,
    # and closing them here (as the child's exit would) would wake the parent's loops through
    # the pipes both share. The lock may have been held by a thread that is not here either.
    _open.clear()
    _open_lock = threading.Lock()


os.register_at_fork(after_in_child=_forget_the_parents)


@atexit.register
def _close_all() -> None:
    # The loop threads are daemons: close them while the interpreter still runs.
    with _open_lock:
        publishers = list(_open.values())
    for publisher in publishers:
        publisher.close()

