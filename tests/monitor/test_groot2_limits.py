"""What a publisher does at the edges of the process's resources: descriptors running out, a
frame too large to keep, a fork. The process and its other publishers must go on."""

from __future__ import annotations

import errno
import json
import resource
import socket
import subprocess
import sys
import textwrap

import pytest
import zmq

from kestrun.monitor import groot2

from .groot2_monitor import FakeObserver, Monitor

# Below pytest-timeout's minute, so that a child that hangs fails its test with what it printed.
CHILD_SECONDS = 45


# A child's Groot2 request of `kind` ("S" status, "T" tree...), answered within 10 s: a context
# a request, destroyed after it, so that each gives its descriptors back before the next.
CHILD_ASK = """
def ask(port, kind):
    import struct, zmq
    context = zmq.Context()
    req = context.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    req.setsockopt(zmq.RCVTIMEO, 10000)
    req.connect(f"tcp://127.0.0.1:{port}")
    req.send(struct.pack("<BBI", 2, ord(kind), 1))
    reply = req.recv_multipart()
    context.destroy(linger=0)
    return reply
"""


def run_child(script: str) -> dict:
    """Runs `script` in a fresh interpreter (bounded), with `ask` (CHILD_ASK) defined, and returns
    the JSON of its last line. A child still running near the bound prints where each of its
    threads is, and ends."""
    watchdog = f"import faulthandler; faulthandler.dump_traceback_later({CHILD_SECONDS - 5}, exit=True)\n"
    done = subprocess.run([sys.executable, "-c", watchdog + CHILD_ASK + textwrap.dedent(script)], capture_output=True,
                          text=True, timeout=CHILD_SECONDS)
    assert done.returncode == 0, f"the child ended with {done.returncode}:\n{done.stderr[:3000]}\n...\n{done.stderr[-1000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("limit", [200, 700])
def test_publishers_past_the_open_file_limit_fail_with_oserror_and_the_rest_serve_on(limit):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < limit:
        pytest.skip(f"the hard open-file limit here is {hard}")
    report = run_child(f"""
        import json, os, resource
        from loguru import logger
        from kestrun.engine.thread_engine import ThreadEngine
        from kestrun.monitor import Groot2Publisher

        logger.remove()
        engine = ThreadEngine()
        ids = [f"t{{i}}" for i in range(200)]
        for tree_id in ids:
            engine.create_tree_from_text(
                '<root BTCPP_format="4"><BehaviorTree ID="T"><AlwaysSuccess/></BehaviorTree></root>', tree_id)
        publishers, refusal, answered = [], None, 0
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, ({limit}, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
            for tree_id in ids:
                try:
                    publishers.append(Groot2Publisher(engine, tree_id, port=0))
                except OSError as exc:
                    refusal = {{"errno": exc.errno, "text": str(exc)}}
                    break
            for publisher in publishers:
                answered += len(ask(publisher.port, "S")) == 2
            ticked = sum(engine.tick_once(tree_id).name == "SUCCESS" for tree_id in ids)
        finally:
            for publisher in publishers:
                publisher.close()
            engine.stop_all_trees()  # a process with trees left waits for them at its exit
        print(json.dumps({{"opened": len(publishers), "refusal": refusal, "answered": answered,
                          "ticked": ticked}}))
    """)
    assert report["refusal"] is not None, "every publisher opened: the limit was never reached"
    assert report["refusal"]["errno"] == errno.EMFILE
    assert f"RLIMIT_NOFILE {limit}" in report["refusal"]["text"]
    assert report["opened"] > 0
    assert report["answered"] == report["opened"]
    assert report["ticked"] == 200


def test_a_publisher_that_fails_to_open_closes_what_it_opened(monkeypatch):
    monkeypatch.setattr(groot2, "_observer_of", lambda engine, tree_id: FakeObserver())
    opened = []
    plain_socket = groot2._socket

    def second_fails(context, kind, host):
        if opened:
            raise zmq.ZMQError(errno.EMFILE)
        opened.append(plain_socket(context, kind, host))
        return opened[-1]

    monkeypatch.setattr(groot2, "_socket", second_fails)
    try:
        with pytest.raises(OSError, match="RLIMIT_NOFILE") as caught:
            groot2.Groot2Publisher(object(), "Main", port=0)
        assert caught.value.errno == errno.EMFILE
        assert opened[0].closed
    finally:
        for sock in opened:
            sock.close(linger=0)


def _zmtp_peer(port: int) -> socket.socket:
    """A raw TCP connection that has opened ZMTP 3.1 as libzmq's own REQ does (NULL security):
    its greeting, the publisher's greeting, then its READY."""
    connection = socket.create_connection(("127.0.0.1", port), timeout=10)
    connection.sendall(b"\xff" + b"\0" * 7 + b"\x01\x7f" + b"\x03\x01" + b"NULL".ljust(20, b"\0") + b"\0" * 32)
    greeting = b""
    while len(greeting) < 64:
        chunk = connection.recv(64 - len(greeting))
        assert chunk, "the publisher closed the connection during the greeting"
        greeting += chunk
    ready = b"\x05READY" + b"\x0bSocket-Type" + (3).to_bytes(4, "big") + b"REQ" + b"\x08Identity" + bytes(4)
    connection.sendall(b"\x04" + bytes([len(ready)]) + ready)
    return connection


def _closed_by_peer(connection: socket.socket) -> bool:
    try:
        while connection.recv(4096):  # the publisher's READY, then its close
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


def test_a_frame_over_the_bound_drops_its_connection_before_it_is_kept(monkeypatch):
    monkeypatch.setattr(groot2, "_observer_of", lambda engine, tree_id: FakeObserver())
    with groot2.Groot2Publisher(object(), "Main", port=0) as publisher:
        with _zmtp_peer(publisher.port) as peer:
            # REQ's empty delimiter, then a frame announcing 512 MiB that never comes: a
            # publisher that waits for it would keep it.
            peer.sendall(b"\x01\x00" + b"\x02" + (512 << 20).to_bytes(8, "big"))
            assert _closed_by_peer(peer), "the publisher kept the connection of a frame over its bound"
        with _zmtp_peer(publisher.port) as peer:
            # The bound itself passes (and is answered: a header of the wrong size).
            peer.sendall(b"\x01\x00" + b"\x02" + groot2.wire.MAX_FRAME_BYTES.to_bytes(8, "big"))
            peer.sendall(bytes(groot2.wire.MAX_FRAME_BYTES))
            reply = b""
            while b"wrong request header" not in reply:
                chunk = peer.recv(4096)
                assert chunk, "the publisher dropped a frame of its own bound"
                reply += chunk
        with Monitor(publisher.port) as monitor:
            assert monitor.tree_xml() == FakeObserver.XML


def test_a_forked_child_has_publishers_of_its_own_and_leaves_the_parents_alone():
    report = run_child("""
        import json, os, select, time
        from kestrun.monitor import groot2

        class Observer:
            alive = True
            def nodes(self):
                return [(1, "n1", "AlwaysSuccess", "Action", None)]
            def xml(self):
                return "<root/>"

        groot2._observer_of = lambda engine, tree_id: Observer()
        engine = object()
        parents = groot2.Groot2Publisher(engine, "Main", port=0)
        child = os.fork()
        if child == 0:
            code = 1
            try:
                # The same tree in the child: the parent's publisher serves the parent only.
                with groot2.Groot2Publisher(engine, "Main", port=0) as own:
                    code = 0 if ask(own.port, "T")[-1].decode() == "<root/>" else 2
                groot2._close_all()  # what the child's exit does
            finally:
                os._exit(code)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            pid, status = os.waitpid(child, os.WNOHANG)
            if pid:
                break
            time.sleep(0.01)
        else:
            os.kill(child, 9)
            os.waitpid(child, 0)
            status = -1
        # A wake-up from the child would keep the parent's loop polling without pause.
        woken = bool(select.select([parents._wake_read], [], [], 0)[0])
        answer = ask(parents.port, "T")[-1].decode()
        parents.close()
        print(json.dumps({"child": os.waitstatus_to_exitcode(status) if status != -1 else "killed",
                          "woken": woken, "answer": answer}))
    """)
    assert report == {"child": 0, "woken": False, "answer": "<root/>"}
