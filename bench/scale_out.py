"""ThreadEngine against RayEngine on this machine, side by side in one run.

  compute   aggregate ticks per second of 16 trees whose one action does a fixed
            amount of pure-Python work (a loop count calibrated on one thread to
            about 10 ms, then about 1 ms), each tree driven by a caller thread of
            its own; ThreadEngine, RayEngine, and the ratio. With --scaling also
            RayEngine at 1, 2, 4, 8 and 16 trees (one core's work each).
            At 1 ms the caller side's cost decides: printed per call, next to a
            straightforward layer (one generic actor method taking the command
            record, the way the thread engine hands a command to its worker).
  roundtrip median round trip of tick_once through RayEngine against a bare Ray
            actor method that ticks the same tree, and their ratio.
  start     start time and memory (PSS of the actor processes) per tree for
            --trees trees against as many bare Ray actors. A Ray actor is a
            process of about 50 MiB, so 1,000 of either need about 50 GiB: the
            default is 100; give --trees 1000 on a machine that has the memory.

Ray runs locally on loopback, without dashboard or usage reporting.
Run: .venv/bin/python bench/scale_out.py [--seconds S] [--trees N] [--scaling] [--only PART ...]
"""
import argparse
import os
import statistics
import threading
import time

os.environ.setdefault("AGNO_TELEMETRY", "false")
os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
# Keeps every Ray service of this run on 127.0.0.1 (must be set before Ray is imported).
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")

import ray  # noqa: E402
from loguru import logger  # noqa: E402

from kestrun.core import NodeStatus  # noqa: E402
from kestrun.engine.ray_engine import RayEngine  # noqa: E402
from kestrun.engine.sequential_engine import SequentialEngine  # noqa: E402
from kestrun.engine.thread_engine import ThreadEngine  # noqa: E402

TREES = 16
WORK_TREE = '<root BTCPP_format="4"><BehaviorTree ID="W"><Work/></BehaviorTree></root>'
PLAIN_TREE = '<root BTCPP_format="4"><BehaviorTree ID="P"><AlwaysSuccess/></BehaviorTree></root>'
PID_TREE = '<root BTCPP_format="4"><BehaviorTree ID="PidTree"><Pid pid="{pid}"/></BehaviorTree></root>'
PID_PORTS = [{"name": "pid", "type": "object", "direction": "output", "description": ""}]


# ---------------------------------------------------------------- work

def spin(loops):
    total = 0
    for i in range(loops):
        total += i * i
    return total


def calibrate(seconds):
    """The loop count that takes `seconds` on one thread, alone (best of several runs)."""
    loops = 100_000
    best = min(_timed(spin, loops) for _ in range(5))
    return max(1, int(loops * seconds / best))


def _timed(fn, *args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def work_action(loops):
    def work(node):
        spin(loops)
        return NodeStatus.SUCCESS
    return work


def drive(calls, seconds):
    """Each call on a thread of its own, repeated for `seconds`: (calls per second in
    all, CPU seconds this process spent per call)."""
    counts = [0] * len(calls)
    start_line = threading.Barrier(len(calls) + 1)
    deadline = [0.0]

    def loop(k):
        call = calls[k]
        call()  # warm-up, outside the window
        start_line.wait()
        n = 0
        while time.perf_counter() < deadline[0]:
            call()
            n += 1
        counts[k] = n

    threads = [threading.Thread(target=loop, args=(k,), daemon=True) for k in range(len(calls))]
    for thread in threads:
        thread.start()
    deadline[0] = time.perf_counter() + 3600
    start_line.wait()
    cpu = time.process_time()
    begin = time.perf_counter()
    deadline[0] = begin + seconds
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - begin
    cpu = time.process_time() - cpu
    total = sum(counts)
    return total / elapsed, cpu / max(total, 1)


# ---------------------------------------------------------------- peers

@ray.remote(num_cpus=0.01)
class BareTree:
    """A tree in a plain Ray actor: what RayEngine does, without RayEngine."""

    def __init__(self, xml_text, registrations=()):
        self.engine = SequentialEngine()
        for entry in registrations:
            self.engine.register_action_behavior(*entry)
        self.engine.create_tree_from_text(xml_text)

    def tick_once(self):
        return self.engine.tick_once()

    def serve(self, command):
        # The straightforward layer: the command record as the thread engine's
        # worker receives it, one generic method for every command type.
        if command["type"] == "tick_once":
            return ("tick_once", command["tree_id"], self.engine.tick_once())
        return ("error", command["tree_id"], f"未知命令类型: {command['type']}")


@ray.remote(num_cpus=0.01)
class BareActor:
    def pid(self):
        return os.getpid()


def end_actors(actors):
    """Ends idle actors the way RayEngine.stop_tree does, and waits until they are gone."""
    ray.wait([a.__ray_terminate__.remote() for a in actors], num_returns=len(actors), timeout=120)


def straightforward_tick(actor, tree_id):
    def call():
        kind, _, value = ray.get(actor.serve.remote({"type": "tick_once", "tree_id": tree_id, "params": {}}))
        if kind == "error":
            raise RuntimeError(value)
        return value
    return call


# ---------------------------------------------------------------- parts

def part_compute(ray_engine, seconds, scaling):
    print("\n== aggregate ticks per second, 16 trees, one caller thread each")
    print(f"{'work per tick':>14} {'ThreadEngine':>13} {'RayEngine':>10} {'ratio':>6} "
          f"{'straightforward':>16} {'RayEngine caller CPU/call':>26} {'straightforward':>16}")
    for target in (0.010, 0.001):
        loops = calibrate(target)
        measured = min(_timed(spin, loops) for _ in range(5))

        thread_engine = ThreadEngine()
        thread_engine.register_action_behavior("Work", work_action(loops), [])
        ids = [thread_engine.create_tree_from_text(WORK_TREE) for _ in range(TREES)]
        threaded, _ = drive([lambda t=t: thread_engine.tick_once(t) for t in ids], seconds)
        thread_engine.stop_all_trees()

        engine = ray_engine()
        engine.register_action_behavior("Work", work_action(loops), [])
        ids = [engine.create_tree_from_text(WORK_TREE) for _ in range(TREES)]
        rayed, ray_cpu = drive([lambda t=t: engine.tick_once(t) for t in ids], seconds)
        engine.stop_all_trees()

        bare = [BareTree.remote(WORK_TREE, [("Work", work_action(loops), [])]) for _ in range(TREES)]
        plain, plain_cpu = drive([straightforward_tick(a, f"t{k}") for k, a in enumerate(bare)], seconds)
        end_actors(bare)

        print(f"{measured * 1e3:>11.2f} ms {threaded:>13.0f} {rayed:>10.0f} {rayed / threaded:>5.1f}x "
              f"{plain:>16.0f} {ray_cpu * 1e6:>23.0f} us {plain_cpu * 1e6:>13.0f} us")

    if scaling:
        loops = calibrate(0.010)
        print("\n== RayEngine at ~10 ms per tick, by number of trees (each a core's work)")
        print(f"{'trees':>6} {'ticks/s':>8} {'per tree':>9}")
        for n in (1, 2, 4, 8, 16):
            engine = ray_engine()
            engine.register_action_behavior("Work", work_action(loops), [])
            ids = [engine.create_tree_from_text(WORK_TREE) for _ in range(n)]
            rate, _ = drive([lambda t=t: engine.tick_once(t) for t in ids], seconds)
            engine.stop_all_trees()
            print(f"{n:>6} {rate:>8.0f} {rate / n:>9.1f}")


def median_call(call, rounds=15, size=100):
    for _ in range(size):
        call()
    means = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(size):
            call()
        means.append((time.perf_counter() - start) / size)
    return statistics.median(means)


def part_roundtrip(ray_engine):
    print("\n== round trip of tick_once on a one-node tree (median of batches, interleaved)")
    engine = ray_engine()
    tree_id = engine.create_tree_from_text(PLAIN_TREE)
    bare = BareTree.remote(PLAIN_TREE)
    ray.get(bare.tick_once.remote())
    ours, theirs, ratios = [], [], []
    for _ in range(15):  # interleaved, so that both see the same machine
        ours.append(median_call(lambda: engine.tick_once(tree_id), rounds=1, size=50))
        theirs.append(median_call(lambda: ray.get(bare.tick_once.remote()), rounds=1, size=50))
        ratios.append(ours[-1] / theirs[-1])
    ratio = statistics.median(ratios)
    ours, theirs = statistics.median(ours), statistics.median(theirs)
    engine.stop_all_trees()
    end_actors([bare])
    print(f"RayEngine.tick_once {ours * 1e6:8.0f} us   bare actor method {theirs * 1e6:8.0f} us   "
          f"ratio {ratio:.2f} (median of 15 interleaved pairs)")


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def wait_gone(pids, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{p}") for p in pids):
        time.sleep(0.1)


def part_start(ray_engine, count):
    print(f"\n== start and memory, {count} trees against {count} bare actors")

    def pid_action(node):
        node.setOutput("pid", os.getpid())
        return NodeStatus.SUCCESS

    engine = ray_engine()
    engine.register_action_behavior("Pid", pid_action, PID_PORTS)
    begin = time.perf_counter()
    ids = [engine.create_tree_from_text(PID_TREE) for _ in range(count)]
    created = time.perf_counter() - begin
    for tree_id in ids:
        engine.tick_once(tree_id)
    ready = time.perf_counter() - begin
    pids = [engine.get_blackboard_data(t, "pid") for t in ids]
    tree_pss = sum(pss_kib(p) for p in pids) / count
    begin = time.perf_counter()
    engine.stop_all_trees()
    stopped = time.perf_counter() - begin
    wait_gone(pids)

    begin = time.perf_counter()
    actors = [BareActor.remote() for _ in range(count)]
    bare_created = time.perf_counter() - begin
    bare_pids = ray.get([a.pid.remote() for a in actors])
    bare_ready = time.perf_counter() - begin
    bare_pss = sum(pss_kib(p) for p in bare_pids) / count
    end_actors(actors)
    wait_gone(bare_pids)

    print(f"{'':>12} {'created':>10} {'all ready':>10} {'per tree':>10} {'PSS/tree':>10}")
    print(f"{'RayEngine':>12} {created:>9.2f}s {ready:>9.2f}s {ready / count * 1e3:>8.1f}ms "
          f"{tree_pss / 1024:>7.1f}MiB   (stop_all_trees {stopped:.2f}s)")
    print(f"{'bare actors':>12} {bare_created:>9.2f}s {bare_ready:>9.2f}s {bare_ready / count * 1e3:>8.1f}ms "
          f"{bare_pss / 1024:>7.1f}MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="measuring window of each throughput figure")
    parser.add_argument("--trees", type=int, default=100, help="trees (and bare actors) for the start figures")
    parser.add_argument("--scaling", action="store_true", help="also RayEngine at 1..16 trees")
    parser.add_argument("--only", nargs="*", choices=["compute", "roundtrip", "start"],
                        default=["compute", "roundtrip", "start"])
    args = parser.parse_args()
    logger.remove()  # the engines' info lines would swamp the figures
    ray.init(include_dashboard=False)
    cores = int(ray.cluster_resources().get("CPU", 0))
    print(f"local Ray on {cores} cores, Python work calibrated on one thread; "
          f"load average before: {os.getloadavg()[0]:.1f}")
    if "compute" in args.only:
        part_compute(RayEngine, args.seconds, args.scaling)
    if "roundtrip" in args.only:
        part_roundtrip(RayEngine)
    if "start" in args.only:
        part_start(RayEngine, args.trees)
    print(f"load average after: {os.getloadavg()[0]:.1f} (other work on the machine skews every Ray figure)")
    ray.shutdown()


if __name__ == "__main__":
    main()
