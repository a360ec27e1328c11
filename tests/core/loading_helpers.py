"""Helpers for the loading tests: large descriptions and how long loading them takes."""

import threading
import time


def fanout_xml(levels, remappings):
    """Each of `levels` trees uses the next twice, each use remapping `remappings` keys.

    The expanded tree holds 2**levels uses of the last tree, and the description only
    2 * levels SubTree elements: loading it costs what expanding it costs.
    """
    remap = " ".join(f'k{i}="{{k{i}}}"' for i in range(remappings))
    trees = [
        f'<BehaviorTree ID="L{level}"><Sequence>'
        f'<SubTree ID="L{level + 1}" {remap}/><SubTree ID="L{level + 1}" {remap}/>'
        "</Sequence></BehaviorTree>"
        for level in range(levels)
    ]
    trees.append(f'<BehaviorTree ID="L{levels}"><SetBlackboard output_key="k0" value="leaf"/></BehaviorTree>')
    return f'<root BTCPP_format="4" main_tree_to_execute="L0">{"".join(trees)}</root>'


def best_load_seconds(engine, text, runs=3):
    """The fastest of a few loads of `text`: the least disturbed by whatever else the machine does."""
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        engine.create_tree_from_text(text)
        best = min(best, time.perf_counter() - start)
    return best


class Counter(threading.Thread):
    """Counts in pure Python until stopped: how far it gets shows whether it could run."""

    def __init__(self):
        super().__init__(daemon=True)
        self.count = 0
        self.running = True

    def run(self):
        while self.running:
            self.count += 1

    def stop(self):
        self.running = False
        self.join(5)


def progress_during(action):
    """How far a counting thread gets per second while `action` runs, against while it sleeps.

    About 1 when `action` lets other threads run, about 0 when it holds the GIL throughout.
    """
    counter = Counter()
    counter.start()
    try:
        time.sleep(0.02)
        before, start = counter.count, time.perf_counter()
        action()
        busy_rate = (counter.count - before) / (time.perf_counter() - start)
        before, start = counter.count, time.perf_counter()
        time.sleep(0.1)
        idle_rate = (counter.count - before) / (time.perf_counter() - start)
    finally:
        counter.stop()
    return busy_rate / idle_rate
