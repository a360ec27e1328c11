"""A tree of scripted leaves that records every tick and every halt, and a runner for tables of ticks."""

import ast

from kestrun.core import NodeStatus
from kestrun.engine.sequential_engine import SequentialEngine

from .core_helpers import STATUS, tree_xml


def leaves(*names):
    return "".join(f'<Leaf name="{name}"/>' for name in names)


def wrap(element, *children, **attributes):
    attrs = "".join(f' {key}="{value}"' for key, value in attributes.items())
    return f"<{element}{attrs}>{''.join(children)}</{element}>"


class Recorder:
    """An engine whose `Leaf` action returns what the plan says for the leaf's name.

    `events` lists what the last tick did, in order: a leaf's name when it was
    ticked, "~name" when it was halted.
    """

    def __init__(self):
        self.engine = SequentialEngine()
        self.engine.register_scripting_enum("RED", 1)
        self.plan = {}
        self.events = []
        self.engine.register_action_behavior("Leaf", self, [])

    def __call__(self, node):
        self.events.append(node.name)
        planned = self.plan[node.name]
        return planned.pop(0) if len(planned) > 1 else planned[0]

    def halt(self, node):
        self.events.append("~" + node.name)

    def load(self, body, *subtrees):
        self.engine.create_tree_from_text(tree_xml(body, *subtrees))

    def tick(self, plan=""):
        """`plan` is like "a=S b=SR x:=3": leaf a returns SUCCESS from now on, b SUCCESS
        once and then RUNNING; blackboard key x is set to 3 (a Python literal, else the text)."""
        for item in plan.split():
            if ":=" in item:
                key, text = item.split(":=")
                try:
                    value = ast.literal_eval(text)
                except (ValueError, SyntaxError):
                    value = text
                self.engine.set_blackboard_data(key, value)
                continue
            name, letters = item.split("=")
            self.plan[name] = [STATUS[letter] for letter in letters]
        self.events = []
        return self.engine.tick_once()

    @property
    def ticked(self):
        """The leaves the last tick ticked, in order: its events without the halts."""
        return [event for event in self.events if not event.startswith("~")]

    def statuses(self):
        return {node["name"]: node["status"] for node in self.engine.get_tree_status()["nodes"]}


def run_ticks(body, ticks, *subtrees):
    """Each tick is (plan, expected root status, events[, names IDLE afterwards])."""
    recorder = Recorder()
    recorder.load(body, *subtrees)
    for number, (plan, expected, events, *idle) in enumerate(ticks, start=1):
        status = recorder.tick(plan)
        where = f"tick {number}: {status.name} {' '.join(recorder.events)}"
        assert (status, recorder.events) == (STATUS[expected], events.split()), where
        statuses = recorder.statuses()
        for name in idle[0].split() if idle else ():
            assert statuses[name] is NodeStatus.IDLE, f"{where}: {name} should be IDLE"
    return recorder
