"""A timed tree's test on the manual clock beside the same test sleeping for real; and what the
clock's hook costs ticks that read the steady clock.

1. The test: a tree with a Delay of 50 ms, a Sleep of 100 ms and a Timeout of 150 ms over a
   Sleep of 100 ms, run to SUCCESS by tick_until_success (real time: some 250 ms), and the same
   tree on a ManualClock moved on by the test (tick_once, advance, ...). Printed: both times
   and their ratio.
2. The tick on the steady clock: a Sequence of 1,000 Timeouts, each starting and cancelling its
   timer on every tick (the timers' whole path, now behind one test of "is there a manual
   clock"), and a Sequence of 1,000 AlwaysSuccess (no timer), nanoseconds per node per tick. With KESTRUN_BENCH_CORE=path/to/_core*.so (a build
   of another commit, e.g. main), the same is measured on that build in a child process, in turns
   with this one, and the ratio printed.

    .venv/bin/python bench/testing_clock.py
"""

import importlib.util
import os
import subprocess
import sys
import time

TIMED = ('<root BTCPP_format="4"><BehaviorTree ID="Main"><Sequence>'
         '<Delay delay_msec="50"><AlwaysSuccess/></Delay><Sleep msec="100"/>'
         '<Timeout msec="150"><Sleep msec="100"/></Timeout>'
         '</Sequence></BehaviorTree></root>')
TIMEOUTS = 1000
TIMER_TREE = ('<root BTCPP_format="4"><BehaviorTree ID="Main"><Sequence>'
              + '<Timeout msec="600000"><AlwaysSuccess/></Timeout>' * TIMEOUTS
              + '</Sequence></BehaviorTree></root>')
PLAIN_TREE = ('<root BTCPP_format="4"><BehaviorTree ID="Main"><Sequence>' + '<AlwaysSuccess/>' * TIMEOUTS
              + '</Sequence></BehaviorTree></root>')
TICKS = 200
ROUNDS = 9


def core():
    """kestrun._core, or the build KESTRUN_BENCH_CORE names (in the child that measures it)."""
    path = os.environ.get("KESTRUN_BENCH_CORE_CHILD")
    if path:
        spec = importlib.util.spec_from_file_location("kestrun._core", path)
        module = importlib.util.module_from_spec(spec)
        sys.modules["kestrun._core"] = module
        spec.loader.exec_module(module)
        return module
    from kestrun import _core
    return _core


def tick_ns(xml):
    engine = core().SequentialEngine()
    engine.create_tree_from_text(xml)
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        engine.tick_n_times(TICKS)
        best = min(best, time.perf_counter() - start)
    return best / TICKS / TIMEOUTS * 1e9


def test_real():
    from kestrun.engine.sequential_engine import SequentialEngine
    engine = SequentialEngine()
    engine.create_tree_from_text(TIMED)
    start = time.perf_counter()
    engine.tick_until_success()
    return time.perf_counter() - start


def test_manual():
    from kestrun.engine.sequential_engine import SequentialEngine
    from kestrun.testing import ManualClock
    clock = ManualClock()
    engine = SequentialEngine(clock=clock)
    engine.create_tree_from_text(TIMED)
    start = time.perf_counter()
    status = engine.tick_once()
    for step in (0.05, 0.1, 0.1):
        clock.advance(step)
        status = engine.tick_once()
    assert status.name == "SUCCESS", status
    return time.perf_counter() - start


def main():
    if os.environ.get("KESTRUN_BENCH_CORE_CHILD"):
        print(tick_ns(TIMER_TREE), tick_ns(PLAIN_TREE))
        return
    real = min(test_real() for _ in range(3))
    manual = min(test_manual() for _ in range(ROUNDS))
    print(f"timed tree's test: real sleeps {real * 1e3:.1f} ms, manual clock {manual * 1e6:.1f} us "
          f"({real / manual:,.0f}x faster)")
    other = os.environ.get("KESTRUN_BENCH_CORE")
    here, there = [], []
    for _ in range(3 if other else 1):
        here.append((tick_ns(TIMER_TREE), tick_ns(PLAIN_TREE)))
        if other:
            out = subprocess.run([sys.executable, __file__], env={**os.environ, "KESTRUN_BENCH_CORE_CHILD": other},
                                 capture_output=True, text=True, timeout=120, check=True)
            there.append(tuple(float(x) for x in out.stdout.strip().splitlines()[-1].split()))
    for i, shape in enumerate(("1,000 Timeouts", "1,000 AlwaysSuccess (no timer)")):
        mine = min(run[i] for run in here)
        print(f"steady clock, {shape}: {mine:.2f} ns per node per tick", end="")
        if other:
            theirs = min(run[i] for run in there)
            print(f"; the other build {theirs:.2f} ns ({mine / theirs:.3f}x)")
        else:
            print()

if __name__ == "__main__":
    main()
