"""The publisher on the wire, against a stand-in observer: replies, errors, recording, the
heartbeat, the breakpoint notice, ports and the publisher's life."""

from __future__ import annotations

import json
import socket
import struct
import threading
import time
import uuid

import pytest
import zmq

from kestrun.core import NodeStatus
from kestrun.monitor import groot2

from .groot2_monitor import FakeObserver, Monitor, MonitorError, free_port_pair, port_is_free


def wait_until(predicate, seconds: float = 5.0) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


@pytest.fixture
def fake(monkeypatch):
    observers: list[FakeObserver] = []

    def observer_of(engine, tree_id):
        observers.append(FakeObserver())
        return observers[-1]

    monkeypatch.setattr(groot2, "_observer_of", observer_of)
    return observers


@pytest.fixture
def served(fake):
    """(publisher, its stand-in observer, a connected monitor)."""
    publisher = groot2.Groot2Publisher(object(), "Main", port=0)
    monitor = Monitor(publisher.port)
    yield publisher, fake[-1], monitor
    monitor.close()
    publisher.close()


def header(kind: str, request_id: int = 1, protocol: int = 2) -> bytes:
    return struct.pack("<BBI", protocol, ord(kind), request_id)


def hook_json(**change) -> bytes:
    hook = {"enabled": True, "uid": 2, "mode": 0, "once": False, "desired_status": "SUCCESS", "position": 0}
    hook.update(change)
    return json.dumps({k: v for k, v in hook.items() if v is not ...}).encode()


@pytest.mark.parametrize(
    ("frames", "message"),
    [
        ([b"abc"], "wrong request header"),
        ([b""], "wrong request header"),
        ([header("S") + b"\0"], "wrong request header"),
        ([header("Z")], "Request not recognized"),
        ([header("N")], "Request not recognized"),
        ([header("B")], "must be 2 parts message"),
        ([header("B"), b"Main", b"more"], "must be 2 parts message"),
        ([header("I")], "must be 2 parts message"),
        ([header("r")], "must be 2 parts message"),
        ([header("r"), b"pause"], "Request not recognized"),
        ([header("I"), b"{not json"], "parse error: "),
        ([header("I"), b"\xff\xfe"], "parse error: "),
        ([header("I"), b"[1]"], "cannot use at() with number"),
        ([header("I"), hook_json(uid=99)], "Node ID not found"),
        ([header("I"), hook_json(mode=...)], "key 'mode' not found"),
        ([header("I"), hook_json(mode="0")], "type must be number, but is string"),
        ([header("I"), hook_json(mode=5)], "mode must be 0 or 1, not 5"),
        ([header("I"), hook_json(once=1)], "type must be boolean, but is number"),
        ([header("I"), hook_json(desired_status="MAYBE")], 'Cannot convert this to NodeStatus: "MAYBE"'),
        ([header("R"), b'{"uid": 2, "position": 0}'], "Node ID not found"),
        ([header("R"), b'{"uid": 2}'], "key 'position' not found"),
        ([header("U"), b'{"uid": 2, "desired_status": "SUCCESS", "position": 0, "remove_when_done": false}'],
         "Node ID not found"),
        ([header("U"), b'{"uid": 2, "desired_status": "SUCCESS", "position": 0}'], "key 'remove_when_done' not found"),
        # Bodies past what a tree of three nodes could need are refused before they are read.
        ([header("B"), b"ab;" * 30000], "request body too large: 90000 bytes, at most 65536 for this tree"),
        ([header("I"), b"[" + b"{}," * 30000 + b"{}]"], "request body too large: 90004 bytes"),
    ],
)
def test_a_malformed_request_gets_an_error_reply_and_the_publisher_serves_on(served, frames, message):
    publisher, observer, monitor = served
    reply = monitor.raw(frames)
    assert reply[0] == b"error"
    assert reply[1].decode().startswith(message)
    assert len(reply) == 2
    assert monitor.tree_xml() == FakeObserver.XML
    assert observer.hook_table == {}


def test_an_array_of_hooks_is_checked_whole_before_any_is_set(served):
    _publisher, observer, monitor = served
    body = json.dumps([json.loads(hook_json(uid=1)), json.loads(hook_json(uid=42))])
    with pytest.raises(MonitorError, match="Node ID not found"):
        monitor.ask("I", body)
    assert observer.hook_table == {}
    monitor.ask("I", json.dumps([json.loads(hook_json(uid=1)), json.loads(hook_json(uid=3, position=1))]))
    assert sorted(observer.hook_table) == [(1, 0), (3, 1)]


def test_reply_header_echoes_the_request_with_protocol_2_and_a_fixed_uuid4(fake):
    with groot2.Groot2Publisher(object(), "A", port=0) as one, groot2.Groot2Publisher(object(), "B", port=0) as two:
        with Monitor(one.port) as m1, Monitor(two.port) as m2:
            first = m1.raw([header("S", 0xDEADBEEF, protocol=9)])
            second = m1.raw([header("T", 5, protocol=2)])
            other = m2.raw([header("S", 0xDEADBEEF)])
    assert first[0][:6] == header("S", 0xDEADBEEF, protocol=2)
    assert first[1] == bytes.fromhex("010000" "020000" "030000")
    tree_uuid = first[0][6:]
    assert len(tree_uuid) == 16 and uuid.UUID(bytes=tree_uuid).version == 4
    assert second[0][6:] == tree_uuid
    assert other[0][6:] != tree_uuid


def test_blackboard_replies(served):
    _publisher, observer, monitor = served
    observer.boards = {"Main": {"i": 3, "big": 1 << 70, "s": "x", "f": 0.5}, "Sub": {"b": True}}
    assert monitor.blackboards("Main;Nope") == {"Main": {"i": 3, "big": str(1 << 70), "s": "x", "f": 0.5}}
    assert monitor.blackboards("Sub;Main") == {"Sub": {"b": True}, "Main": observer.boards["Main"] | {"big": str(1 << 70)}}
    # Nothing asked for, or nothing known: MessagePack's nil, as Groot2 gets from its own.
    for names in ("", ";", "Nope"):
        assert monitor.ask("B", names) == [b"\xc0"]


def test_recording_starts_drains_stops_and_keeps_the_last_thousand(served):
    _publisher, observer, monitor = served
    assert monitor.transitions() == []  # not recording: nothing
    started = monitor.start_recording()
    recording = observer.recordings[-1]
    assert started == recording.started_at_us and recording.capacity == 1000
    recording.records = [(5, 1, NodeStatus.RUNNING), ((1 << 40) + 7, 3, NodeStatus.FAILURE), (9, 2, NodeStatus.IDLE)]
    assert monitor.transitions() == [(5, 1, 1), ((1 << 40) + 7, 3, 3), (9, 2, 0)]
    assert monitor.transitions() == []  # drained
    recording.records = [(i, 1, NodeStatus.SUCCESS) for i in range(1500)]
    assert monitor.stop_recording() == []
    assert recording.closed
    # Stopped: what was recorded can still be fetched, the newest thousand of it, once.
    assert [t[0] for t in monitor.transitions()] == list(range(500, 1500))
    assert monitor.transitions() == []
    monitor.start_recording()
    assert len(observer.recordings) == 2 and not observer.recordings[1].closed


def test_hooks_are_set_dumped_and_removed_as_sent(served):
    _publisher, observer, monitor = served
    monitor.insert_hook(2, mode=1, once=True, status="FAILURE")
    monitor.insert_hook(3)
    assert observer.hook_table[(2, 0)] == {"uid": 2, "position": 0, "mode": 1, "once": True,
                                           "desired_status": "FAILURE", "enabled": True}
    dumped = monitor.ask("D")[0]
    assert json.loads(dumped)[0] == {"desired_status": "FAILURE", "enabled": True, "mode": 1, "once": True,
                                     "position": 0, "uid": 2}
    assert b" " not in dumped
    monitor.unlock(3, status="garbage", remove=True)
    assert observer.unlocked == [(3, 0, NodeStatus.SKIPPED, True)]
    assert monitor.ask("R", '{"uid": 3, "position": 0}') == []
    assert list(observer.hook_table) == [(2, 0)]
    assert monitor.ask("X") == []
    assert observer.enabled_calls == [False]
    assert monitor.ask("A") == []
    assert observer.hook_table == {}


def test_a_reached_breakpoint_is_announced_on_the_next_port(served):
    _publisher, observer, monitor = served
    monitor.insert_hook(2)
    sub = monitor.subscribe()
    sub.setsockopt(zmq.RCVTIMEO, 100)
    # A subscription reaches the PUB socket a moment after connecting: announce until heard.
    for _ in range(50):
        with observer.lock:
            observer.reached.append(2)
        try:
            assert monitor.notice() == 2
            break
        except zmq.Again:
            continue
    else:
        pytest.fail("no breakpoint notice")


def test_hooks_are_disabled_without_requests_and_come_back_with_them(served):
    publisher, observer, monitor = served
    publisher.max_heartbeat_delay = 0.2
    # Without hooks of its own the publisher leaves the tree's hooks alone.
    time.sleep(0.5)
    assert observer.enabled_calls == []
    monitor.insert_hook(2)
    assert wait_until(lambda: observer.enabled_calls == [False])
    # Back before the request is answered, so that the monitor's hooks hold for it.
    monitor.statuses()
    assert observer.enabled_calls == [False, True]


def test_two_monitors_and_one_that_vanishes_mid_request(served):
    publisher, observer, monitor = served
    entered, release = threading.Event(), threading.Event()
    plain = observer.status_bytes

    def slow_status(groot=True):
        entered.set()
        release.wait(5)
        return plain(groot)

    observer.status_bytes = slow_status
    with Monitor(publisher.port) as gone:
        gone.req.send_multipart([header("S")])
        assert entered.wait(5)
    release.set()
    observer.status_bytes = plain
    with Monitor(publisher.port) as second:
        for _ in range(20):
            assert monitor.statuses() == second.statuses() == [(1, 0), (2, 0), (3, 0)]


def test_ports_are_free_after_close_and_when_the_tree_goes(fake):
    publisher = groot2.Groot2Publisher(object(), "Main", port=0)
    port = publisher.port
    assert not port_is_free(port) and not port_is_free(port + 1)
    publisher.close()
    assert publisher.closed and port_is_free(port) and port_is_free(port + 1)
    publisher.close()  # twice is fine

    port = free_port_pair()
    publisher = groot2.Groot2Publisher(object(), "Main", port=port)
    assert publisher.port == port
    fake[-1].alive = False
    assert wait_until(lambda: publisher.closed)
    assert port_is_free(port) and port_is_free(port + 1)
    publisher.close()


def test_one_publisher_a_tree_and_one_a_port(fake):
    engine = object()
    with groot2.Groot2Publisher(engine, "Main", port=0) as first:
        with pytest.raises(ValueError, match="already has a Groot2Publisher"):
            groot2.Groot2Publisher(engine, "Main", port=first.port)
        for port in (first.port, first.port - 1):
            with pytest.raises(OSError, match="cannot bind tcp://127.0.0.1:.*Address already in use"):
                groot2.Groot2Publisher(object(), "Main", port=port)
        with groot2.Groot2Publisher(engine, "Other", port=0) as other:
            assert other.port not in (first.port, first.port + 1)
    # Closed: the tree can have a publisher again, on the same ports.
    with groot2.Groot2Publisher(engine, "Main", port=first.port) as again, Monitor(again.port) as monitor:
        assert monitor.tree_xml() == FakeObserver.XML


def test_ray_trees_are_refused():
    ray_engine = pytest.importorskip("kestrun.engine.ray_engine")
    engine = ray_engine.RayEngine.__new__(ray_engine.RayEngine)
    with pytest.raises(TypeError, match="Ray trees cannot be published"):
        groot2.Groot2Publisher(engine, "t", port=0)



def _outward_address() -> str | None:
    """An address of this machine other than loopback, if it has one."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("10.255.255.255", 1))  # no packet is sent: this only picks a route
        except OSError:
            return None
        address = s.getsockname()[0]
    return None if address.startswith("127.") else address


@pytest.mark.parametrize("host", ["127.0.0.1", "0.0.0.0"])
def test_loopback_unless_another_host_is_asked_for(fake, host):
    outward = _outward_address()
    if outward is None:
        pytest.skip("this machine has no address but loopback")
    with groot2.Groot2Publisher(object(), "Main", port=0, host=host) as publisher:
        reachable = []
        for port in (publisher.port, publisher.port + 1):
            with socket.socket() as s:
                s.settimeout(2)
                reachable.append(s.connect_ex((outward, port)) == 0)
    assert reachable == [host == "0.0.0.0"] * 2
