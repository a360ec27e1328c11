"""Helpers for the core tests: writing tree documents, and actions several tests register."""

import os
import signal
import threading

import pytest

from kestrun.core import NodeStatus

# A port that takes any object, as it is.
OBJECT_PORT = {"type": "object", "description": ""}
STATUS = {"R": NodeStatus.RUNNING, "S": NodeStatus.SUCCESS, "F": NodeStatus.FAILURE, "K": NodeStatus.SKIPPED}


def tree_xml(body, *subtrees, main=None):
    """A format 4 document whose first tree, "Main", is `body`; `subtrees` are (id, body) pairs.

    With subtrees, the document names its main tree ("Main" unless `main` says otherwise),
    as a description with several trees must.
    """
    main = main or ("Main" if subtrees else None)
    main_attribute = f' main_tree_to_execute="{main}"' if main else ""
    trees = [f'<BehaviorTree ID="Main">{body}</BehaviorTree>']
    trees += [f'<BehaviorTree ID="{tree_id}">{sub_body}</BehaviorTree>' for tree_id, sub_body in subtrees]
    return f'<root BTCPP_format="4"{main_attribute}>{"".join(trees)}</root>'


def copy_action(node):
    """`Copy in=... out=...`: stores its input object under its output."""
    node.setOutput("out", node.getInputObject("in"))
    return NodeStatus.SUCCESS


COPY_PORTS = [{"name": "in", "direction": "input", **OBJECT_PORT}, {"name": "out", "direction": "output", **OBJECT_PORT}]


class Interrupted(Exception):
    """What the signal handler of tick_until_success_ended_by_a_signal raises."""


def tick_until_success_ended_by_a_signal(engine):
    """engine.tick_until_success(), which a SIGUSR1 0.2 s in must end with its handler's error."""

    def interrupt(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGUSR1, interrupt)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1))
    try:
        with pytest.raises(Interrupted):
            timer.start()
            engine.tick_until_success()
    finally:
        timer.cancel()
        timer.join(timeout=5)
        signal.signal(signal.SIGUSR1, previous)
