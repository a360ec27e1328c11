"""What a StatisticsObserver costs a tick, per transition, beside the same tree unobserved.

The tree: a Sequence of 1,000 AlwaysSuccess leaves; each tick makes 2,002 transitions (every
leaf SUCCESS, then back to IDLE as the Sequence ends; the Sequence RUNNING and SUCCESS). Three
engines are ticked in turns, in this run:
  unobserved   nobody observes the tree
  closed       a StatisticsObserver was made and closed: the recording it started is gone
  observed     a StatisticsObserver lives: the tick writes each transition into its ring
Printed: nanoseconds per transition for each, and the ratios to the unobserved tree; then
the reader's side, statistics() folding a round's transitions into the counts (Python, on
the reading thread), per transition.

    .venv/bin/python bench/testing_statistics.py
"""

import time

from kestrun.engine.sequential_engine import SequentialEngine
from kestrun.monitor import StatisticsObserver

LEAVES = 1000
TRANSITIONS_PER_TICK = 2 * LEAVES + 2
TICKS = 20  # 40,040 transitions a round: below the observer's ring of 65,536
ROUNDS = 15
XML = f'<root BTCPP_format="4"><BehaviorTree ID="Main"><Sequence>{"<AlwaysSuccess/>" * LEAVES}</Sequence></BehaviorTree></root>'


def engine():
    made = SequentialEngine()
    made.create_tree_from_text(XML)
    return made


def main():
    unobserved, closed, observed = engine(), engine(), engine()
    StatisticsObserver(closed).close()
    observer = StatisticsObserver(observed)
    runs = {
        "unobserved": lambda: unobserved.tick_n_times(TICKS),
        "closed": lambda: closed.tick_n_times(TICKS),
        "observed": lambda: observed.tick_n_times(TICKS),
    }
    best = dict.fromkeys(runs, float("inf"))
    fold = float("inf")
    for _ in range(ROUNDS):
        for name, run in runs.items():  # in turns, so that the machine's moods fall on all three
            start = time.perf_counter()
            run()
            best[name] = min(best[name], time.perf_counter() - start)
        start = time.perf_counter()
        observer.statistics()
        fold = min(fold, time.perf_counter() - start)
    assert observer.missed == 0, "the ring overflowed: lower TICKS"
    assert observer.get_statistics("AlwaysSuccess::2").success_count == ROUNDS * TICKS
    per = {name: seconds / (TICKS * TRANSITIONS_PER_TICK) * 1e9 for name, seconds in best.items()}
    for name, ns in per.items():
        print(f"{name:>10}: {ns:6.2f} ns per transition  ({ns / per['unobserved']:.2f}x unobserved)")
    print(f"statistics(): {fold / (TICKS * TRANSITIONS_PER_TICK) * 1e9:.0f} ns per transition folded, on the reader")


if __name__ == "__main__":
    main()
