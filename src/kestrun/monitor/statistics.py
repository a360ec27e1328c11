"""How often each node of a tree went to each status, as BehaviorTree.CPP's TreeObserver counts.

A StatisticsObserver records the tree's transitions (a ring the tick writes into, as
`record_transitions` does) from the moment it is made, and folds them into per-node counts
whenever it is read. Reading sends the tree no command and waits for no tick, so any thread
may read it at any time; a tree nobody observes pays nothing. Closing the observer (or
dropping it) stops the recording.
"""

from __future__ import annotations

import dataclasses
import threading
from typing import TYPE_CHECKING

from kestrun._core import NodeStatus, SequentialEngine
from kestrun.monitor._observe import observer as tree_observer

if TYPE_CHECKING:
    from kestrun._core import TransitionRecording, TreeObserver

# Transitions kept between two reads; beyond it the oldest are written over (see `missed`).
DEFAULT_CAPACITY = 1 << 16


@dataclasses.dataclass
class NodeStatistics:
    """One node's counts since the observer was made (BehaviorTree.CPP's NodeStatistics)."""

    # the last SUCCESS or FAILURE (IDLE before the first)
    last_result: NodeStatus = NodeStatus.IDLE
    # the status it went to last, IDLE included
    current_status: NodeStatus = NodeStatus.IDLE
    # transitions to anything but IDLE
    transitions_count: int = 0
    success_count: int = 0
    failure_count: int = 0
    skip_count: int = 0
    # when it went to current_status: seconds on time.monotonic()'s clock (None: not since made)
    last_timestamp: float | None = None


class StatisticsObserver:
    """Per-node statistics of one tree: StatisticsObserver(engine, tree_id).

    `engine` is a ThreadEngine (with the id of one of its trees) or a SequentialEngine
    (tree_id left out: its loaded tree). Uids are the tree's (depth-first, from 1); paths are
    BehaviorTree.CPP's full paths ("mysub/action_subA", an unnamed node "Sequence::1").
    """

    def __init__(self, engine: object, tree_id: str | None = None, capacity: int = DEFAULT_CAPACITY) -> None:
        if tree_id is None:
            if not isinstance(engine, SequentialEngine):
                raise TypeError("StatisticsObserver: tree_id is needed for a tree of a ThreadEngine")
            native: TreeObserver = engine.observer()
        else:
            native = tree_observer(engine, tree_id)
        self._observer = native
        self._lock = threading.Lock()
        paths = native.paths()
        self._uid_to_path = {uid: path for uid, path in enumerate(paths, 1)}
        self._path_to_uid = {path: uid for uid, path in self._uid_to_path.items()}
        self._recording: TransitionRecording | None = native.record(capacity)
        self._missed_before = 0
        self._dropped_at_close = 0
        self._stats: dict[int, NodeStatistics] = {}
        self._transitions: list[tuple[int, NodeStatus]] = []
        self._start()

    def _start(self) -> None:
        # Each node starts where it stands now; counting starts here.
        current = {uid: status for uid, status, _ in self._observer.statuses()}
        self._stats = {uid: NodeStatistics(current_status=current.get(uid, NodeStatus.IDLE))
                       for uid in self._uid_to_path}
        self._transitions = []

    def _fold(self) -> None:
        """Drains the recording into the counts (the caller holds the lock)."""
        recording = self._recording
        if recording is None:
            return
        started = recording.started_at_us
        for offset_us, uid, status in recording.drain():
            stats = self._stats[uid]
            stats.current_status = status
            stats.last_timestamp = (started + offset_us) / 1e6
            self._transitions.append((uid, status))
            if status is NodeStatus.IDLE:
                continue
            stats.transitions_count += 1
            if status is NodeStatus.SUCCESS:
                stats.last_result = status
                stats.success_count += 1
            elif status is NodeStatus.FAILURE:
                stats.last_result = status
                stats.failure_count += 1
            elif status is NodeStatus.SKIPPED:
                stats.skip_count += 1

    def statistics(self) -> dict[int, NodeStatistics]:
        """uid -> a copy of that node's statistics, up to now."""
        with self._lock:
            self._fold()
            return {uid: dataclasses.replace(stats) for uid, stats in self._stats.items()}

    def get_statistics(self, path_or_uid: str | int) -> NodeStatistics:
        """One node's statistics, by full path or by uid."""
        uid = self._uid_of(path_or_uid)
        with self._lock:
            self._fold()
            return dataclasses.replace(self._stats[uid])

    def transitions(self) -> list[tuple[str, NodeStatus]]:
        """Every transition since the observer was made (or reset), oldest first: (path, status)."""
        with self._lock:
            self._fold()
            return [(self._uid_to_path[uid], status) for uid, status in self._transitions]

    def path_to_uid(self) -> dict[str, int]:
        return dict(self._path_to_uid)

    def uid_to_path(self) -> dict[int, str]:
        return dict(self._uid_to_path)

    @property
    def missed(self) -> int:
        """Transitions written over before a read took them (the counts lack them)."""
        recording = self._recording
        return (self._dropped_at_close if recording is None else recording.dropped) - self._missed_before

    def reset(self) -> None:
        """Counts start again from here."""
        with self._lock:
            self._fold()
            self._missed_before = self._dropped_at_close if self._recording is None else self._recording.dropped
            self._start()

    def close(self) -> None:
        """Stops recording; what was counted stays readable."""
        with self._lock:
            if self._recording is not None:
                self._fold()
                self._dropped_at_close = self._recording.dropped
                self._recording.close()
                self._recording = None

    def __enter__(self) -> StatisticsObserver:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        recording = getattr(self, "_recording", None)
        if recording is not None:
            recording.close()

    def _uid_of(self, path_or_uid: str | int) -> int:
        if isinstance(path_or_uid, str):
            uid = self._path_to_uid.get(path_or_uid)
            if uid is None:
                raise KeyError(f"no node has the path {path_or_uid!r}")
            return uid
        if path_or_uid not in self._uid_to_path:
            raise KeyError(f"no node has uid {path_or_uid!r} (uids run from 1 to {len(self._uid_to_path)})")
        return path_or_uid
