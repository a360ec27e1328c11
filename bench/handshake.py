"""Round trip of one command to a tree's worker, next to two plain-Python peers.

Measured in one run, over many repetitions, on this machine:
  engine     ThreadEngine.get_tree_status on a tree whose engine answers at once
  simplequeue  a queue.SimpleQueue request/response pair between two threads
  condition  a threading.Condition handshake between two threads (one slot each way)
Prints the median round trip of each and the engine's ratio to each peer
(below 1.0: the engine is faster).

With --load, the same three run pinned to N CPUs (--cpus, default 4) beside 0, N/2,
N, 2N and 3N processes that spin on those CPUs, each load in a child of its own: how
the waits fare on a busy machine.

Run: .venv/bin/python bench/handshake.py [--batches N] [--batch-size N] [--load [--cpus N]]
"""
import argparse
import os
import queue
import statistics
import subprocess
import sys
import threading
import time

os.environ.setdefault("AGNO_TELEMETRY", "false")

from loguru import logger

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from other_build import load_other_build  # noqa: E402

load_other_build()  # bench/handshake.py --before: another build in place of ours

import kestrun.engine.thread_engine as te  # noqa: E402

STATUS = {"status": None, "tick_count": 0, "nodes": []}


class InstantEngine:
    """A tree engine that answers every question at once."""

    def register_action_behavior(self, action_id, functor, ports):
        pass

    def create_tree_from_text(self, xml_text):
        pass

    def get_tree_status(self):
        return STATUS


def batches(call, batches, size):
    """Median over batches of the mean time per call, in microseconds."""
    for _ in range(size):  # warm-up
        call()
    means = []
    for _ in range(batches):
        start = time.perf_counter()
        for _ in range(size):
            call()
        means.append((time.perf_counter() - start) / size * 1e6)
    return statistics.median(means)


def bench_engine(n_batches, size):
    te.SequentialEngine = InstantEngine
    engine = te.ThreadEngine()
    tree_id = engine.create_tree_from_text("<root/>", "bench")
    call = lambda: engine.get_tree_status(tree_id)
    try:
        return batches(call, n_batches, size)
    finally:
        engine.stop_all_trees()


def bench_simplequeue(n_batches, size):
    requests, responses = queue.SimpleQueue(), queue.SimpleQueue()

    def serve():
        while (request := requests.get()) is not None:
            responses.put(STATUS)

    worker = threading.Thread(target=serve)
    worker.start()

    def call():
        requests.put("get_status")
        return responses.get()

    try:
        return batches(call, n_batches, size)
    finally:
        requests.put(None)
        worker.join(timeout=10)


def bench_condition(n_batches, size):
    cond = threading.Condition()
    command, result = [None], [None]

    def serve():
        with cond:
            while True:
                while command[0] is None:
                    cond.wait()
                if command[0] is False:
                    return
                result[0] = STATUS
                command[0] = None
                cond.notify()

    worker = threading.Thread(target=serve)
    worker.start()

    def call():
        with cond:
            command[0] = "get_status"
            cond.notify()
            while result[0] is None:
                cond.wait()
            value, result[0] = result[0], None
            return value

    try:
        return batches(call, n_batches, size)
    finally:
        with cond:
            command[0] = False
            cond.notify()
        worker.join(timeout=10)


SPIN = "import os, time\nend = time.monotonic() + {limit}\nwhile time.monotonic() < end: pass\n"


def under_load(args):
    """Each load in a child pinned to the first --cpus CPUs we may use, beside that many
    spinning processes pinned there too (each ends by itself after a bound)."""
    usable = sorted(os.sched_getaffinity(0))
    cpus = usable[: args.cpus]
    mask = ",".join(map(str, cpus))
    n = len(cpus)
    loads = sorted({0, n // 2, n, 2 * n, 3 * n})
    print(f"load: {n} CPUs ({mask}), spinners {loads}; batches {args.batches} x {args.batch_size}; "
          f"loadavg {open('/proc/loadavg').read().split()[0]}")
    print(f"  {'spinners':>8s} {'engine us':>10s} {'SimpleQueue us':>15s} {'Condition us':>13s} "
          f"{'eng/SQ':>7s} {'eng/Cond':>8s}")
    for k in loads:
        spinners = [subprocess.Popen(["taskset", "-c", mask, sys.executable, "-c", SPIN.format(limit=600)])
                    for _ in range(k)]
        try:
            time.sleep(0.3)  # the spinners are spinning
            out = child(mask, args)
            before = child(mask, args, args.before) if args.before else None
        finally:
            for spinner in spinners:
                spinner.kill()
            for spinner in spinners:
                spinner.wait(10)
        engine, sq, cond = out
        line = f"  {k:8d} {engine:10.2f} {sq:15.2f} {cond:13.2f} {engine / sq:7.3f} {engine / cond:8.3f}"
        if before:
            line += f"   before: {before[0]:8.2f} us, x{before[0] / before[1]:.3f} of its SimpleQueue"
        print(line, flush=True)


def child(mask, args, path=None):
    """(engine, SimpleQueue, Condition) round trips in a child pinned to `mask`; with
    `path`, the engine module built there stands in for ours (another build, side by side)."""
    env = dict(os.environ)
    if path:
        env["KESTRUN_BENCH_ENGINE"] = path
    out = subprocess.run(["taskset", "-c", mask, sys.executable, os.path.abspath(__file__), "--child",
                          "--batches", str(args.batches), "--batch-size", str(args.batch_size)],
                         capture_output=True, text=True, timeout=600, check=True, env=env).stdout
    return tuple(map(float, out.split()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=30)
    parser.add_argument("--batch-size", type=int, default=2000)
    parser.add_argument("--load", action="store_true", help="beside 0 to 3N spinning processes")
    parser.add_argument("--cpus", type=int, default=4, help="CPUs to pin to with --load")
    parser.add_argument("--before", help="with --load: also measure this build of the engine module (a .so file)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    logger.remove()  # creation and stop lines would only add noise to the figures
    if args.load:
        under_load(args)
        return
    if args.child:
        figures = (bench_engine(args.batches, args.batch_size), bench_simplequeue(args.batches, args.batch_size),
                   bench_condition(args.batches, args.batch_size))
        print(" ".join(f"{f:.3f}" for f in figures))
        return

    engine = bench_engine(args.batches, args.batch_size)
    simplequeue = bench_simplequeue(args.batches, args.batch_size)
    condition = bench_condition(args.batches, args.batch_size)
    print(f"cpus: {os.cpu_count()}  python: {sys.version.split()[0]}  "
          f"batches: {args.batches} x {args.batch_size} calls, median of batch means")
    print(f"engine get_tree_status round trip : {engine:7.2f} us")
    print(f"queue.SimpleQueue pair round trip : {simplequeue:7.2f} us")
    print(f"threading.Condition handshake     : {condition:7.2f} us")
    print(f"ratio engine / SimpleQueue        : {engine / simplequeue:7.3f}")
    print(f"ratio engine / Condition          : {engine / condition:7.3f}")


if __name__ == "__main__":
    main()
