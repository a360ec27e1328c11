"""A Groot2 monitor written from the protocol (REQ on the port, SUB on the next one), and a
small stand-in observer for the publisher's tests of the wire alone."""

from __future__ import annotations

import json

import socket
import struct
import threading
import time
from typing import Any

import msgpack
import zmq

from kestrun.core import NodeStatus

TIMEOUT_MS = 5000


def free_port_pair() -> int:
    """A port p with p and p + 1 both free on loopback just now."""
    for _ in range(200):
        with socket.socket() as a:
            a.bind(("127.0.0.1", 0))
            port = a.getsockname()[1]
            if port >= 65535:
                continue
            with socket.socket() as b:
                try:
                    b.bind(("127.0.0.1", port + 1))
                except OSError:
                    continue
        return port
    raise RuntimeError("no free pair of ports")


def port_is_free(port: int) -> bool:
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


class Monitor:
    """One REQ socket; every wait bounded by TIMEOUT_MS (zmq.Again past it)."""

    def __init__(self, port: int, timeout_ms: int = TIMEOUT_MS) -> None:
        self.port = port
        self.context = zmq.Context()
        self.req = self.context.socket(zmq.REQ)
        for option, value in (
            (zmq.LINGER, 0),
            (zmq.RCVTIMEO, timeout_ms),
            (zmq.SNDTIMEO, timeout_ms),
            (zmq.REQ_RELAXED, 1),
            (zmq.REQ_CORRELATE, 1),
        ):
            self.req.setsockopt(option, value)
        self.req.connect(f"tcp://127.0.0.1:{port}")
        self.sub: zmq.Socket | None = None
        self.next_id = 7

    def close(self) -> None:
        self.context.destroy(linger=0)

    def __enter__(self) -> Monitor:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def raw(self, frames: list[bytes]) -> list[bytes]:
        self.req.send_multipart(frames)
        return self.req.recv_multipart()

    def ask(self, kind: str, *body: bytes | str) -> list[bytes]:
        """The reply frames after the header, once the header was checked."""
        self.next_id += 1
        header = struct.pack("<BBI", 2, ord(kind), self.next_id)
        frames = [header] + [b.encode() if isinstance(b, str) else b for b in body]
        reply = self.raw(frames)
        if reply[0] == b"error":
            raise MonitorError(reply[1].decode())
        assert len(reply[0]) == 22
        assert reply[0][:6] == header
        self.tree_uuid = reply[0][6:]
        return reply[1:]

    def tree_xml(self) -> str:
        return self.ask("T")[0].decode()

    def statuses(self) -> list[tuple[int, int]]:
        data = self.ask("S")[0]
        assert len(data) % 3 == 0
        return [struct.unpack_from("<HB", data, i) for i in range(0, len(data), 3)]

    def blackboards(self, names: str) -> Any:
        return msgpack.unpackb(self.ask("B", names)[0])

    def start_recording(self) -> int:
        return int(self.ask("r", "start")[0])

    def stop_recording(self) -> list[bytes]:
        return self.ask("r", "stop")

    def transitions(self) -> list[tuple[int, int, int]]:
        data = self.ask("t")[0]
        assert len(data) % 9 == 0
        out = []
        for i in range(0, len(data), 9):
            micros = int.from_bytes(data[i : i + 6], "little")
            uid, status = struct.unpack_from("<HB", data, i + 6)
            out.append((micros, uid, status))
        return out

    def insert_hook(self, uid: int, *, mode: int = 0, once: bool = False, status: str = "SUCCESS",
                    position: int = 0, enabled: bool = True) -> None:
        hook = {"enabled": enabled, "uid": uid, "mode": mode, "once": once,
                "desired_status": status, "position": position}
        assert self.ask("I", json.dumps(hook)) == []

    def unlock(self, uid: int, status: str = "SUCCESS", remove: bool = False, position: int = 0) -> None:
        body = {"uid": uid, "desired_status": status, "position": position, "remove_when_done": remove}
        assert self.ask("U", json.dumps(body)) == []

    def hooks(self) -> list[dict]:
        return json.loads(self.ask("D")[0])

    def subscribe(self) -> zmq.Socket:
        self.sub = self.context.socket(zmq.SUB)
        self.sub.setsockopt(zmq.LINGER, 0)
        self.sub.setsockopt(zmq.RCVTIMEO, TIMEOUT_MS)
        self.sub.setsockopt(zmq.SUBSCRIBE, b"")
        self.sub.connect(f"tcp://127.0.0.1:{self.port + 1}")
        # The subscription reaches the PUB socket a moment after connecting, and nothing
        # tells the subscriber when: notices sent before then are not seen.
        time.sleep(0.1)
        return self.sub

    def notice(self) -> int:
        """The uid of the next breakpoint notice on the SUB socket."""
        assert self.sub is not None
        header, uid = self.sub.recv_multipart()
        assert len(header) == 6 and header[:2] == bytes([2, ord("N")])
        return int(uid)


class MonitorError(Exception):
    """The publisher's two-frame error reply."""


class FakeRecording:
    def __init__(self, capacity: int) -> None:
        self.capacity = capacity
        self.started_at_us = 1_700_000_000_000_000
        self.records: list[tuple[int, int, NodeStatus]] = []
        self.closed = False
        self.dropped = 0

    def drain(self) -> list[tuple[int, int, NodeStatus]]:
        out, self.records = self.records, []
        return out

    def close(self) -> None:
        self.closed = True


class FakeObserver:
    """What the publisher asks of a tree's observer, answered from plain data."""

    XML = '<root BTCPP_format="4"><BehaviorTree ID="Main" _fullpath=""><AlwaysSuccess name="ok" _uid="1"/></BehaviorTree></root>'

    def __init__(self, uids: tuple[int, ...] = (1, 2, 3)) -> None:
        self.tree_id = "Main"
        self.alive = True
        self.uids = uids
        self.status = {uid: 0 for uid in uids}
        self.boards: dict[str, dict[str, Any]] = {"Main": {"n": 1}}
        self.recordings: list[FakeRecording] = []
        self.hook_table: dict[tuple[int, int], dict] = {}
        self.reached: list[int] = []
        self.enabled_calls: list[bool] = []
        self.unlocked: list[tuple] = []
        self.lock = threading.Lock()

    def nodes(self):
        return [(uid, f"n{uid}", "AlwaysSuccess", "Action", None) for uid in self.uids]

    def xml(self) -> str:
        return self.XML

    def status_bytes(self, groot: bool = True) -> bytes:
        return b"".join(struct.pack("<HB", uid, s) for uid, s in self.status.items())

    def blackboards(self, names=None):
        return {k: v for k, v in self.boards.items() if names is None or k in names}

    def record(self, capacity: int = 65536) -> FakeRecording:
        rec = FakeRecording(capacity)
        self.recordings.append(rec)
        return rec

    def set_hook(self, uid, position, mode, once, desired_status, enabled=True):
        self.hook_table[(uid, position)] = {"uid": uid, "position": position, "mode": mode, "once": once,
                                            "desired_status": desired_status.name, "enabled": enabled}
        return True

    def remove_hook(self, uid, position) -> bool:
        return self.hook_table.pop((uid, position), None) is not None

    def hooks(self):
        return list(self.hook_table.values())

    def remove_all_hooks(self):
        self.hook_table.clear()

    def enable_hooks(self, enabled: bool):
        self.enabled_calls.append(enabled)

    def unlock_breakpoint(self, uid, position, desired_status, remove) -> bool:
        self.unlocked.append((uid, position, desired_status, remove))
        return (uid, position) in self.hook_table

    def reached_breakpoints(self):
        with self.lock:
            out, self.reached = self.reached, []
        return out

    fired_hooks = reached_breakpoints



