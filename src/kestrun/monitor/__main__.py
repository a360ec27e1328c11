"""`python -m kestrun.monitor --demo`: the monitoring page over a few trees that keep working.

The demonstration trees are ThreadEngine trees with Python actions that take a while
(RUNNING over several ticks, or blocking inside one tick), succeed, or fail now and then; a
thread per tree ticks it.
"""

from __future__ import annotations

import argparse
import random
import sys
import threading
import time
from typing import Any

USAGE = """\
The monitoring page shows every behaviour tree of a Python process, live, in a browser.
It runs inside the program that holds the trees; start it there:

    import kestrun.monitor
    page = kestrun.monitor.serve()      # 127.0.0.1, a free port
    print(page.url)                     # open it in a browser
    ...
    page.close()

To see it over demonstration trees:  python -m kestrun.monitor --demo
"""

_PATROL = """
<root BTCPP_format="4" main_tree_to_execute="Patrol">
  <BehaviorTree ID="Patrol">
    <Sequence name="patrol round">
      <Script code="round += 1"/>
      <Work name="go to dock" secs="{leg}" fail="0"/>
      <SubTree ID="Inspect" name="inspect dock" _autoremap="true"/>
      <Work name="go to shelf" secs="{leg}" fail="0.05"/>
      <SubTree ID="Inspect" name="inspect shelf" _autoremap="true"/>
      <Report name="report" note="round done" last_report="{last_report}"/>
    </Sequence>
  </BehaviorTree>
  <BehaviorTree ID="Inspect">
    <Fallback name="inspect">
      <Work name="read sensor" secs="0.4" fail="0.35"/>
      <Sequence name="recover">
        <Work name="recalibrate" secs="1.2" fail="0.1"/>
        <Work name="read again" secs="0.3" fail="0"/>
      </Sequence>
    </Fallback>
  </BehaviorTree>
</root>
"""

_PICKER = """
<root BTCPP_format="4" main_tree_to_execute="Picker">
  <BehaviorTree ID="Picker">
    <ReactiveSequence name="pick orders">
      <Check name="battery ok" fail="0.004"/>
      <Sequence name="one order">
        <Lookup name="look up order" secs="0.8"/>
        <Work name="find item" secs="0.5" fail="0.1"/>
        <Work name="pick" secs="{leg}" fail="0.05"/>
        <Work name="place" secs="0.6" fail="0"/>
        <Script code="orders := orders + 1"/>
      </Sequence>
    </ReactiveSequence>
  </BehaviorTree>
</root>
"""

_CHARGER = """
<root BTCPP_format="4" main_tree_to_execute="Charger">
  <BehaviorTree ID="Charger">
    <Sequence name="charge">
      <Check name="docked" fail="0"/>
      <Work name="charging" secs="45" fail="0"/>
      <Report name="full" note="battery full" last_report="{last_report}"/>
    </Sequence>
  </BehaviorTree>
</root>
"""

_WORK_PORTS = [
    {"name": "secs", "type": "object", "direction": "input", "description": "how long it runs"},
    {"name": "fail", "type": "object", "direction": "input", "description": "chance of failing"},
]


class _Actions:
    """The demonstration's Python actions. Each tree has a worker thread of its own, so a
    node's running state is kept per (worker thread, node name)."""

    def __init__(self) -> None:
        self._until: dict[tuple[int, str], float] = {}
        self._random = random.Random()

    def work(self, node: Any) -> Any:
        from kestrun.core import NodeStatus

        key = (threading.get_ident(), node.name)
        now = time.monotonic()
        until = self._until.get(key)
        if until is None:
            secs = float(node.getInputObject("secs"))
            self._until[key] = now + secs * self._random.uniform(0.6, 1.4)
            return NodeStatus.RUNNING
        if now < until:
            return NodeStatus.RUNNING
        del self._until[key]
        failed = self._random.random() < float(node.getInputObject("fail"))
        return NodeStatus.FAILURE if failed else NodeStatus.SUCCESS

    def halt(self, node: Any) -> None:
        self._until.pop((threading.get_ident(), node.name), None)

    def lookup(self, node: Any) -> Any:
        """A call that blocks inside its tick (a database, a service): the page shows the tree
        in this node's tick while it lasts."""
        from kestrun.core import NodeStatus

        time.sleep(float(node.getInputObject("secs")) * self._random.uniform(0.7, 1.3))  # the GIL is let go
        return NodeStatus.SUCCESS

    def check(self, node: Any) -> Any:
        from kestrun.core import NodeStatus

        failed = self._random.random() < float(node.getInputObject("fail"))
        return NodeStatus.FAILURE if failed else NodeStatus.SUCCESS

    def report(self, node: Any) -> Any:
        from kestrun.core import NodeStatus

        node.setOutput("last_report", "%s at %s" % (node.getInputString("note"), time.strftime("%H:%M:%S")))
        return NodeStatus.SUCCESS


def _make_engine(count: int) -> tuple[Any, list[str]]:
    from kestrun.engine.thread_engine import ThreadEngine

    actions = _Actions()
    engine = ThreadEngine()

    def work_action(node: Any) -> Any:
        return actions.work(node)

    # A Work node halted while RUNNING (a ReactiveSequence's condition failed) starts afresh.
    work_action.halt = actions.halt  # type: ignore[attr-defined]
    engine.register_action_behavior("Work", work_action, _WORK_PORTS)
    engine.register_action_behavior("Check", actions.check, [_WORK_PORTS[1]])
    engine.register_action_behavior("Lookup", actions.lookup, [_WORK_PORTS[0]])
    engine.register_action_behavior("Report", actions.report, [
        {"name": "note", "type": "string", "direction": "input", "description": ""},
        {"name": "last_report", "type": "string", "direction": "output", "description": ""},
    ])
    ids = []
    for i in range(count):
        # one charger (a tree that stays long in one node), the others patrol or pick
        name, xml = ("charger", _CHARGER) if i == 2 else (("patrol", _PATROL), ("picker", _PICKER))[i % 2]
        tree_id = engine.create_tree_from_text(xml, "%s-%02d" % (name, i + 1))
        engine.set_blackboard_data(tree_id, "leg", round(random.uniform(0.8, 2.5), 1))
        engine.set_blackboard_data(tree_id, "round", 0)
        engine.set_blackboard_data(tree_id, "orders", 0)
        engine.set_blackboard_data(tree_id, "robot", {"name": "unit %d" % (i + 1), "zone": "ABC"[i % 3]})
        ids.append(tree_id)
    return engine, ids


def _drive(engine: Any, tree_id: str, stop: threading.Event) -> None:
    """Ticks one tree every 100 ms while it runs and pauses after it ends (a long pause after a
    failure, so that failures stay on the page for a while)."""
    from kestrun.core import NodeStatus

    rng = random.Random()
    while not stop.is_set():
        try:
            status = engine.tick_once(tree_id)
        except Exception:
            return
        if status == NodeStatus.RUNNING:
            pause = 0.1
        elif status == NodeStatus.FAILURE:
            pause = rng.uniform(3.0, 8.0)
        else:
            pause = rng.uniform(0.3, 1.5)
        stop.wait(pause)  # the GIL is let go while waiting


def run_demo(host: str, port: int | None, count: int, recordings: str | None = None,
             allow_debug: bool = False) -> int:
    # Imported before any tree exists: without the extra there is nothing to stop.
    try:
        from kestrun.monitor.web import serve
    except ImportError as error:
        print(error, file=sys.stderr)
        return 1

    engine, ids = _make_engine(count)
    stop = threading.Event()
    drivers = [threading.Thread(target=_drive, args=(engine, tree_id, stop), name="drive-" + tree_id, daemon=True)
               for tree_id in ids]
    for thread in drivers:
        thread.start()
    page = None
    try:
        try:
            page = serve(host, 8765 if port is None else port, recordings=recordings, allow_debug=allow_debug)
        except OSError:
            if port is not None:
                raise
            page = serve(host, 0, recordings=recordings, allow_debug=allow_debug)  # the usual port is taken
        print("monitoring page: %s  (%d trees; Ctrl-C stops)" % (page.url, len(ids)), flush=True)
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    except (OSError, ValueError) as error:  # the page could not start: the trees stop too
        print("monitoring page: %s" % error, file=sys.stderr)
        return 1
    finally:
        # Whatever ends the demonstration stops its trees, so that the process ends.
        stop.set()
        if page is not None:
            page.close()
        for thread in drivers:
            thread.join(5.0)
        engine.stop_all_trees()
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m kestrun.monitor", description=USAGE,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--demo", action="store_true", help="serve the page over demonstration trees")
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1; any other "
                        "needs the token the printed URL carries)")
    parser.add_argument("--port", type=int, default=None,
                        help="port (default 8765, or a free one when that is taken; 0 picks a free one)")
    parser.add_argument("--trees", type=int, default=9, help="how many demonstration trees (default 9)")
    parser.add_argument("--recordings", default=None, metavar="FOLDER",
                        help="a folder whose .btlog files the page lists and replays")
    parser.add_argument("--allow-debug", action="store_true",
                        help="let the page set breakpoints on the demonstration trees")
    args = parser.parse_args(argv)
    if not args.demo:
        print(USAGE, end="")
        return 0
    if args.trees < 1:
        parser.error("--trees must be at least 1")
    return run_demo(args.host, args.port, args.trees, args.recordings, args.allow_debug)


if __name__ == "__main__":
    sys.exit(main())
