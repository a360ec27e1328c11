"""Watching live trees from the side: what each tree of the process is doing, at any moment.

Nothing here sends a tree a command or waits for its worker: the reads go through the
native observer each loaded tree carries (`kestrun._core`), so they answer while a tick is
in progress and leave the tree exactly as it was.

`Groot2Publisher` and `serve` live in modules of their own that need extra packages
(pyzmq, a web server); they are imported the first time they are asked for, as are the
trace loggers (`MinitraceLogger`, `SqliteLogger`, and `OpenTelemetryTracer`, which needs
the `trace` extra).
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from kestrun.monitor._observe import (
    MonitoredTree,
    NodeSnapshot,
    TreeSnapshot,
    blackboard,
    observer,
    record_transitions,
    snapshot,
    tree_xml,
    trees,
)
from kestrun.monitor.loggers import FileLogger, TransitionLogger
from kestrun.monitor.sources import add_source
from kestrun.monitor.statistics import NodeStatistics, StatisticsObserver
from kestrun.monitor.values import register_value_encoder

if TYPE_CHECKING:
    # The ignores cover a checkout that lacks one of the two modules.
    from kestrun.monitor.groot2 import Groot2Publisher  # type: ignore[import-not-found, unused-ignore]
    from kestrun.monitor.web import serve  # type: ignore[import-not-found, unused-ignore]
    from kestrun.monitor.minitrace import MinitraceLogger
    from kestrun.monitor.otel import OpenTelemetryTracer, trace_trees  # type: ignore[import-not-found, unused-ignore]
    from kestrun.monitor.sqlite_logger import SqliteLogger

__all__ = [
    "FileLogger",
    "Groot2Publisher",
    "MinitraceLogger",
    "MonitoredTree",
    "NodeStatistics",
    "NodeSnapshot",
    "OpenTelemetryTracer",
    "SqliteLogger",
    "StatisticsObserver",
    "TransitionLogger",
    "TreeSnapshot",
    "add_source",
    "blackboard",
    "observer",
    "record_transitions",
    "register_value_encoder",
    "serve",
    "snapshot",
    "trace_trees",
    "tree_xml",
    "trees",
]

# name -> the module that defines it, imported on first use
_LAZY = {"Groot2Publisher": "kestrun.monitor.groot2", "serve": "kestrun.monitor.web"}
# BehaviorTree.CPP's trace files and OpenTelemetry spans (the `trace` extra), also on first use
_LAZY.update({
    "MinitraceLogger": "kestrun.monitor.minitrace",
    "SqliteLogger": "kestrun.monitor.sqlite_logger",
    "OpenTelemetryTracer": "kestrun.monitor.otel",
    "trace_trees": "kestrun.monitor.otel",
})


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value  # later look-ups find it without coming here
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
