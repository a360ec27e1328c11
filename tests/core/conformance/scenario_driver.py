"""The leaves BehaviorTree.CPP's tests use, written as Python actions, and a driver for scenarios.

A scenario is a document and a list of steps; each step drives the engine or checks it:
    ("tick", "R")            tick_once gives RUNNING (letters: I R S F K)
    ("run", "S")             tick until not RUNNING (BehaviorTree.CPP's tickWhileRunning), gives SUCCESS
    ("raises",)              the next tick raises RuntimeError
    ("set", key, value)      write the blackboard from Python
    ("reset",)               reset_tree (BehaviorTree.CPP's haltTree, memory included)
    ("plan", {name: letters}) what the named Step leaves return from now on
    ("count", {id: n})       how many times each action ID or Step name has been ticked
    ("bb", {key: value})     blackboard values (== comparison; None for a missing key)
    ("status", {name: "I"})  node statuses from get_tree_status
    ("console", [...])       what SaySomething / PrintToConsole have printed so far
    ("calls", [...])         the order in which actions were ticked (names), then forgotten
    ("events", [...])        the starts and halts of tracked actions so far
"""

import time
from collections import Counter

import pytest

from kestrun.core import NodeStatus
from kestrun.engine.sequential_engine import SequentialEngine

LETTER = {
    "I": NodeStatus.IDLE,
    "R": NodeStatus.RUNNING,
    "S": NodeStatus.SUCCESS,
    "F": NodeStatus.FAILURE,
    "K": NodeStatus.SKIPPED,
}

# Long enough for every timer in these cases (the longest is a one-second Sleep that gets halted).
RUN_DEADLINE_S = 5.0


def port(name, direction="input", default=None):
    descriptor = {"name": name, "type": "string", "direction": direction, "description": ""}
    if default is not None:
        descriptor["default"] = default
    return descriptor


def document(*trees, main=None, models=""):
    """A format 4 document of (id, body) trees; `main` names the tree to run when there are several."""
    main_attribute = f' main_tree_to_execute="{main}"' if main else ""
    bodies = "".join(f'<BehaviorTree ID="{tree_id}">{body}</BehaviorTree>' for tree_id, body in trees)
    return f'<root BTCPP_format="4"{main_attribute}>{models}{bodies}</root>'


def single(body):
    return document(("MainTree", body))


def as_bool(text):
    return str(text).strip().lower() in ("true", "1", "1.0")


class Bench:
    """An engine with BehaviorTree.CPP's test leaves registered as Python actions.

    TestA..TestF count their ticks and succeed (its RegisterTestTick). `Step` returns,
    per node name, the letters planned for it one per tick, the last one from then on;
    a plan ending in "+" starts over instead. KeepRunning is always RUNNING.
    """

    def __init__(self):
        self.engine = SequentialEngine()
        self.ticks = Counter()
        self.calls = []
        self.console = []
        self.plans = {}
        self.events = []
        for letter in "ABCDEF":
            self.action(f"Test{letter}", lambda node: NodeStatus.SUCCESS)
        self.action("Step", self._step)
        self.action("KeepRunning", lambda node: NodeStatus.RUNNING)
        self.action("SaySomething", self._say, [port("message")])
        self.action("PrintToConsole", self._print, [port("message")])

    def action(self, action_id, behaviour, ports=()):
        """Registers `behaviour`, counting its ticks under the action ID and the node name."""

        def counted(node):
            self.ticks[action_id] += 1
            if node.name != action_id:
                self.ticks[node.name] += 1
            self.calls.append(node.name)
            return behaviour(node)

        if hasattr(behaviour, "halt"):
            counted.halt = behaviour.halt  # how a Python action learns that it was halted
        self.engine.register_action_behavior(action_id, counted, list(ports))

    def tracked(self, action_id):
        """`action_id` as a StatefulActionNode: "name:start" when ticked while not RUNNING,
        "name:halted" when halted while RUNNING (its functor's halt), answering its plan by name."""
        running = set()

        class Tracked:
            def __call__(_, node):
                if node.name not in running:
                    self.events.append(f"{node.name}:start")
                status = self.answer(node.name)
                (running.add if status is NodeStatus.RUNNING else running.discard)(node.name)
                return status

            def halt(_, node):
                self.events.append(f"{node.name}:halted")
                running.discard(node.name)

        self.action(action_id, Tracked())

    def _step(self, node):
        return self.answer(node.name)

    def answer(self, name):
        """The next of the letters planned for `name`, as a status."""
        plan = self.plans[name]
        letter = plan["letters"][plan["next"]]
        if plan["next"] + 1 < len(plan["letters"]):
            plan["next"] += 1
        elif plan["cycle"]:
            plan["next"] = 0
        return LETTER[letter]

    def plan(self, plans):
        for name, letters in plans.items():
            cycle = letters.endswith("+")
            self.plans[name] = {"letters": letters.rstrip("+"), "next": 0, "cycle": cycle}

    def _say(self, node):
        # DummyNodes::SaySomething throws when its message is missing.
        self.console.append(node.getInputString("message"))
        return NodeStatus.SUCCESS

    def _print(self, node):
        # PrintToConsole fails when its message is missing.
        try:
            message = node.getInputString("message")
        except RuntimeError:
            return NodeStatus.FAILURE
        self.console.append(message)
        return NodeStatus.SUCCESS

    def load(self, xml):
        self.engine.create_tree_from_text(xml)

    def tick(self):
        return self.engine.tick_once()

    def run(self):
        """Ticks until the tree is not RUNNING, as tickWhileRunning does; bounded in time."""
        deadline = time.monotonic() + RUN_DEADLINE_S
        status = self.engine.tick_once()
        while status is NodeStatus.RUNNING:
            assert time.monotonic() < deadline, "still RUNNING after the deadline"
            time.sleep(0.001)
            status = self.engine.tick_once()
        return status

    def statuses(self):
        return {node["name"]: node["status"] for node in self.engine.get_tree_status()["nodes"]}

    def play(self, steps):
        for step in steps:
            self.do(*step)

    def play_case(self, xml, steps):
        """Loads the tree of a row of a table made by `cases` and plays its steps."""
        self.load(xml)
        self.play(steps)

    def do(self, op, *args):
        if op == "tick":
            assert self.tick() is LETTER[args[0]]
        elif op == "run":
            assert self.run() is LETTER[args[0]]
        elif op == "raises":
            try:
                self.tick()
            except RuntimeError:
                return
            raise AssertionError("the tick did not raise")
        elif op == "set":
            self.engine.set_blackboard_data(args[0], args[1])
        elif op == "reset":
            self.engine.reset_tree()
        elif op == "plan":
            self.plan(args[0])
        elif op == "count":
            assert {key: self.ticks[key] for key in args[0]} == args[0]
        elif op == "bb":
            assert {key: self.engine.get_blackboard_data(key) for key in args[0]} == args[0]
        elif op == "status":
            seen = self.statuses()
            assert {name: seen.get(name) for name in args[0]} == {n: LETTER[s] for n, s in args[0].items()}
        elif op == "console":
            assert self.console == args[0]
        elif op == "events":
            assert self.events == args[0]
        elif op == "calls":
            assert self.calls == args[0]
            self.calls.clear()
        else:
            raise ValueError(op)


def raises_at_load_or_tick(bench, xml):
    """BehaviorTree.CPP throws for these either while building or at the first tick; either is an error here."""
    try:
        bench.load(xml)
        bench.tick()
    except RuntimeError:
        return True
    return False


def cases(table, faults=None):
    """pytest params from {name: (xml, steps)}; `faults` maps a name to the fault that makes it fail today."""
    faults = faults or {}
    unknown = set(faults) - set(table)
    assert not unknown, unknown
    return [
        pytest.param(*case, id=name, marks=[pytest.mark.xfail(strict=True, reason=faults[name])] if name in faults else [])
        for name, case in table.items()
    ]
