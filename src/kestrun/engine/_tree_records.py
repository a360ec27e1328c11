"""What code beside the thread engine may read of the record it keeps for each tree.

ThreadEngine.trees maps a tree id to a record the native engine makes and fills; its keys
are the engine's business. The monitor and the Ray hosts ask through here, so that a change
to the record is met in one place.
"""

from __future__ import annotations

import threading
from typing import Any, Mapping


def tree_worker(record: Mapping[str, Any]) -> threading.Thread | None:
    """The worker thread that runs the tree; None while the engine is still making the record."""
    worker: threading.Thread | None = record.get("thread")
    return worker
