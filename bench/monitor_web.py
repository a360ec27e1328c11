"""What the monitoring page costs: its server's CPU and how late a change reaches open streams.

For 100, 1,000 and 5,000 ThreadEngine trees, each ticked about twice a second by driver
threads, and with 1 and 10 open event streams (read by a separate process, so that their
parsing is not counted against the server), each showing what a page shows (the first rows
by id): the CPU time of the server's threads (sampler,
event loop, executor) per second of wall time, the delay from a change of a probe tree to its
arrival on every stream (median and worst), the memory the server added, and the trees' tick
rate next to the same trees with no server at all (the peer, measured in the same run). At
5,000 trees and 10 streams two peers run too: streams of the whole table (what a tool reading
every change costs), and the same server reading every tree from Python (its sampler without
the core's StatusSampler).

    .venv/bin/python bench/monitor_web.py [--quick] [--trees 100 1000 5000]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

from loguru import logger

from kestrun.core import NodeStatus
from kestrun.engine.thread_engine import ThreadEngine
from kestrun.monitor.web import serve

TREE = """<root BTCPP_format="4"><BehaviorTree ID="Main">
  <Sequence name="top"><AlwaysSuccess name="a"/><Step name="step"/><Script code="n := 1"/></Sequence>
</BehaviorTree></root>"""
PROBE = """<root BTCPP_format="4"><BehaviorTree ID="Probe">
  <Sequence name="probe"><Flip name="flip"/></Sequence>
</BehaviorTree></root>"""

# The stream reader, run in a child process: one thread per stream, each printing when the
# probe's row changes status.
READER = r"""
import http.client, json, sys, threading, time, urllib.parse
url, count, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
parts = urllib.parse.urlsplit(url)
lock = threading.Lock()
def read(index):
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    conn.request("GET", path + ("&" + parts.query if parts.query else ""))
    fp = conn.getresponse().fp
    probe = None
    name = None
    while True:
        line = fp.readline()
        if not line:
            return
        line = line.rstrip(b"\n")
        if line.startswith(b"event: "):
            name = line[7:]
        elif line.startswith(b"data: "):
            data = json.loads(line[6:])
            now = time.time()
            rows = data["trees"] if name == b"reset" else data["upsert"]
            for row in rows:
                if row.get("tree_id") == "probe":
                    probe = row["key"]
                if row["key"] == probe and "status" in row:
                    with lock:
                        print(index, row["status"], repr(now), flush=True)
for i in range(count):
    threading.Thread(target=read, args=(i,), daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
"""


class Step:
    """RUNNING on every other tick, then SUCCESS: the trees keep changing."""

    def __init__(self) -> None:
        self.flag = threading.local()

    def __call__(self, node: object) -> NodeStatus:
        flip = getattr(self.flag, "on", False)
        self.flag.on = not flip
        return NodeStatus.SUCCESS if flip else NodeStatus.RUNNING


class Drivers:
    """Threads that tick every tree about `rate` times a second; counts the ticks done."""

    def __init__(self, engine: ThreadEngine, ids: list[str], rate: float, threads: int = 8) -> None:
        self.stop = threading.Event()
        self.ticks = [0] * threads
        self.threads = [threading.Thread(target=self._run, args=(engine, ids[i::threads], rate, i), daemon=True)
                        for i in range(threads)]
        for thread in self.threads:
            thread.start()

    def _run(self, engine: ThreadEngine, ids: list[str], rate: float, slot: int) -> None:
        period = 1.0 / rate
        while not self.stop.is_set():
            began = time.monotonic()
            for tree_id in ids:
                engine.tick_once(tree_id)
                self.ticks[slot] += 1
            self.stop.wait(max(0.0, period - (time.monotonic() - began)))

    def count(self) -> int:
        return sum(self.ticks)

    def close(self) -> None:
        self.stop.set()
        for thread in self.threads:
            thread.join(10)


def thread_cpu(threads: list[threading.Thread]) -> float:
    total = 0.0
    for thread in threads:
        if thread.ident is not None and thread.is_alive():
            try:
                total += time.clock_gettime(time.pthread_getcpuclockid(thread.ident))
            except OSError:
                pass
    return total


def server_threads() -> list[threading.Thread]:
    return [t for t in threading.enumerate()
            if t.name.startswith(("kestrun-monitor", "asyncio_")) or "ThreadPoolExecutor" in t.name]


def tick_rate(drivers: Drivers, seconds: float) -> float:
    before, began = drivers.count(), time.monotonic()
    time.sleep(seconds)
    return (drivers.count() - before) / (time.monotonic() - began)


def rss_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


# What a page asks for at 900 pixels: the first rows by id, and a margin (the probe sorts first).
PAGE_VIEW = "/api/events?sort=tree_id&offset=0&limit=110"
# What a tool asks for: every row, every change.
WHOLE_TABLE = "/api/events?"


def case(trees: int, streams: int, seconds: float, flips: int, native: bool = True, path: str = PAGE_VIEW) -> None:
    engine = ThreadEngine()
    engine.register_action_behavior("Step", Step(), [])
    flip = {"status": NodeStatus.SUCCESS}
    engine.register_action_behavior("Flip", lambda node: flip["status"], [])
    ids = [engine.create_tree_from_text(TREE, "tree-%04d" % i) for i in range(trees)]
    engine.create_tree_from_text(PROBE, "probe")
    engine.tick_once("probe")
    drivers = Drivers(engine, ids, rate=2.0)
    try:
        time.sleep(1.0)
        alone = tick_rate(drivers, seconds)
        memory = rss_mib()
        from kestrun.monitor import _web_sampler

        kept = _web_sampler._core
        if not native:  # the peer: a sampler that reads every tree from Python
            _web_sampler._core = type("NoNative", (), {"TreeObserver": kept.TreeObserver})  # type: ignore[assignment]
        try:
            server = serve()
        finally:
            _web_sampler._core = kept
        reader = subprocess.Popen([sys.executable, "-c", READER, server.url, str(streams), path],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        seen: dict[str, list[tuple[int, float]]] = {}
        ready = threading.Event()

        def collect() -> None:
            assert reader.stdout is not None
            for line in reader.stdout:
                if line.startswith("ready"):
                    ready.set()
                    continue
                try:
                    index, status, at = line.split()
                except ValueError:
                    continue
                seen.setdefault(status, []).append((int(index), float(at)))

        threading.Thread(target=collect, daemon=True).start()
        try:
            ready.wait(10)
            time.sleep(1.5)  # every stream has had its first, whole table
            threads = server_threads()
            sampler = [t for t in threads if t.name == "kestrun-monitor-sampler"]
            cpu0, sampler0, wall0 = thread_cpu(threads), thread_cpu(sampler), time.monotonic()
            watched = tick_rate(drivers, seconds)
            wall = time.monotonic() - wall0
            cpu = (thread_cpu(threads) - cpu0) / wall
            memory = rss_mib() - memory
            reading = (thread_cpu(sampler) - sampler0) / wall
            lags = []
            for i in range(flips):
                status = NodeStatus.FAILURE if i % 2 == 0 else NodeStatus.SUCCESS
                seen.pop(status.name, None)
                flip["status"] = status
                changed = time.time()
                engine.tick_once("probe")
                deadline = time.monotonic() + 5
                while len({s for s, _ in seen.get(status.name, [])}) < streams and time.monotonic() < deadline:
                    time.sleep(0.002)
                arrivals = [at for _, at in seen.get(status.name, [])]
                lags.append(max(arrivals) - changed if len(arrivals) >= streams else float("inf"))
                time.sleep(0.1)
        finally:
            reader.kill()
            reader.wait(10)
            server.close()
        finite = [lag for lag in lags if lag != float("inf")] or [float("inf")]
        how = ("native read" if native else "Python read") + (", page view" if path == PAGE_VIEW else ", whole table")
        print(f"  {trees:>5} trees, {streams:>2} streams, {how}: server {cpu * 100:5.2f} % of one core "
              f"({reading * 100:4.2f} reading, the rest sending); "
              f"lag median {statistics.median(finite) * 1e3:6.1f} ms, worst {max(lags) * 1e3:6.1f} ms; "
              f"+{memory:5.1f} MiB; "
              f"tick rate {watched:7.0f}/s against {alone:7.0f}/s unwatched ({watched / alone:5.1%})", flush=True)
    finally:
        drivers.close()
        engine.stop_all_trees()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--trees", type=int, nargs="+", default=[100, 1000, 5000])
    args = parser.parse_args()
    logger.remove()
    logger.add(sys.stderr, level="WARNING")
    print("load average:", open("/proc/loadavg").read().split()[:3], "cpus:", os.cpu_count())
    seconds, flips = (2.0, 6) if args.quick else (5.0, 20)
    for trees in args.trees:
        for streams in (1, 10):
            case(trees, streams, seconds, flips)
        if trees >= 5000:
            case(trees, 10, seconds, flips, path=WHOLE_TABLE)
            case(trees, 10, seconds, flips, native=False)


if __name__ == "__main__":
    main()
