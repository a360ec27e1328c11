"""Round trip of one command to a tree's worker, next to two plain-Python peers.

Measured in one run, over many repetitions, on this machine:
  engine     ThreadEngine.get_tree_status on a tree whose engine answers at once
  simplequeue  a queue.SimpleQueue request/response pair between two threads
  condition  a threading.Condition handshake between two threads (one slot each way)
Prints the median round trip of each and the engine's ratio to each peer
(below 1.0: the engine is faster).

Run: .venv/bin/python bench/handshake.py [--batches N] [--batch-size N]
"""
import argparse
import os
import queue
import statistics
import sys
import threading
import time

os.environ.setdefault("AGNO_TELEMETRY", "false")

from loguru import logger

import kestrun.engine.thread_engine as te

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=30)
    parser.add_argument("--batch-size", type=int, default=2000)
    args = parser.parse_args()
    logger.remove()  # creation and stop lines would only add noise to the figures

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
