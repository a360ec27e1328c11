"""Trees whose actions wait for I/O, measured side by side in one run against
asyncio.gather of the same coroutines (each awaits asyncio.sleep(0.1) once).

  wake        one tree whose async action sleeps 20 ms: how long after the awaitable
              ends its caller's tick_until_success returns (median, p99)
  N trees     against gather of N coroutines, wall time and CPU per await:
                AsyncEngine, one gather    kestrun.aio: one asyncio.gather of
                                           tick_until_success over every tree
                one blocking caller        tick_once on every tree (each returns
                                           RUNNING at once), then tick_until_success
                                           on each in turn: two round trips a tree
                N blocking callers         a caller thread per tree (up to 1,000 trees)
                SequentialEngine           N engines ticked by one thread
              the process's threads while every tree waits, and its memory (RSS, PSS)
              once the trees are made; per tree: the process's voluntary context
              switches (every thread's sleeps: for a command, a wake-up, the GIL) and
              the ticks tick_until_success took (2 when no periodic re-tick came
              between the start and the end of the await); and the seconds the run
              spent in the garbage collector
  round trip  await aengine.tick_once(tree) from 1, 16 and 1,000 tasks on one loop,
              against engine.tick_once from as many threads, and against
              loop.run_in_executor around the blocking call (each caller its own tree)

--old-handover runs the async actions' hand-over of the previous release (from git's
main branch) in place of the current one, for figures before and after.
--gc-freeze moves every object made before a case's run (the trees among them) out of
the collector's reach (gc.freeze), to show what full collections cost the run.

Run: taskset -c 8-11 .venv/bin/python bench/async_actions.py [--trees 1000 10000] [--old-handover] [--gc-freeze]
"""

import argparse
import asyncio
import gc
import os
import resource
import statistics
import subprocess
import sys
import threading
import time
import types
from concurrent.futures import ThreadPoolExecutor

os.environ.setdefault("AGNO_TELEMETRY", "false")

from loguru import logger

import kestrun.engine.thread_engine as te
from kestrun.aio import AsyncEngine
from kestrun.core import NodeStatus
from kestrun.engine.sequential_engine import SequentialEngine
from kestrun.nodes import _async_actions

WAIT = 0.1
XML = '<root BTCPP_format="4"><BehaviorTree ID="Waiting"><Wait/></BehaviorTree></root>'
INSTANT = '<root BTCPP_format="4"><BehaviorTree ID="Instant"><AlwaysSuccess/></BehaviorTree></root>'


def use_old_handover():
    """The hand-over module as main has it, found by the core under the same name."""
    global _async_actions
    text = subprocess.run(["git", "show", "main:src/kestrun/nodes/_async_actions.py"], capture_output=True,
                          text=True, check=True, cwd=os.path.dirname(os.path.abspath(__file__))).stdout
    module = types.ModuleType("kestrun.nodes._async_actions")
    exec(compile(text, "main:_async_actions.py", "exec"), module.__dict__)
    sys.modules[module.__name__] = module
    _async_actions = module


def process_threads():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def memory_mib():
    rss = pss = 0
    with open("/proc/self/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith("Rss:"):
                rss = int(line.split()[1]) / 1024
            elif line.startswith("Pss:"):
                pss = int(line.split()[1]) / 1024
    return rss, pss


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class Waits:
    """The coroutines, when each ended, and the process's threads once every one waits
    (read once, by the last to start: a /proc read in each would double gather's time)."""

    def __init__(self, seconds, count):
        self.seconds = seconds
        self.count = count
        self.ended = {}
        self.threads_seen = 0
        self.started = 0

    def counted(self):
        self.started += 1  # the GIL keeps the count
        if self.started == self.count:
            self.threads_seen = process_threads()

    async def plain_wait(self, name):
        self.counted()
        await asyncio.sleep(self.seconds)
        self.ended[name] = time.perf_counter()

    async def async_wait(self, node):
        self.counted()
        await asyncio.sleep(self.seconds)
        self.ended[node.name] = time.perf_counter()
        return NodeStatus.SUCCESS

    def blocking_wait(self, node):
        self.counted()
        time.sleep(self.seconds)
        return NodeStatus.SUCCESS


def make_trees(engine, functor, count, xml=XML):
    engine.register_action_behavior("Wait", functor, [])
    return [engine.create_tree_from_text(xml.replace("<Wait/>", f'<Wait name="w{i}"/>')) for i in range(count)]


FREEZE = False  # --gc-freeze


def voluntary_switches():
    # Every thread's, summed by the kernel: a sleep on a futex, a condition or epoll.
    return resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw


class Collections:
    """Seconds spent in the garbage collector while `counting` (on any thread: it runs
    with the GIL held, so one collection at a time)."""

    def __init__(self):
        self.counting = False
        self.seconds = 0.0
        self._began = 0.0
        gc.callbacks.append(self._heard)

    def _heard(self, phase, info):
        if not self.counting:
            return
        if phase == "start":
            self._began = time.perf_counter()
        else:
            self.seconds += time.perf_counter() - self._began


COLLECTIONS = Collections()


class Measured:
    def __init__(self):
        self.wall = self.cpu = 0.0
        self.switches = 0
        self.collecting = 0.0  # seconds in the garbage collector
        self.ticks = None  # what the tick_until_success calls returned, when counted

    def __enter__(self):
        if FREEZE:
            gc.freeze()
        self._switches = voluntary_switches()
        self._collected = COLLECTIONS.seconds
        COLLECTIONS.counting = True
        self._wall, self._cpu = time.perf_counter(), time.process_time()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self._wall
        self.cpu = time.process_time() - self._cpu
        self.switches = voluntary_switches() - self._switches
        COLLECTIONS.counting = False
        self.collecting = COLLECTIONS.seconds - self._collected
        if FREEZE:
            gc.unfreeze()


def gather_case(count):
    waits = Waits(WAIT, count)

    async def main():
        with Measured() as m:
            await asyncio.gather(*(waits.plain_wait(f"w{i}") for i in range(count)))
        return m

    m = asyncio.run(main())
    return m, waits.threads_seen, None


def thread_engine_case(kind, count):
    waits = Waits(WAIT, count)
    engine = te.ThreadEngine()
    functor = waits.blocking_wait if kind == "N blocking callers" else waits.async_wait
    trees = make_trees(engine, functor, count)
    memory = memory_mib()
    try:
        if kind == "AsyncEngine, one gather":
            aengine = AsyncEngine(engine)

            async def main():
                with Measured() as m:
                    m.ticks = await asyncio.gather(*(aengine.tick_until_success(tree) for tree in trees))
                return m

            m = asyncio.run(main())
        elif kind == "one blocking caller":
            with Measured() as m:
                for tree in trees:
                    engine.tick_once(tree)
                m.ticks = [engine.tick_until_success(tree) for tree in trees]
        else:
            callers = [threading.Thread(target=engine.tick_until_success, args=(tree,)) for tree in trees]
            with Measured() as m:
                for caller in callers:
                    caller.start()
                for caller in callers:
                    caller.join(120)
    finally:
        engine.stop_all_trees()
    return m, waits.threads_seen, memory


def sequential_case(count):
    waits = Waits(WAIT, count)
    engines = []
    for i in range(count):
        engine = SequentialEngine()
        engine.register_action_behavior("Wait", waits.async_wait, [])
        engine.create_tree_from_text(XML.replace("<Wait/>", f'<Wait name="w{i}"/>'))
        engines.append(engine)
    with Measured() as m:
        for engine in engines:
            engine.tick_once()
        for engine in engines:
            engine.tick_until_success()
    return m, waits.threads_seen, None


def single_wake(rounds=40):
    waits = Waits(0.02, 1)
    engine = te.ThreadEngine()
    try:
        tree = make_trees(engine, waits.async_wait, 1)[0]
        delays = []
        for _ in range(rounds):
            engine.tick_until_success(tree)
            delays.append(time.perf_counter() - waits.ended["w0"])
    finally:
        engine.stop_all_trees()
    return delays


def round_trips(callers, seconds=0.5):
    """Commands a second: awaited, blocking threads, run_in_executor; each caller its own tree."""
    engine = te.ThreadEngine()
    trees = [engine.create_tree_from_text(INSTANT) for _ in range(callers)]
    for tree in trees:
        engine.tick_once(tree)  # every worker built its tree
    aengine = AsyncEngine(engine)
    figures = {}
    try:
        async def awaited():
            done = [0]
            end = time.perf_counter() + seconds

            async def caller(tree):
                while time.perf_counter() < end:
                    await aengine.tick_once(tree)
                    done[0] += 1

            with Measured() as m:
                await asyncio.gather(*(caller(tree) for tree in trees))
            return done[0], m

        figures["await aengine.tick_once"] = asyncio.run(awaited())

        def blocking():
            counts = [0] * callers
            end = time.perf_counter() + seconds

            def caller(i):
                while time.perf_counter() < end:
                    engine.tick_once(trees[i])
                    counts[i] += 1

            threads = [threading.Thread(target=caller, args=(i,)) for i in range(callers)]
            with Measured() as m:
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join(seconds + 30)
            return sum(counts), m

        figures["engine.tick_once, threads"] = blocking()

        async def in_executor():
            done = [0]
            end = time.perf_counter() + seconds
            loop = asyncio.get_running_loop()
            with ThreadPoolExecutor(max_workers=callers) as pool:

                async def caller(tree):
                    while time.perf_counter() < end:
                        await loop.run_in_executor(pool, engine.tick_once, tree)
                        done[0] += 1

                with Measured() as m:
                    await asyncio.gather(*(caller(tree) for tree in trees))
            return done[0], m

        figures["run_in_executor"] = asyncio.run(in_executor())
    finally:
        engine.stop_all_trees()
    return figures


def ms(seconds):
    return f"{seconds * 1e3:.2f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trees", type=int, nargs="+", default=[1000, 10000])
    parser.add_argument("--callers", type=int, nargs="+", default=[1, 16, 1000])
    parser.add_argument("--old-handover", action="store_true")
    parser.add_argument("--gc-freeze", action="store_true")
    args = parser.parse_args()
    global FREEZE
    FREEZE = args.gc_freeze
    if args.old_handover:
        use_old_handover()
    logger.disable("kestrun")
    _async_actions.event_loop()  # started once, outside the figures
    print(f"CPUs: {sorted(os.sched_getaffinity(0))}; hand-over: {'main' if args.old_handover else 'this build'}"
          f"{'; gc.freeze() before each run' if FREEZE else ''}")
    print(f"load average before: {open('/proc/loadavg').read().split()[:3]}")

    delays = single_wake()
    print(f"wake: one tree, async action of 20 ms: answer {ms(statistics.median(delays))} after the "
          f"awaitable ended (p99 {ms(percentile(delays, 0.99))})")

    for count in args.trees:
        print(f"\n{count} trees, each awaiting asyncio.sleep({WAIT}) once")
        print(f"{'':<26}{'wall':>9}{'x gather':>10}{'CPU/await':>12}{'x gather':>10}{'threads':>9}"
              f"{'RSS MiB':>9}{'PSS MiB':>9}{'gc s':>7}{'sleeps/tree':>13}{'ticks/tree':>12}")
        base, threads, _ = gather_case(count)
        cases = [("asyncio.gather", lambda: (base, threads, None))]
        cases += [(kind, lambda kind=kind: thread_engine_case(kind, count))
                  for kind in ("AsyncEngine, one gather", "one blocking caller")]
        if count <= 1000:
            cases.append(("N blocking callers", lambda: thread_engine_case("N blocking callers", count)))
        cases.append(("SequentialEngine", lambda: sequential_case(count)))
        for kind, run in cases:
            m, threads, memory = run()
            mem = f"{memory[0]:>9.0f}{memory[1]:>9.0f}" if memory else f"{'':>18}"
            ticks = f"{statistics.mean(m.ticks):>12.2f}" if m.ticks else ""
            print(f"{kind:<26}{m.wall:>8.3f}s{m.wall / base.wall:>10.2f}{m.cpu / count * 1e6:>10.1f}us"
                  f"{m.cpu / base.cpu:>10.2f}{threads:>9}{mem}{m.collecting:>7.3f}{m.switches / count:>13.2f}{ticks}")

    print("\ntick_once round trips to a tree that answers at once (each caller its own tree)")
    print(f"{'callers':>8}{'':<2}{'how':<28}{'commands/s':>12}{'us each':>10}{'CPU us each':>13}")
    for callers in args.callers:
        for how, (done, m) in round_trips(callers).items():
            print(f"{callers:>8}  {how:<28}{done / m.wall:>12,.0f}{m.wall / done * 1e6:>10.1f}"
                  f"{m.cpu / done * 1e6:>13.1f}")
    print(f"load average after: {open('/proc/loadavg').read().split()[:3]}")


if __name__ == "__main__":
    sys.exit(main())
