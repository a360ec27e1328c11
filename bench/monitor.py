"""What watching trees costs, next to not watching them, measured side by side in one run.

Cases (each a small function below; add yours to CASES):
  recorder      tick cost per node of a 1,000-node tree with no observer, and with a
                transition recorder on: the extra nanoseconds per recorded transition
  idle          snapshot() against get_tree_status() on an idle ThreadEngine tree
  long tick     the same while the tree is in the middle of a 1 s action: snapshot
                answers at once (within 50 µs), get_tree_status waits for the tick
  many trees    snapshot() of every tree of trees() among 1,000 ThreadEngine trees
  groot2 tick   tick cost of a 1,000-node tree under a Groot2 monitor polling at 50 Hz, to alone
  groot2 status a Groot2 STATUS round trip on that tree, to a bare ZeroMQ echo of as many bytes
  trace files   what SqliteLogger, MinitraceLogger and OpenTelemetryTracer (no-op exporter) spend
                on their own thread per transition (and per span), beside FileLogger's; and the
                tick of a 1,000-node tree with each attached, to none

    .venv/bin/python bench/monitor.py [--quick] [--only NAME ...]

Figures on a shared machine are noisy: each line compares peers measured in this run,
medians of many calls; the load average is printed first.
"""

from __future__ import annotations

import argparse
import os
import statistics
import threading
import time
from collections.abc import Callable
from typing import Any

from loguru import logger

import kestrun.monitor as monitor
from kestrun.core import NodeStatus
from kestrun.engine.sequential_engine import SequentialEngine
from kestrun.engine.thread_engine import ThreadEngine

NODES = 1000


def flat_tree(nodes: int, tree_id: str = "Main") -> str:
    return (f'<root BTCPP_format="4"><BehaviorTree ID="{tree_id}"><Sequence>'
            + "<AlwaysSuccess/>" * (nodes - 1) + "</Sequence></BehaviorTree></root>")


def median_us(call: Callable[[], object], times: int) -> float:
    """Median of `times` calls, in microseconds (each call timed on its own)."""
    spent = []
    for _ in range(times):
        start = time.perf_counter_ns()
        call()
        spent.append(time.perf_counter_ns() - start)
    return statistics.median(spent) / 1e3


def row(label: str, value: str) -> None:
    print(f"  {label:<52} {value}")


# ---------------------------------------------------------------- cases


def case_recorder(quick: bool) -> None:
    """Tick cost per node, and what a running recorder adds per transition."""
    ticks, rounds = (200, 3) if quick else (2000, 7)
    engine = SequentialEngine()
    engine.create_tree_from_text(flat_tree(NODES))
    engine.tick_n_times(10)
    observer = engine.observer()
    if not hasattr(observer, "record"):
        row("recorder", "n/a (this core has no transition recorder)")
        return

    def best_ns_per_tick(recording: object | None) -> float:
        best = float("inf")
        for _ in range(rounds):
            # One batch at a time, emptied between batches (outside the timing) so the
            # ring never overflows: a full ring costs nothing more, but drops records.
            for _ in range(ticks // 10):
                start = time.perf_counter_ns()
                engine.tick_n_times(10)
                best = min(best, (time.perf_counter_ns() - start) / 10)
                if recording is not None:
                    recording.drain()  # type: ignore[attr-defined]
        return best

    bare = best_ns_per_tick(None)
    recording = observer.record(65536)
    engine.tick_once()
    per_tick = len(recording.drain())
    watched = best_ns_per_tick(recording)
    dropped = recording.dropped
    recording.close()
    again = best_ns_per_tick(None)  # the same tree after the recorder, to show the noise
    row("tick, no observer (ns per node)", f"{bare / NODES:8.1f}   (after the recorder: {again / NODES:.1f})")
    row("tick, recorder on (ns per node)", f"{watched / NODES:8.1f}")
    row(f"extra per transition ({per_tick} a tick; ns)", f"{(watched - min(bare, again)) / per_tick:8.1f}"
        f"   dropped {dropped}")


def gated_engine() -> tuple[ThreadEngine, threading.Event, threading.Event]:
    """A ThreadEngine whose tree "t" is a Sequence ending in an action that waits until let go."""
    entered, release = threading.Event(), threading.Event()

    def hold(node: object) -> NodeStatus:
        entered.set()
        release.wait(1.0)  # the 1 s action (GIL released while it waits)
        return NodeStatus.SUCCESS

    engine = ThreadEngine()
    engine.register_action_behavior("Hold", hold, [])
    engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="Main"><Sequence>' + "<AlwaysSuccess/>" * 20
        + "<Hold/></Sequence></BehaviorTree></root>", "t")
    return engine, entered, release


def case_idle(quick: bool) -> None:
    """snapshot() against get_tree_status() on an idle tree."""
    calls = 2000 if quick else 20000
    engine, _, release = gated_engine()
    release.set()
    try:
        engine.tick_once("t")
        status = median_us(lambda: engine.get_tree_status("t"), calls)
        snap = median_us(lambda: monitor.snapshot(engine, "t"), calls)
        row("idle tree (22 nodes): get_tree_status (µs)", f"{status:8.2f}")
        row("idle tree (22 nodes): snapshot (µs)", f"{snap:8.2f}   ratio {snap / status:.2f}")
    finally:
        engine.stop_all_trees()


def case_long_tick(quick: bool) -> None:
    """snapshot() and get_tree_status() while the tree is inside a 1 s action."""
    engine, entered, release = gated_engine()
    try:
        ticking = threading.Thread(target=engine.tick_once, args=("t",))
        began = time.perf_counter()
        ticking.start()
        if not entered.wait(5.0):
            row("long tick", "the action never started")
            return
        snap = median_us(lambda: monitor.snapshot(engine, "t"), 500 if quick else 5000)
        start = time.perf_counter()
        engine.get_tree_status("t")
        waited = time.perf_counter() - start
        ticking.join(5.0)
        row("in a 1 s action: snapshot (µs)", f"{snap:8.2f}   {'within' if snap <= 50 else 'OVER'} 50 µs")
        row("in a 1 s action: get_tree_status (ms)",
            f"{waited * 1e3:8.1f}   (waited for the tick; it began {(start - began) * 1e3:.0f} ms into it)")
    finally:
        release.set()
        engine.stop_all_trees()


def case_many_trees(quick: bool) -> None:
    """snapshot() of every listed tree, 1,000 ThreadEngine trees."""
    count = 100 if quick else 1000
    engine = ThreadEngine()
    try:
        for index in range(count):
            engine.create_tree_from_text(flat_tree(10, f"T{index}"), f"t{index}")
        for tree_id in engine.get_tree_ids():
            engine.tick_once(tree_id)  # every tree loaded
        listed = [tree for tree in monitor.trees() if tree.engine is engine]

        def loop() -> None:
            for tree in monitor.trees():
                if tree.engine is engine:
                    monitor.snapshot(engine, tree.tree_id)

        loop()
        best = min(median_us(loop, 1) for _ in range(5 if quick else 15))
        one = median_us(lambda: monitor.trees(), 5 if quick else 15)
        row(f"trees() of {len(listed)} trees (ms)", f"{one / 1e3:8.2f}")
        row(f"trees() + snapshot of each, {len(listed)} trees of 10 nodes (ms)",
            f"{best / 1e3:8.2f}   {best / len(listed):.2f} µs a tree")
    finally:
        engine.stop_all_trees()


def _groot2_ask(sock, kind: str, *body: bytes) -> list[bytes]:
    import struct

    sock.send_multipart([struct.pack("<BBI", 2, ord(kind), 1), *body])
    return sock.recv_multipart()


def _groot2_req(context, port: int):
    import zmq

    sock = context.socket(zmq.REQ)
    sock.setsockopt(zmq.LINGER, 0)
    sock.setsockopt(zmq.RCVTIMEO, 5000)
    sock.connect(f"tcp://127.0.0.1:{port}")
    return sock


def case_groot2_tick(quick: bool) -> None:
    """Tick cost of a 1,000-node tree alone, and under a Groot2 monitor asking STATUS at 50 Hz
    (then also recording, fetching transitions at each poll)."""
    import zmq

    from kestrun.monitor.groot2 import Groot2Publisher

    ticks, rounds, repeats = (100, 3, 1) if quick else (1000, 5, 3)
    engine = ThreadEngine()
    tree = engine.create_tree_from_text(flat_tree(NODES), "bench")
    engine.tick_n_times(tree, 20)

    def per_tick_us() -> float:
        best = float("inf")
        for _ in range(rounds):
            start = time.perf_counter()
            engine.tick_n_times(tree, ticks)
            best = min(best, (time.perf_counter() - start) / ticks)
        return best * 1e6

    def watched(record: bool) -> float:
        with Groot2Publisher(engine, tree, port=0) as publisher:
            context = zmq.Context()
            sock = _groot2_req(context, publisher.port)
            if record:
                _groot2_ask(sock, "r", b"start")
            stop = threading.Event()

            def poll() -> None:
                while not stop.wait(0.02):
                    _groot2_ask(sock, "S")
                    if record:
                        _groot2_ask(sock, "t")

            poller = threading.Thread(target=poll, daemon=True)
            poller.start()
            try:
                return per_tick_us()
            finally:
                stop.set()
                poller.join(5)
                context.destroy(linger=0)

    figures: dict[str, list[float]] = {"alone": [], "STATUS at 50 Hz": [], "recording, at 50 Hz": []}
    try:
        for _ in range(repeats):  # alternating: the machine's load moves under all three
            figures["alone"].append(per_tick_us())
            figures["STATUS at 50 Hz"].append(watched(False))
            figures["recording, at 50 Hz"].append(watched(True))
    finally:
        engine.stop_all_trees()
    alone = min(figures["alone"])
    for label, values in figures.items():
        row(f"tick of {NODES} nodes, {label} (µs)", f"{min(values):8.1f}   {min(values) / alone:.2f}x alone")


def case_groot2_status(quick: bool) -> None:
    """A Groot2 STATUS round trip on a 1,000-node tree, beside a bare ZeroMQ REQ/REP echo of
    the same 3,000 bytes in this run."""
    import zmq

    from kestrun.monitor.groot2 import Groot2Publisher

    trips = 200 if quick else 2000
    engine = ThreadEngine()
    tree = engine.create_tree_from_text(flat_tree(NODES), "bench")
    engine.tick_n_times(tree, 2)
    context = zmq.Context()
    rep = context.socket(zmq.REP)
    rep.setsockopt(zmq.LINGER, 0)
    echo_port = rep.bind_to_random_port("tcp://127.0.0.1")
    stop = threading.Event()

    def echo() -> None:
        poller = zmq.Poller()
        poller.register(rep, zmq.POLLIN)
        payload = [b"h" * 22, b"s" * (3 * NODES)]
        while not stop.is_set():
            if poller.poll(50):
                rep.recv_multipart()
                rep.send_multipart(payload)
        rep.close(linger=0)

    echoing = threading.Thread(target=echo, daemon=True)
    echoing.start()
    try:
        with Groot2Publisher(engine, tree, port=0) as publisher:
            ours, theirs = _groot2_req(context, publisher.port), _groot2_req(context, echo_port)
            assert len(_groot2_ask(ours, "S")[1]) == 3 * NODES
            mine, peer = [], []
            for _ in range(1 if quick else 5):
                mine.append(median_us(lambda: _groot2_ask(ours, "S"), trips))
                peer.append(median_us(lambda: _groot2_ask(theirs, "S"), trips))
            ours.close(linger=0)
            theirs.close(linger=0)
    finally:
        stop.set()
        echoing.join(5)
        context.destroy(linger=0)
        engine.stop_all_trees()
    row(f"Groot2 STATUS round trip, {NODES} nodes (µs)", f"{min(mine):8.1f}")
    row("bare REQ/REP echo of as many bytes (µs)", f"{min(peer):8.1f}   publisher / echo {min(mine) / min(peer):.2f}x")


def _trace_loggers(tmp: str) -> dict[str, Callable[[object, str], object]]:
    """name -> a function attaching that logger to (engine, tree id)."""
    from kestrun.monitor.minitrace import MinitraceLogger
    from kestrun.monitor.sqlite_logger import SqliteLogger

    made: dict[str, Callable[[object, str], object]] = {
        "FileLogger (.btlog)": lambda engine, tree: monitor.FileLogger(engine, tree, f"{tmp}/{tree}.btlog"),
        "SqliteLogger": lambda engine, tree: SqliteLogger(engine, tree, f"{tmp}/{tree}.db3"),
        "MinitraceLogger": lambda engine, tree: MinitraceLogger(engine, tree, f"{tmp}/{tree}.json"),
    }
    try:
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult

        from kestrun.monitor.otel import OpenTelemetryTracer
    except ImportError:
        return made

    class Nowhere(SpanExporter):
        def export(self, spans: object) -> SpanExportResult:
            return SpanExportResult.SUCCESS

    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(Nowhere()))
    made["OpenTelemetryTracer (no-op exporter)"] = lambda engine, tree: OpenTelemetryTracer(engine, tree, provider)
    return made


def _bare_span_ns(spans: int, rounds: int) -> float | None:
    """What the OpenTelemetry SDK alone spends on a span with six attributes and given times."""
    try:
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult
    except ImportError:
        return None

    class Nowhere(SpanExporter):
        def export(self, spans: object) -> SpanExportResult:
            return SpanExportResult.SUCCESS

    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(Nowhere()))
    tracer = provider.get_tracer("bench")
    attributes: dict[str, Any] = {"a": "t", "b": "node", "c": "AlwaysSuccess", "d": "Action", "e": 7, "f": "node::7"}
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter_ns()
        for index in range(spans):
            tracer.start_span("node", attributes=attributes, start_time=index).end(end_time=index + 1)
        best = min(best, time.perf_counter_ns() - start)
    return best / spans


def case_trace_files(quick: bool) -> None:
    """Each trace logger's own work per transition, then the tick with each attached."""
    import tempfile

    from kestrun.monitor._node_runs import RunTracker

    rounds, ticks = (2, 50) if quick else (5, 500)
    with tempfile.TemporaryDirectory() as tmp:
        loggers = _trace_loggers(tmp)
        engine = SequentialEngine()
        engine.create_tree_from_text(flat_tree(NODES))
        engine.tick_n_times(10)
        recording = engine.observer().record(65536)
        engine.tick_once()
        batch = recording.drain()  # one tick's transitions
        recording.close()
        tracker = RunTracker({}, 0)
        runs = sum(tracker.feed(offset, uid, status)[1] is not None for offset, uid, status in batch)
        tree_id = engine.observer().tree_id
        for name, make in loggers.items():
            tree_logger: Any = make(engine, tree_id)
            try:
                best = float("inf")
                for index in range(rounds * 4):
                    shift = (index + 1) * 10_000
                    shifted = [(offset + shift, uid, status) for offset, uid, status in batch]
                    start = time.perf_counter_ns()
                    tree_logger._write(shifted)  # what its thread does with a drained batch
                    best = min(best, time.perf_counter_ns() - start)
            finally:
                tree_logger.close()
            row(f"{name}: own work per transition (ns)",
                f"{best / len(batch):8.0f}   {best / runs:.0f} a node run ({len(batch)} transitions, {runs} runs)")
        peer = _bare_span_ns(runs, rounds * 4)
        if peer is not None:
            row("peer: the SDK's start_span + end alone, no-op exporter (ns a span)", f"{peer:8.0f}")

        threaded = ThreadEngine()
        tree = threaded.create_tree_from_text(flat_tree(NODES), "bench")
        threaded.tick_n_times(tree, 20)

        def per_tick_us() -> float:
            best = float("inf")
            for _ in range(rounds):
                start = time.perf_counter()
                threaded.tick_n_times(tree, ticks)
                best = min(best, (time.perf_counter() - start) / ticks)
            return best * 1e6

        figures: dict[str, list[float]] = {"none": [], **{name: [] for name in loggers}}
        dropped: dict[str, int] = {}
        try:
            for _ in range(1 if quick else 3):  # alternating: the machine's load moves under all
                figures["none"].append(per_tick_us())
                for name, make in loggers.items():
                    tree_logger = make(threaded, tree)
                    try:
                        figures[name].append(per_tick_us())
                    finally:
                        tree_logger.close()
                    dropped[name] = dropped.get(name, 0) + tree_logger.dropped
        finally:
            threaded.stop_all_trees()
        alone = min(figures["none"])
        for label, values in figures.items():
            lost = f"   dropped {dropped[label]}" if label in dropped else ""
            per_run = "" if label == "none" else f"   {(min(values) - alone) * 1e3 / runs:.0f} ns a node run"
            row(f"tick of {NODES} nodes, {label} (µs)",
                f"{min(values):8.1f}   {min(values) / alone:.2f}x none{per_run}{lost}")


# name -> case; each prints its own lines
CASES: dict[str, Callable[[bool], None]] = {
    "recorder": case_recorder,
    "idle": case_idle,
    "long tick": case_long_tick,
    "many trees": case_many_trees,
    "groot2 tick": case_groot2_tick,
    "groot2 status": case_groot2_status,
    "trace files": case_trace_files,
}


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds and trees: a check that it runs")
    parser.add_argument("--only", nargs="+", choices=sorted(CASES), metavar="NAME", help="these cases only")
    args = parser.parse_args(argv)
    logger.disable("kestrun")  # the engine's lines would come between the figures
    print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}, {os.cpu_count()} CPUs")
    for name, case in CASES.items():
        if args.only and name not in args.only:
            continue
        print(f"{name}:")
        case(args.quick)


if __name__ == "__main__":
    main()
