"""Many threads, one interpreter lock: the thread engine next to the pure-Python peer
(bench/python_peer.py) and to bare threads, measured side by side in one run.

  sleeper     how late a time.sleep(0.5) on one thread returns while another thread
              ticks a tree whose Python action computes for about 1 ms, tick after
              tick; the ratio is to the same loop calling the action directly
  throughput  commands/s (get_tree_status) and process CPU per command with 1, 4, 16
              and 64 callers, each driving a tree of its own; "slowest" is the
              smallest caller's share of an even split (1.0: all callers alike)
  probe       get_tree_status latency (p50/p99) on an idle tree while 100 other trees
              tick actions that sleep 1 ms, and the ticks those trees deliver as a
              share of what their sleeps allow; the 100 trees are driven either by a
              caller each sending tick_once in a loop, or by one tick_until_success
              each, ticking on the workers
  busy        the same probe beside 4 trees whose actions compute for about 1 ms a tick;
              "ticks/peer" is the ticks they get as a share of the peer's
  bystander   how late a thread's time.sleep(0.001) returns (p50/p99/max) beside 1, 4 and
              16 callers making round trips (each with a tree), against the same hand-offs
              made with queue.Queue (and the peer); the bound is 2x + 2 ms of queue.Queue's
  callgrind   (--callgrind) instructions per round trip on one CPU, with the calls of
              the interpreter's take_gil/drop_gil and of futex system calls
  perf        (--perf) GIL acquisitions and kernel wake-ups per command on each side,
              counted with perf (uprobes on take_gil/drop_gil, futex calls, sched_waking)

Run: .venv/bin/python bench/contention.py [--quick] [--callgrind] [--perf] [--only SECTION]
With KESTRUN_BENCH_ENGINE=path/to/thread_engine*.so another build of the engine module
stands in for the installed one (before and after a change, on the same machine).
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

os.environ.setdefault("AGNO_TELEMETRY", "false")

from loguru import logger

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from other_build import load_other_build  # noqa: E402

load_other_build()  # before and after, side by side

import kestrun.engine.thread_engine as te  # noqa: E402
from kestrun.core import NodeStatus
from kestrun.engine.sequential_engine import SequentialEngine
from python_peer import PythonPeerEngine  # noqa: E402

IDLE_XML = '<root BTCPP_format="4"><BehaviorTree ID="Idle"><AlwaysSuccess/></BehaviorTree></root>'
ACTION_XML = '<root BTCPP_format="4"><BehaviorTree ID="Work"><{0}/></BehaviorTree></root>'
NO_PORTS = []


# ---------------------------------------------------------------- engines side by side

class Bare:
    """Bare threads: each caller owns a SequentialEngine and calls it directly."""

    def __init__(self):
        self.trees = {}
        self.registrations = []

    def register_action_behavior(self, action_id, functor, ports):
        self.registrations.append((action_id, functor, ports))

    def create_tree_from_text(self, xml, tree_id):
        engine = SequentialEngine()
        for registration in self.registrations:
            engine.register_action_behavior(*registration)
        engine.create_tree_from_text(xml)
        self.trees[tree_id] = engine
        return tree_id

    def tick_once(self, tree_id):
        return self.trees[tree_id].tick_once()

    def tick_until_success(self, tree_id):
        return self.trees[tree_id].tick_until_success()

    def get_tree_status(self, tree_id):
        return self.trees[tree_id].get_tree_status()

    def stop_all_trees(self):
        self.trees.clear()


ENGINES = {"engine": te.ThreadEngine, "peer": PythonPeerEngine, "threads": Bare}


def start_threads(n, target, *args):
    threads = [threading.Thread(target=target, args=(i,) + args, daemon=True) for i in range(n)]
    for thread in threads:
        thread.start()
    return threads


def join_all(threads, timeout):
    deadline = time.monotonic() + timeout
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    return all(not t.is_alive() for t in threads)


# ---------------------------------------------------------------- the sleeper

def busy_action(until):
    """An action that computes for about 1 ms; SUCCESS once `until` has passed."""

    def busy(node):
        end = time.perf_counter() + 0.001
        while time.perf_counter() < end:
            pass
        return NodeStatus.SUCCESS if time.perf_counter() >= until else NodeStatus.FAILURE

    return busy


def sleeper_delay(loop, cap):
    """How long time.sleep(0.5) takes while `loop(until)` runs on another thread.

    The loop ends by itself at `until` (now + cap), so a starved sleeper costs at most cap."""
    until = time.perf_counter() + cap
    ticker = threading.Thread(target=loop, args=(until,), daemon=True)
    ticker.start()
    time.sleep(0.05)  # let the loop get going
    took = []

    def sleep():
        start = time.perf_counter()
        time.sleep(0.5)
        took.append(time.perf_counter() - start)

    sleeper = threading.Thread(target=sleep, daemon=True)
    sleeper.start()
    sleeper.join(cap + 5)
    ticker.join(cap + 5)
    return took[0] if took else float("inf")


def sleeper_loops():
    """name -> (set-up, loop(until)); set-up returns a tear-down."""

    def plain():
        def loop(until):
            busy = busy_action(until)
            while time.perf_counter() < until:
                busy(None)
        return loop, lambda: None

    def core():
        def loop(until):
            engine = SequentialEngine()
            engine.register_action_behavior("Busy", busy_action(until), NO_PORTS)
            engine.create_tree_from_text(ACTION_XML.format("Busy"))
            while time.perf_counter() < until:
                engine.tick_once()
        return loop, lambda: None

    def via(engine_class, ticking):
        def make():
            engine = engine_class()
            box = {}

            def action(node):
                return box["busy"](node)

            engine.register_action_behavior("Busy", action, NO_PORTS)
            tree = engine.create_tree_from_text(ACTION_XML.format("Busy"), "busy")
            idle = engine.create_tree_from_text(IDLE_XML, "idle")

            def loop(until):
                box["busy"] = busy_action(until)
                if ticking == "tick_once":
                    while time.perf_counter() < until:
                        engine.tick_once(tree)
                elif ticking == "get_tree_status":
                    # Short commands back to back: hand-overs many times a millisecond.
                    while time.perf_counter() < until:
                        engine.get_tree_status(idle)
                else:
                    engine.tick_until_success(tree)
            return loop, engine.stop_all_trees
        return make

    return {
        "plain Python loop calling the action": plain,
        "SequentialEngine.tick_once loop": core,
        "engine tick_once loop (caller)": via(te.ThreadEngine, "tick_once"),
        "engine tick_until_success (worker)": via(te.ThreadEngine, "tick_until_success"),
        "peer tick_once loop (caller)": via(PythonPeerEngine, "tick_once"),
        "peer tick_until_success (worker)": via(PythonPeerEngine, "tick_until_success"),
        "engine get_tree_status loop (no action)": via(te.ThreadEngine, "get_tree_status"),
        "peer get_tree_status loop (no action)": via(PythonPeerEngine, "get_tree_status"),
    }


def bench_sleeper(cap):
    print(f"\n== sleeper: time.sleep(0.5) beside a loop ticking a ~1 ms Python action, or sending"
          f" short commands (cap {cap:.0f} s)")
    results = {}
    for name, make in sleeper_loops().items():
        loop, teardown = make()
        try:
            results[name] = sleeper_delay(loop, cap)
        finally:
            teardown()
    plain = results["plain Python loop calling the action"]
    for name, took in results.items():
        capped = " (capped: starved)" if took >= cap else ""
        print(f"  {name:40s} {took:8.3f} s   x{took / plain:6.2f} of plain{capped}")
    return results


# ---------------------------------------------------------------- throughput

def run_callers(engine, trees, call, duration):
    n = len(trees)
    counts = [0] * n
    stop = threading.Event()
    go = threading.Barrier(n + 1)

    def caller(i):
        tree = trees[i]
        done = 0
        go.wait()
        while not stop.is_set():
            call(engine, tree)
            done += 1
        counts[i] = done

    threads = start_threads(n, caller)
    go.wait()
    wall0, cpu0 = time.perf_counter(), time.process_time()
    time.sleep(duration)
    stop.set()
    if not join_all(threads, 60):
        raise RuntimeError("callers did not finish")
    wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
    return counts, wall, cpu


def bench_throughput(caller_counts, duration):
    print(f"\n== throughput: get_tree_status, one tree per caller, {duration:.1f} s each")
    print(f"  {'callers':>7s} {'engine':>28s} {'peer':>28s} {'threads':>28s}")
    print(f"  {'':7s}" + "   {:>9s} {:>9s} {:>6s}".format("cmd/s", "CPU us/cmd", "slowest") * 3)
    table = {}
    for n in caller_counts:
        row = {}
        for name, engine_class in ENGINES.items():
            engine = engine_class()
            trees = [engine.create_tree_from_text(IDLE_XML, f"t{i}") for i in range(n)]
            try:
                engine.get_tree_status(trees[0])  # the workers are up
                for tree in trees:
                    engine.get_tree_status(tree)
                counts, wall, cpu = run_callers(engine, trees, lambda e, t: e.get_tree_status(t), duration)
            finally:
                engine.stop_all_trees()
            total = sum(counts)
            slowest = min(counts) / (total / n) if total else 0.0
            row[name] = (total / wall, cpu / total * 1e6 if total else float("inf"), slowest)
        table[n] = row
        cells = "".join(f"   {rate:9.0f} {cpu:9.1f} {slow:6.2f}" for rate, cpu, slow in row.values())
        print(f"  {n:7d}{cells}")
    return table


# ---------------------------------------------------------------- probe under load

def bench_probe(n_trees, duration, work="sleep"):
    what = "1 ms-sleeping actions" if work == "sleep" else "actions computing for about 1 ms"
    print(f"\n== probe: get_tree_status on an idle tree while {n_trees} trees tick {what} ({duration:.1f} s)")
    allowed = n_trees * duration / 0.001
    results = {}
    for drive in ("tick_once", "tick_until_success"):
        for name, engine_class in ENGINES.items():
            engine = engine_class()
            ticks = [0] * n_trees
            stop = threading.Event()

            def nap_for(i):
                def nap(node):
                    if work == "sleep":
                        time.sleep(0.001)
                    else:
                        end = time.perf_counter() + 0.001
                        while time.perf_counter() < end:
                            pass
                    ticks[i] += 1
                    return NodeStatus.SUCCESS if stop.is_set() else NodeStatus.FAILURE
                return nap

            for i in range(n_trees):
                engine.register_action_behavior(f"Nap{i}", nap_for(i), NO_PORTS)
            trees = [engine.create_tree_from_text(ACTION_XML.format(f"Nap{i}"), f"nap{i}") for i in range(n_trees)]
            idle = engine.create_tree_from_text(IDLE_XML, "idle")
            try:
                engine.get_tree_status(idle)
                for tree in trees:
                    engine.get_tree_status(tree)

                def driver(i):
                    if drive == "tick_once":
                        while not stop.is_set():
                            engine.tick_once(trees[i])
                    else:
                        engine.tick_until_success(trees[i])

                drivers = start_threads(n_trees, driver)
                time.sleep(0.2)  # every driver is going
                start_ticks = sum(ticks)
                latencies = []
                t0 = time.perf_counter()
                while time.perf_counter() - t0 < duration:
                    start = time.perf_counter()
                    engine.get_tree_status(idle)
                    latencies.append(time.perf_counter() - start)
                    time.sleep(0.001)
                window = time.perf_counter() - t0
                delivered = sum(ticks) - start_ticks
                stop.set()
                if not join_all(drivers, 60):
                    raise RuntimeError("drivers did not finish")
            finally:
                engine.stop_all_trees()
            latencies.sort()
            p50 = latencies[len(latencies) // 2]
            p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
            share = delivered / (n_trees * window / 0.001)
            results[(drive, name)] = (p50, p99, share, len(latencies))
    print(f"  {'driven by':20s} {'':8s} {'p50 ms':>8s} {'p99 ms':>8s} {'ticks share':>12s} {'probes':>7s}"
          f" {'ticks/peer':>10s}")
    for (drive, name), (p50, p99, share, probes) in results.items():
        peer = results[(drive, "peer")][2]
        print(f"  {drive:20s} {name:8s} {p50 * 1e3:8.3f} {p99 * 1e3:8.3f} {share:12.1%} {probes:7d}"
              f" {share / peer if peer else float('nan'):10.2f}")
    del allowed
    return results


# ---------------------------------------------------------------- bystander

def bystander_delays(duration):
    """A thread's time.sleep(0.001) loop for `duration`: how late each sleep returned (s)."""
    late = []
    end = time.perf_counter() + duration
    while (start := time.perf_counter()) < end:
        time.sleep(0.001)
        late.append(time.perf_counter() - start - 0.001)
    return late


def queue_pairs(n):
    """n callers' round trips done with queue.Queue, each with a serving thread: the
    same hand-offs as the engine's, the way plain Python makes them."""
    import queue

    pairs = [(queue.Queue(), queue.Queue()) for _ in range(n)]

    def serve(i):
        requests, replies = pairs[i]
        while requests.get() is not None:
            replies.put(STATUS)

    servers = start_threads(n, serve)

    def call(pair):
        pair[0].put(1)
        return pair[1].get()

    def stop():
        for requests, _ in pairs:
            requests.put(None)
        join_all(servers, 10)

    return pairs, call, stop


def bystander_beside(kind, n_callers, duration):
    """(late sleeps, round trips) of a bystander beside n callers making round trips."""
    if kind == "queue.Queue":
        targets, call, stop_all = queue_pairs(n_callers)
    else:
        engine = ENGINES[kind]()
        targets = [engine.create_tree_from_text(IDLE_XML, f"t{i}") for i in range(n_callers)]
        for tree in targets:
            engine.get_tree_status(tree)
        call, stop_all = (lambda tree: engine.get_tree_status(tree)), engine.stop_all_trees
    stop = threading.Event()
    counts = [0] * n_callers

    def caller(i):
        target, done = targets[i], 0
        while not stop.is_set():
            call(target)
            done += 1
        counts[i] = done

    try:
        callers = start_threads(n_callers, caller)
        time.sleep(0.05)
        late = []
        watcher = threading.Thread(target=lambda: late.extend(bystander_delays(duration)), daemon=True)
        watcher.start()
        watcher.join(duration + 30)
        stop.set()
        if not join_all(callers, 30):
            raise RuntimeError("callers did not finish")
    finally:
        stop_all()
    return late, sum(counts)


def bench_bystander(duration, rounds):
    print(f"\n== bystander: a thread looping on time.sleep(0.001) for {duration:.1f} s beside callers making"
          f" round trips, each with a tree (or a queue.Queue pair) of its own; {rounds} rounds, interleaved")
    alone = bystander_delays(duration)
    print(f"  alone: p99 late {statistics.quantiles(alone, n=100)[98] * 1e3:.3f} ms, {len(alone)} sleeps")
    print(f"  {'callers':>7s} {'beside':12s} {'p50 ms':>8s} {'p99 ms':>8s} {'max ms':>8s} {'sleeps':>7s}"
          f" {'round trips/s':>13s}  p99 vs queue.Queue (bound 2x + 2 ms)")
    results = {}
    for n in (1, 4, 16):
        for r in range(rounds):
            for kind in ("queue.Queue", "engine", "peer"):
                late, trips = bystander_beside(kind, n, duration)
                p = statistics.quantiles(late, n=100)
                results.setdefault((n, kind), []).append((p[49], p[98], max(late), len(late), trips / duration))
            control = results[(n, "queue.Queue")][-1][1]
            for kind in ("queue.Queue", "engine", "peer"):
                p50, p99, top, sleeps, rate = results[(n, kind)][-1]
                verdict = "" if kind == "queue.Queue" else (
                    f"x{p99 / control:5.2f}  {'within' if p99 <= 2 * control + 0.002 else 'OUTSIDE'}")
                print(f"  {n:7d} {kind:12s} {p50 * 1e3:8.3f} {p99 * 1e3:8.3f} {top * 1e3:8.2f} {sleeps:7d}"
                      f" {rate:13.0f}  {verdict}", flush=True)
    return results


# ---------------------------------------------------------------- callgrind

CHILD_ENGINES = ("engine", "simplequeue", "peer")


STATUS = {"status": None, "tick_count": 0, "nodes": []}


class InstantEngine:
    """A tree engine that answers at once (as in bench/handshake.py): the round trip alone."""

    def register_action_behavior(self, action_id, functor, ports):
        pass

    def create_tree_from_text(self, xml_text):
        pass

    def get_tree_status(self):
        return STATUS


def name_this_thread(name):
    """Names the OS thread (what perf shows as its comm)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(15, name.encode(), 0, 0, 0)  # PR_SET_NAME


def child_round_trips(which, n, callers=0):
    """Runs n round trips of `which` (in a child, under callgrind or perf); with callers
    > 0, spread over that many threads named "caller", each with a tree of its own. The
    loops call the operations themselves, so that no frame of ours is counted."""
    import queue

    logger.remove()
    if which in ("engine", "peer"):
        if which == "engine":
            te.SequentialEngine = InstantEngine
            engine = te.ThreadEngine()
        else:
            engine = PythonPeerEngine(InstantEngine)
        trees = [engine.create_tree_from_text(IDLE_XML, f"t{i}") for i in range(max(1, callers))]
        status = engine.get_tree_status

        def run(tree, count):
            for _ in range(count):
                status(tree)

        stop = engine.stop_all_trees
    else:
        status_engine = InstantEngine()
        requests, responses = queue.SimpleQueue(), queue.SimpleQueue()

        def serve():
            while requests.get() is not None:
                responses.put(status_engine.get_tree_status())

        worker = threading.Thread(target=serve)
        worker.start()
        trees = [None]

        def run(tree, count):
            put, get = requests.put, responses.get
            for _ in range(count):
                put(1)
                get()

        def stop():
            requests.put(None)
            worker.join()
    for tree in trees:  # warm-up, also in the run with n = 0 extra
        run(tree, 200)
    if callers == 0:
        run(trees[0], n)
    else:
        def caller(i):
            name_this_thread("caller")
            run(trees[i], n // callers)

        join_all(start_threads(callers, caller), 600)
    stop()


# "syscall" counts our own futex calls (glibc's locks make theirs inline).
CALLGRIND_FUNCTIONS = {"take_gil": "take_gil", "drop_gil": "drop_gil", "futex calls": "syscall"}


def parse_callgrind(path):
    names, calls, total = {}, {}, None
    current_cfn = None
    pattern = re.compile(r"^c?fn=\((\d+)\)(?: (.*))?$")
    with open(path, encoding="utf-8", errors="replace") as out:
        for line in out:
            if line.startswith(("fn=", "cfn=")):
                match = pattern.match(line.strip())
                if match:
                    ident, name = match.groups()
                    if name:
                        names[ident] = name
                    if line.startswith("cfn="):
                        current_cfn = names.get(ident)
            elif line.startswith("calls="):
                count = int(line.split("=", 1)[1].split()[0])
                if current_cfn is not None:
                    calls[current_cfn] = calls.get(current_cfn, 0) + count
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split(":", 1)[1].split()[0])
    return total, calls


def callgrind_run(which, n, workdir):
    out = os.path.join(workdir, f"cg.{which}.{n}")
    # The first CPU this process may use, not CPU 0, which may be kept for other work.
    cpu = str(min(os.sched_getaffinity(0)))
    cmd = ["taskset", "-c", cpu, "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
           sys.executable, os.path.abspath(__file__), "--child", which, str(n)]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=1800)
    return parse_callgrind(out)


def bench_callgrind(n):
    print(f"\n== callgrind: per get_tree_status round trip to a tree that answers at once, pinned to one"
          f" CPU (difference of runs with 0 and {n} round trips)")
    results = {}
    with tempfile.TemporaryDirectory() as workdir:
        for which in CHILD_ENGINES:
            (base, base_calls), (full, full_calls) = callgrind_run(which, 0, workdir), callgrind_run(which, n, workdir)
            per = {label: (full_calls.get(fn, 0) - base_calls.get(fn, 0)) / n
                   for label, fn in CALLGRIND_FUNCTIONS.items()}
            results[which] = ((full - base) / n, per)
    for which, (instr, per) in results.items():
        counts = "  ".join(f"{label} {value:4.2f}" for label, value in per.items())
        print(f"  {which:12s} {instr:8.0f} instructions   {counts}")
    return results


# ---------------------------------------------------------------- perf counts

def perf_tally(events, runs, callers, workdir):
    """Events per side of one run of `runs` commands: {(what, side): count}. Callers
    are the threads named "caller"; everything else counts as the workers' side."""
    data = os.path.join(workdir, f"perf.{runs}")
    subprocess.run(["perf", "record", "-q", "-e", events, "-o", data, "--", sys.executable,
                    os.path.abspath(__file__), "--child", "engine", str(runs), str(callers)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    script = subprocess.run(["perf", "script", "-i", data, "-F", "comm,event,trace"],
                            check=True, capture_output=True, text=True).stdout
    tally = {}
    for line in script.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        comm, event = parts[0], parts[1].rstrip(":").split(":")[-1]
        if event == "sched_waking":
            woken = re.search(r"comm=(\S+)", line)
            if not woken:
                continue
            key, side = "kernel wake-ups received", woken.group(1) == "caller"
        elif event == "sys_enter_futex":
            op = re.search(r"op: (0x[0-9a-f]+)", line)
            code = int(op.group(1), 16) & 0x7F if op else -1
            key = {0: "futex waits (sleeps)", 9: "futex waits (sleeps)",
                   1: "futex wakes", 10: "futex wakes"}.get(code, "futex other")
            side = comm == "caller"
        else:
            key, side = f"{event} (GIL)", comm == "caller"
        tally[(key, "caller" if side else "worker")] = tally.get((key, "caller" if side else "worker"), 0) + 1
    return tally


def perf_counts(n, callers):
    """GIL acquisitions, futex calls and wake-ups per command, by side, with perf.

    Two runs: the uprobes on take_gil/drop_gil cost a microsecond or so a hit, which
    changes how often a spin succeeds, so the sleeps and wake-ups come from a run
    with system-call and scheduler tracepoints only."""
    libpython = None
    with open("/proc/self/maps") as maps:
        for line in maps:
            if "libpython3" in line:
                libpython = line.split()[-1]
                break
    if not libpython:
        print("  (no shared libpython: perf probes skipped)")
        return None
    for fn in ("take_gil", "drop_gil"):
        subprocess.run(["perf", "probe", "-q", "-x", libpython, fn], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    per = {}
    with tempfile.TemporaryDirectory() as workdir:
        for events in ("probe_libpython3:take_gil,probe_libpython3:drop_gil",
                       "syscalls:sys_enter_futex,sched:sched_waking"):
            base, full = perf_tally(events, 0, callers, workdir), perf_tally(events, n, callers, workdir)
            for key in set(base) | set(full):
                per[key] = (full.get(key, 0) - base.get(key, 0)) / n
    print(f"\n== perf: per get_tree_status command to a tree that answers at once, {callers} caller(s)"
          f" with a tree each, {n} commands")
    print(f"  {'':32s} {'caller':>8s} {'worker':>8s}")
    for what in sorted({key for key, _ in per}):
        print(f"  {what:32s} {per.get((what, 'caller'), 0):8.2f} {per.get((what, 'worker'), 0):8.2f}")
    return per


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter runs, for a first look")
    parser.add_argument("--callgrind", action="store_true", help="also count instructions under callgrind (slow)")
    parser.add_argument("--callgrind-round-trips", type=int, default=5000)
    parser.add_argument("--perf", action="store_true", help="also count GIL acquisitions and wake-ups with perf")
    parser.add_argument("--only", choices=("sleeper", "throughput", "probe", "busy", "bystander", "none"),
                        action="append")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child_round_trips(args.child[0], int(args.child[1]), int(args.child[2]) if len(args.child) > 2 else 0)
        return
    logger.remove()  # creation and stop lines would only add noise to the figures
    quick = args.quick
    only = set(args.only or ("sleeper", "throughput", "probe", "busy", "bystander"))
    print(f"cpus: {os.cpu_count()}  usable: {len(os.sched_getaffinity(0))}  python: {sys.version.split()[0]}  "
          f"switch interval: {sys.getswitchinterval() * 1e3:.1f} ms")
    if "sleeper" in only:
        bench_sleeper(cap=3.0 if quick else 10.0)
    if "throughput" in only:
        bench_throughput((1, 4, 16, 64), 0.5 if quick else 1.5)
    if "probe" in only:
        bench_probe(100, 1.0 if quick else 2.0)
    if "busy" in only:
        bench_probe(4, 1.0 if quick else 2.0, work="compute")
    if "bystander" in only:
        bench_bystander(1.0 if quick else 2.0, 1 if quick else 3)
    if args.callgrind:
        bench_callgrind(args.callgrind_round_trips)
    if args.perf:
        for callers in (1, 16):
            perf_counts(32000, callers)


if __name__ == "__main__":
    main()
