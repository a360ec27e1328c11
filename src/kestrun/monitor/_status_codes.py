"""Node status codes as the observer's status bytes, Groot2 and `.btlog` files number them.

The numbering is the core's own (`NodeStatus`), so the names are read from it rather than
written again; the monitoring page receives them from the server that serves it.
"""

from __future__ import annotations

from typing import Any

from kestrun._core import NodeStatus

# Code -> name: IDLE, RUNNING, SUCCESS, FAILURE, SKIPPED.
STATUS_NAMES: tuple[str, ...] = tuple(status.name for status in sorted(NodeStatus, key=lambda s: s.value))
RUNNING = NodeStatus.RUNNING.value
# An IDLE node whose last status was s is shown as IDLE_AFTER + s.
IDLE_AFTER = 10


def status_code(status: Any) -> int:
    """The code of a NodeStatus member (or of its name)."""
    name = status if isinstance(status, str) else status.name
    return STATUS_NAMES.index(name)


def status_name(code: int) -> str:
    return STATUS_NAMES[code if code < IDLE_AFTER else 0]
