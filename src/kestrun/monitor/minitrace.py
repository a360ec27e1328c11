"""BehaviorTree.CPP's MinitraceLogger: a tree's node runs in Chrome's trace event format.

The file is what minitrace writes, `{"traceEvents":[` then one event a line and `]}`,
which Perfetto (ui.perfetto.dev) and chrome://tracing open. Each run of a node is one
complete event ("ph": "X"): category the node's kind (Action, Condition, Control,
Decorator, SubTree), name the node's name, `ts` and `dur` in µs from the logger's start,
and in `args` the node's uid and how the run ended. A run still going when the logger
closes is written as a beginning ("ph": "B") with no end, as minitrace leaves one.
"""

from __future__ import annotations

import json
import os
import threading
from pathlib import Path
from typing import Any

from kestrun._core import NodeStatus
from kestrun.monitor._node_runs import Run, RunTracker
from kestrun.monitor.loggers import _TransitionDrain

_HEADER = '{"traceEvents":[\n'
_FOOTER = "\n]}\n"


class MinitraceLogger(_TransitionDrain):
    """Writes each run of the tree's nodes to a Chrome trace JSON file.

    Events are written by the logger's thread as runs end and flushed after each batch
    (every few milliseconds); the file is complete JSON once close() returns or, when the
    tree stops first, once `closed` is True.
    """

    def __init__(self, engine: object, tree_id: str, path: str | Path) -> None:
        self.path = Path(path)
        super().__init__(engine, tree_id, "minitrace")
        self._kinds = {uid: kind for uid, _, _, kind, _ in self._observer.nodes()}
        self._statuses = {uid: status for uid, status, _ in self._observer.statuses()}
        self._pid = os.getpid()
        self._tid = self._ticking_thread(engine, tree_id)
        self._first = True
        self._file = self.path.open("w", encoding="utf-8")
        try:
            self._start()
        except BaseException:
            self._file.close()
            raise

    @staticmethod
    def _ticking_thread(engine: object, tree_id: str) -> int:
        """The native id of the tree's worker thread, where the engine has one (else this thread's)."""
        from kestrun.engine._tree_records import tree_worker

        trees: Any = getattr(engine, "trees", None)
        record = trees.get(tree_id) if callable(getattr(trees, "get", None)) else None
        worker = tree_worker(record) if record is not None else None
        native = getattr(worker, "native_id", None)
        return native if native is not None else threading.get_native_id()

    def _opened(self, started_at_us: int) -> None:
        self._started_at_us = started_at_us
        self._runs = RunTracker(self._statuses, started_at_us)
        self._file.write(_HEADER)
        self._file.flush()

    def _event(self, phase: str, uid: int, start_us: int, extra: dict[str, object]) -> str:
        event = {"cat": self._kinds.get(uid, "Undefined"), "pid": self._pid, "tid": self._tid,
                 "ts": start_us - self._started_at_us, "ph": phase, "name": self._names.get(uid, "?"),
                 **extra}
        separator = "" if self._first else ",\n"
        self._first = False
        return separator + json.dumps(event, ensure_ascii=False, separators=(",", ":"))

    def _complete(self, run: Run) -> str:
        return self._event("X", run.uid, run.start_us, {
            "args": {"uid": run.uid, "status": run.status.name}, "dur": run.end_us - run.start_us})

    def _write(self, transitions: list[tuple[int, int, NodeStatus]]) -> None:
        out = []
        feed, started = self._runs.feed, self._started_at_us
        for offset_us, uid, status in transitions:
            _, ended = feed(started + offset_us, uid, status)
            if ended is not None:
                out.append(self._complete(ended))
        if out:
            self._file.write("".join(out))
            self._file.flush()

    def _finished(self) -> None:
        try:
            for uid, start_us in sorted(self._runs.open.items(), key=lambda item: item[1]):
                self._file.write(self._event("B", uid, start_us, {"args": {"uid": uid}}))
            self._file.write(_FOOTER)
        finally:
            self._file.close()
