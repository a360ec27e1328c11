"""A tree's status changes as node runs: from leaving IDLE to SUCCESS, FAILURE or a halt.

A run begins when a node turns RUNNING, or finishes without having been RUNNING (its
whole run inside one tick); it ends at SUCCESS or FAILURE, or at IDLE when a RUNNING node
is halted. Going back to IDLE after finishing ends nothing: it is the parent's reset.
A run that finished within one tick has no recorded start, so it is given the time of
the tree's change before it: the node's tick began after that change, and a parent's
RUNNING comes before its children's changes, so runs still nest as the tree does.
"""

from __future__ import annotations

from typing import NamedTuple

from kestrun._core import NodeStatus

_COMPLETED = (NodeStatus.SUCCESS, NodeStatus.FAILURE)


class Run(NamedTuple):
    uid: int
    start_us: int  # epoch µs
    end_us: int
    status: NodeStatus  # SUCCESS, FAILURE, or IDLE for a halt


class RunTracker:
    """Fed a tree's changes in order; tells each run's beginning and end."""

    def __init__(self, statuses: dict[int, NodeStatus], now_us: int) -> None:
        # Nodes already RUNNING when watching began: their runs began before it, at the latest now.
        self.open: dict[int, int] = {uid: now_us for uid, status in statuses.items() if status is NodeStatus.RUNNING}
        self._last_us = now_us

    def feed(self, at_us: int, uid: int, status: NodeStatus) -> tuple[int | None, Run | None]:
        """(the start of a run that began here, or None; the run that ended here, or None)."""
        began = ended = None
        start = self.open.get(uid)
        if start is None:
            if status is NodeStatus.RUNNING:
                began = self.open[uid] = at_us
            elif status in _COMPLETED:
                began = min(self._last_us, at_us)
                ended = Run(uid, began, at_us, status)
        elif status in _COMPLETED or status is NodeStatus.IDLE:
            del self.open[uid]
            ended = Run(uid, start, at_us, status)
        self._last_us = at_us
        return began, ended
