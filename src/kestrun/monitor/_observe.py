"""Finding a tree's observer from the side, and reading the tree through it.

Every loaded tree of the process is in `kestrun._core.watched_trees()` with its owner (the
ThreadEngine that made it, or a bare SequentialEngine) and an observer that reads the tree
without its engine's locks. Nothing here sends a command: a ThreadEngine tree is found by
its owner and tree id, and the owner's `trees` record says whether the engine still holds it.

Looking a tree up in the registry lists every tree of the process, so what was found is
kept (`_found`) and the registry is read again only when a tree is missing or its
observer has gone dead; `trees()` refills the whole table on its way.
"""

from __future__ import annotations

import threading
import time
import weakref
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, NamedTuple, TypedDict, TypeVar

from loguru import logger

from kestrun import _core
from kestrun._core import NodeStatus, SequentialEngine
from kestrun.engine import _messages as messages
from kestrun.engine._tree_records import tree_worker
from kestrun.monitor.sources import live_sources

if TYPE_CHECKING:
    from kestrun._core import TransitionRecording, TreeObserver

# How long a lookup waits for a ThreadEngine tree that its worker is still loading: a tree
# is created on its worker, a little after create_tree_from_text has returned.
LOAD_WAIT_SECONDS = 1.0

T = TypeVar("T")


class MonitoredTree(NamedTuple):
    """A live tree: its id and the engine to ask about it (`snapshot(engine, tree_id)`)."""

    tree_id: str
    engine: object


class NodeSnapshot(TypedDict):
    uid: int
    name: str
    id: str
    kind: str
    status: NodeStatus
    # for an IDLE node, what it was before it went back to IDLE (None if it never ran)
    was: NodeStatus | None
    parent: int | None


class TreeSnapshot(TypedDict):
    tree_id: str
    status: NodeStatus
    tick_count: int
    ticking: bool
    current: int | None
    last_tick_began: float | None
    last_tick_seconds: float | None
    nodes: list[NodeSnapshot]


class Found:
    """A tree's observer, its owner (weakly) and its node table (fixed for the tree's life)."""

    __slots__ = ("owner", "observer", "nodes", "worker")

    def __init__(self, owner: object, observer: TreeObserver) -> None:
        self.owner = weakref.ref(owner)
        self.observer = observer
        self.nodes: tuple[tuple[int, str, str, str, int | None], ...] | None = None
        # the worker thread of the ThreadEngine record the tree was found by: a record of
        # the same id with another worker is another tree
        self.worker: weakref.ref[threading.Thread] | None = None

    def valid_for(self, engine: object) -> bool:
        return self.owner() is engine and self.observer.alive

    def forgettable(self) -> bool:
        """Gone for good: kept while a dead tree's worker still ends, so a look-up can say it stopped."""
        if self.owner() is None:
            return True
        if self.observer.alive:
            return False
        worker = None if self.worker is None else self.worker()
        return worker is None or not worker.is_alive()

    def node_table(self) -> tuple[tuple[int, str, str, str, int | None], ...]:
        nodes = self.nodes
        if nodes is None:
            nodes = self.nodes = tuple(self.observer.nodes())
        return nodes


# (id(owner), tree id) -> what was found; the weak owner tells a reused id apart
_found: dict[tuple[int, str], Found] = {}
# (id(owner), tree id) -> the worker whose loading a lookup waited for in vain, so that
# a tree that never loads costs one wait, not one per call
_gave_up: dict[tuple[int, str], weakref.ref[threading.Thread]] = {}
_refresh_lock = threading.Lock()  # waited for with the GIL released


def not_held(tree_id: str) -> ValueError:
    return ValueError(messages.TREE_NOT_HELD.format(tree_id))


def stopped(tree_id: str) -> RuntimeError:
    return RuntimeError(f"tree {tree_id!r} has stopped")


def not_loaded(tree_id: str, why: str) -> RuntimeError:
    return RuntimeError(f"tree {tree_id!r} has no loaded tree: {why}")


def held_by(owner: object, tree_id: str) -> bool:
    """Whether the owner of a registry entry still holds the tree."""
    if isinstance(owner, SequentialEngine):
        return True
    trees = getattr(owner, "trees", None)
    try:
        return trees is not None and tree_id in trees
    except Exception:  # a foreign `trees` that can't answer holds nothing we can show
        return False


def refresh() -> list[tuple[object, str, Found]]:
    """Reads the registry once: every live tree, its table entry made or kept."""
    listed: list[tuple[object, str, Found]] = []
    with _refresh_lock:
        for owner, tree_id, obs in _core.watched_trees():
            if not obs.alive:
                continue
            key = (id(owner), tree_id)
            found = _found.get(key)
            if found is None or not found.valid_for(owner):
                found = _found[key] = Found(owner, obs)
                _gave_up.pop(key, None)
            listed.append((owner, tree_id, found))
        for key in [key for key, found in _found.items() if found.forgettable()]:
            del _found[key]
        for key in [key for key, worker in _gave_up.items() if worker() is None]:
            del _gave_up[key]
    return listed


def lookup(engine: object, tree_id: str) -> Found:
    """The live tree `tree_id` of `engine` (a ThreadEngine or a bare SequentialEngine)."""
    found = _found.get((id(engine), tree_id))
    if isinstance(engine, SequentialEngine):
        if found is not None and found.valid_for(engine):
            return found
        found = find(engine, tree_id)
        if found is None:
            raise not_held(tree_id)
        return found
    trees: Any = getattr(engine, "trees", None)
    if trees is None or not callable(getattr(trees, "get", None)):
        raise TypeError(f"{type(engine).__name__} is neither an engine of kestrun nor a monitor source")
    record = trees.get(tree_id)
    if record is None:
        raise not_held(tree_id)
    worker = tree_worker(record)  # None while the engine is making the record
    if found is not None and found.owner() is engine:
        if found.observer.alive:
            return found
        if worker is not None and found.worker is not None and found.worker() is worker:
            raise stopped(tree_id)  # the very tree this engine holds has been dropped
    found = find(engine, tree_id)
    if found is None:
        found = wait_for_loading(engine, trees, tree_id)
        worker = tree_worker(trees.get(tree_id) or {})
    if worker is not None:
        found.worker = weakref.ref(worker)
    return found


def find(engine: object, tree_id: str) -> Found | None:
    for owner, listed_id, found in refresh():
        if owner is engine and listed_id == tree_id:
            return found
    return None


def wait_for_loading(engine: object, trees: Any, tree_id: str) -> Found:
    """A tree the engine holds but the registry lacks: being loaded, failed to load, or ended."""
    key = (id(engine), tree_id)
    record = trees.get(tree_id)
    worker = None if record is None else tree_worker(record)
    gave_up = _gave_up.get(key)
    if worker is not None and gave_up is not None and gave_up() is worker:
        raise not_loaded(tree_id, "its worker did not load it in time")
    deadline = time.monotonic() + LOAD_WAIT_SECONDS
    while True:
        if record is None:
            raise stopped(tree_id)
        worker = tree_worker(record)
        if worker is not None and not worker.is_alive():
            raise not_loaded(tree_id, "its worker has ended")  # the failure is the answer to a command
        if time.monotonic() > deadline:
            if worker is not None:
                _gave_up[key] = weakref.ref(worker)
            raise not_loaded(tree_id, "its worker did not load it in time")
        time.sleep(0.001)  # GIL released while asleep: the worker goes on loading
        found = find(engine, tree_id)
        if found is not None:
            return found
        if trees.get(tree_id) is not record:
            record = None


def read(found: Found, tree_id: str, how: Callable[[TreeObserver], T]) -> T:
    """how(observer), with the observer's error for a tree gone meanwhile told as a stop."""
    try:
        return how(found.observer)
    except RuntimeError:
        if found.observer.alive:
            raise
        raise stopped(tree_id) from None


def source_call(engine: object, operation: str, *args: Any) -> Any:
    method = getattr(engine, "_monitor_" + operation, None)
    if method is None:
        raise TypeError(f"{type(engine).__name__} offers no {operation}() for its trees")
    return method(*args)


def is_core_engine(engine: object) -> bool:
    return isinstance(engine, SequentialEngine) or not callable(getattr(engine, "_monitor_snapshot", None))


# ---------------------------------------------------------------- the public reads


def trees() -> list[MonitoredTree]:
    """Every live tree of the process: ThreadEngine trees, bare SequentialEngine trees, sources' trees."""
    listed = [MonitoredTree(tree_id, owner) for owner, tree_id, _ in refresh() if held_by(owner, tree_id)]
    for source in live_sources():
        try:
            ids = getattr(source, "_monitor_tree_ids")()
        except Exception as error:  # one source that can't answer hides only its own trees
            logger.warning("monitor source {} could not list its trees: {!r}", type(source).__name__, error)
            continue
        listed.extend(MonitoredTree(tree_id, source) for tree_id in ids)
    return listed


def snapshot(engine: object, tree_id: str) -> TreeSnapshot:
    """What the tree is doing now: its tick state and every node's status, read without waiting."""
    if not is_core_engine(engine):
        result: TreeSnapshot = source_call(engine, "snapshot", tree_id)
        return result
    found = lookup(engine, tree_id)
    obs = found.observer
    try:
        table = found.node_table()
        # Two reads, each consistent in itself: a tick may begin or end between them.
        statuses = obs.statuses()
        info = obs.tick_info()
    except RuntimeError:
        if obs.alive:
            raise
        raise stopped(tree_id) from None  # the tree went away after it was found
    nodes: list[NodeSnapshot]
    # The core lists statuses in the order of nodes(), each uid once; the check is a cheap
    # guard against a core that does not, which falls back to matching by uid.
    if len(statuses) == len(table) and (not table or statuses[-1][0] == table[-1][0]):
        nodes = [{"uid": uid, "name": name, "id": node_id, "kind": kind, "status": status, "was": was,
                  "parent": parent} for (uid, name, node_id, kind, parent), (_, status, was) in zip(table, statuses)]
    else:
        by_uid = {uid: (status, was) for uid, status, was in statuses}
        nodes = []
        for uid, name, node_id, kind, parent in table:
            status, was = by_uid.get(uid, (NodeStatus.IDLE, None))
            nodes.append({"uid": uid, "name": name, "id": node_id, "kind": kind, "status": status,
                          "was": was, "parent": parent})
    return {
        "tree_id": tree_id,
        "status": nodes[0]["status"] if nodes else NodeStatus.IDLE,
        "tick_count": info["tick_count"],
        "ticking": info["ticking"],
        "current": info["current"],
        "last_tick_began": info["last_tick_began"],
        "last_tick_seconds": info["last_tick_seconds"],
        "nodes": nodes,
    }


def tree_xml(engine: object, tree_id: str) -> str:
    """The tree as BehaviorTree.CPP writes it for Groot2: every node with its `_uid`, then the models."""
    if not is_core_engine(engine):
        text: str = source_call(engine, "tree_xml", tree_id)
        return text
    return read(lookup(engine, tree_id), tree_id, lambda obs: obs.xml())


def blackboard(engine: object, tree_id: str, names: list[str] | None = None) -> dict[str, dict[str, object]]:
    """Each blackboard of the tree (the main tree's under its ID, a subtree's under its name)."""
    if not is_core_engine(engine):
        boards: dict[str, dict[str, object]] = source_call(engine, "blackboard", tree_id, names)
        return boards
    return read(lookup(engine, tree_id), tree_id, lambda obs: obs.blackboards(names))


def record_transitions(engine: object, tree_id: str, capacity: int = 65536) -> TransitionRecording:
    """Starts recording the tree's status changes; drain() them, close() when done."""
    if not is_core_engine(engine):
        recording: TransitionRecording = source_call(engine, "record_transitions", tree_id, capacity)
        return recording
    return read(lookup(engine, tree_id), tree_id, lambda obs: obs.record(capacity))


def observer(engine: object, tree_id: str) -> TreeObserver:
    """The tree's native observer, usable from any thread for as long as it is kept."""
    if not is_core_engine(engine):
        obs: TreeObserver = source_call(engine, "observer", tree_id)
        return obs
    return lookup(engine, tree_id).observer
