"""Reads every tree of the process at a steady rate and says what changed since the last read.

One sampler serves every open page: the trees are read once per period however many streams
listen. A tree with an observer is read through it (its tick counters and the status of every
node as bytes, no command to the tree's worker); a tree of another kind of engine through the
observation layer's snapshot. Nothing here keeps an engine alive between two reads.

The core's trees are read by one native call, which gives only those that moved; their rows are
made when something shows them (a view's rows in sight, a drawn tree, the whole table), so a
large table costs Python work for what the pages show, not for every tree.
"""

from __future__ import annotations

import collections
import itertools
import json
import threading
import time
import weakref
from typing import Any, Callable, Iterable

from kestrun import _core
from kestrun.monitor._status_codes import IDLE_AFTER, RUNNING, STATUS_NAMES, status_code, status_name
from kestrun.monitor._tree_shape import nodes_of
from kestrun.monitor._web_views import REORDER_SECONDS, View, ViewState, natural_key, ordered, view_messages
from kestrun.monitor.sources import live_sources
from kestrun.monitor.values import shown

# Transitions each watched tree keeps for a page that starts watching it later.
TRANSITIONS_KEPT = 200
# Status patterns whose table view each tree keeps.
_PATTERNS_KEPT = 64
# The row's fields that change over a tree's life (its key, id, engine and size do not).
_MOVING = ("status", "idle", "tick_count", "ticking", "last_tick_began", "running_path", "running_since",
           "in_tick")
# A tick in progress this long shows in the running path, down to the node being ticked.
LONG_TICK_SECONDS = 0.5


def in_long_tick(info: dict[str, Any], now: float) -> int | None:
    """The uid of the deepest node of a tick that began LONG_TICK_SECONDS ago or more."""
    began = info.get("last_tick_began")
    if info.get("ticking") and began is not None and now - began >= LONG_TICK_SECONDS:
        current: int | None = info.get("current")
        return current
    return None
# A watched tree's last message once it has left the table.
GONE = '{"gone":true}'
# With trees of the core alone, the registry is listed again only when it changed, and at
# least this often (a listing of 5,000 trees takes about 50 ms).
RELIST_ANYWAY_SECONDS = 30.0
# Blackboards are read every this many periods while a page shows the tree.
_BLACKBOARD_EVERY = 3


def plain(value: Any) -> Any:
    """A value JSON can carry as itself (see `values.shown`)."""
    return shown(value)


def to_json(obj: Any) -> str:
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


class _Tree:
    """What the sampler remembers of one tree between reads."""

    __slots__ = (
        "key", "tree_id", "engine_label", "observer", "nodes", "depth", "index", "codes", "row",
        "path_uids", "running_since", "generation", "raw", "patterns", "in_tick", "paused", "serial", "native",
        "info", "ident", "natural", "folded_id",
    )

    def __init__(self, key: str, tree_id: str, engine_label: str, observer: Any, serial: int = 0) -> None:
        self.key = key
        self.serial = serial
        self.ident: tuple[int, str] = (0, "")  # its place in the sampler's table
        self.native = False  # read by the native StatusSampler
        self.info: dict[str, Any] | None = None  # its last tick counters, when read natively
        self.tree_id = tree_id
        self.natural = natural_key(tree_id)  # its place in the table's order by id
        self.folded_id = tree_id.casefold()  # what a filter by id looks in
        self.engine_label = engine_label
        self.observer = observer
        self.nodes: list[tuple[int, str, str, str, int | None]] = []
        self.depth: list[int] = []
        self.index: dict[int, int] = {}
        self.codes: bytes | None = None
        # the row the table shows; a new tree's compares unequal to any read
        self.row: dict[str, Any] = {"tick_count": None, "last_tick_began": None, "ticking": None}
        self.path_uids: tuple[int, ...] = ()
        self.running_since: float | None = None
        self.generation = 0  # the last read that found the tree
        self.raw = b""  # the observer's status bytes at the last read
        self.patterns: dict[bytes, tuple[str, bool, tuple[int, ...], list[str]]] = {}
        self.in_tick: int | None = None  # the uid the running path ends at while a long tick lasts
        self.paused: list[int] = []  # the uids of nodes paused at a breakpoint

    def set_nodes(self, nodes: Iterable[tuple[int, str, str, str, int | None]]) -> None:
        self.nodes = [tuple(n) for n in nodes]  # type: ignore[misc]
        index = {n[0]: i for i, n in enumerate(self.nodes)}
        depth: list[int] = []
        for uid, _name, _id, _kind, parent in self.nodes:
            depth.append(0 if parent is None or parent not in index else depth[index[parent]] + 1)
        self.depth = depth
        self.index = index
        self.patterns.clear()  # they name nodes of the old shape

    def running_path(self, codes: bytes) -> tuple[int, ...]:
        """Indices from the root down to the deepest RUNNING node (the first such in
        depth-first order when parallel branches run)."""
        deepest = -1
        for i, code in enumerate(codes):
            if code == RUNNING and (deepest < 0 or self.depth[i] > self.depth[deepest]):
                deepest = i
        return self.path_to(deepest) if deepest >= 0 else ()

    def path_to(self, i: int) -> tuple[int, ...]:
        """Indices from the root down to node `i`."""
        index = self.index
        path = [i]
        parent = self.nodes[i][4]
        while parent is not None and parent in index:
            path.append(index[parent])
            parent = self.nodes[index[parent]][4]
        return tuple(reversed(path))

    def shown(self, codes: bytes, in_tick: int | None) -> tuple[str, bool, tuple[int, ...], list[str]]:
        """What the table shows of these statuses: the tree's status, whether it is idle after a
        finished run, the running path's indices and its names. The path ends at the deepest
        RUNNING node, or at `in_tick` (the uid of a node whose tick has gone on for a while: a
        Python action that blocks is not RUNNING until its tick returns). A tree goes through
        a few patterns over and over, so the answers are kept (a bounded number of them)."""
        key = codes if in_tick is None else codes + in_tick.to_bytes(4, "little")
        found = self.patterns.get(key)
        if found is None:
            # A finished run leaves the root IDLE: the row shows how that run ended, so that a
            # tree whose last run failed reads as failed until it runs again.
            root = codes[0] if codes else 0
            if in_tick is not None and in_tick in self.index:
                path = self.path_to(self.index[in_tick])
            else:
                path = self.running_path(codes)
            found = (status_name(root - IDLE_AFTER if root >= IDLE_AFTER else root), root >= IDLE_AFTER, path,
                     [self.node_label(i) for i in path])
            if len(self.patterns) >= _PATTERNS_KEPT:
                self.patterns.clear()
            self.patterns[key] = found
        return found

    def node_label(self, i: int) -> str:
        _uid, name, node_id, _kind, _parent = self.nodes[i]
        return name or node_id


class _Watch:
    """A tree some page shows in full: its nodes, statuses, blackboard and last transitions."""

    def __init__(self, key: str) -> None:
        self.key = key
        self.viewers = 0
        self.wants_full = True
        self.recorder: Any = None
        self.transitions: collections.deque[list[Any]] = collections.deque(maxlen=TRANSITIONS_KEPT)
        self.dropped = 0  # transitions the recorder lost so far
        self.codes: bytes | None = None
        self.info: dict[str, Any] = {}
        self.blackboard: Any = None
        self.countdown = 0
        self.gone = False
        self.shape: dict[str, Any] | None = None  # {uid: {ports, board}} from the tree's XML


class _Stopped(Exception):
    """A tree whose observer says it has gone."""


class Sample:
    """One read: the table's changes as a stream message (while a stream shows the whole
    table), the whole table, per watched tree its change message and, when a page asked for
    one, its full message, and per view its change message and whole message likewise."""

    __slots__ = ("now", "table_diff", "rows", "details", "views", "table_reset")

    def __init__(self, now: float, table_diff: str | None, rows: list[dict[str, Any]],
                 details: dict[str, tuple[str | None, str | None]],
                 views: dict[View, tuple[str | None, str | None]] | None = None, table_reset: bool = False) -> None:
        self.now = now
        self.table_diff = table_diff
        self.rows = rows
        self.details = details
        self.views = views or {}
        self.table_reset = table_reset  # streams of the whole table start over from `rows`


class Sampler:
    """Reads all trees of `source` (the observation layer, or anything with its functions)."""

    def __init__(self, source: Any, clock: Callable[[], float] = time.time, relist_seconds: float = 0.5) -> None:
        self.source = source
        self._clock = clock
        self._trees: dict[tuple[int, str], _Tree] = {}
        self._by_key: dict[str, _Tree] = {}
        self._engine_labels: dict[int, str] = {}
        self._engine_serial = itertools.count(1)
        self._tree_serial = itertools.count(1)
        self._watches: dict[str, _Watch] = {}
        # Watches are added and dropped by the server's event loop, read here.
        self._watch_lock = threading.Lock()
        self._closing: list[_Watch] = []
        self.rows: list[dict[str, Any]] = []
        self.samples = 0  # reads so far
        self.relist_seconds = relist_seconds
        self._listed: list[tuple[_Tree, weakref.ref[Any]]] | None = None
        self._listed_at = 0.0
        # Trees a page set breakpoints on: each read asks their observers which nodes are paused.
        self._debugged: set[str] = set()
        # Trees of the core are read by one native call a read, with the GIL let go, which
        # gives only the trees that moved; others through their observers or snapshots.
        native = getattr(_core, "StatusSampler", None)
        self._native = native() if native is not None else None
        # Between two listings: the trees read natively (by serial) and the others, with
        # their engines held weakly; the registry's version at the last listing.
        self._kept_native: dict[int, tuple[_Tree, weakref.ref[Any]]] = {}
        self._kept_other: list[tuple[_Tree, weakref.ref[Any]]] = []
        self._version: int | None = None
        self._ticking: set[int] = set()  # natively read trees whose row says they are in a tick
        # The native read names the trees that moved and keeps what it found; a row is made from
        # that when a page shows the tree (or the whole table is asked for): most trees of a
        # large table cost no Python work a read.
        self._seen: set[int] = set()  # serials the native read has read
        self._dirty: set[int] = set()  # serials whose row lags their last read
        self._by_serial: dict[int, _Tree] = {}  # trees read natively
        self._others: dict[str, _Tree] = {}  # the other trees, by key
        self._paused_keys: set[str] = set()  # trees whose row shows paused nodes
        self._fresh: set[int] = set()  # of those, the ones not in the table yet
        self._root_counts: list[int] = []  # trees read natively, by their root's code
        # Row changes made between two reads (a table request), sent with the next read's.
        self._pending: dict[str, dict[str, Any]] = {}
        # The read's state is the sampler thread's and a table request's in turn.
        self._lock = threading.RLock()
        # Views of the table that open streams show, and streams that show it whole.
        self._views: dict[View, ViewState] = {}
        self._whole_streams = 0
        self._in_table: set[str] = set()
        self._table_version = 0  # moves on when rows come or go
        self._was_whole = False
        self._order_cache: dict[tuple[str, bool, str, str], tuple[int, float, list[_Tree]]] = {}

    # -- watches (called from the event loop) ---------------------------------------------
    def watch(self, key: str) -> None:
        with self._watch_lock:
            watch = self._watches.get(key)
            if watch is None:
                watch = self._watches[key] = _Watch(key)
            watch.viewers += 1
            watch.wants_full = True

    def unwatch(self, key: str) -> None:
        with self._watch_lock:
            watch = self._watches.get(key)
            if watch is None:
                return
            watch.viewers -= 1
            if watch.viewers <= 0:
                del self._watches[key]
                # The recorder is closed by the next read, on the sampler's thread.
                watch.gone = True
                self._closing.append(watch)

    def want_full(self, key: str) -> None:
        with self._watch_lock:
            watch = self._watches.get(key)
            if watch is not None:
                watch.wants_full = True

    def add_view(self, view: View) -> None:
        with self._watch_lock:
            state = self._views.get(view)
            if state is None:
                state = self._views[view] = ViewState()
            state.viewers += 1
            state.wants_reset = True

    def remove_view(self, view: View) -> None:
        with self._watch_lock:
            state = self._views.get(view)
            if state is not None:
                state.viewers -= 1
                if state.viewers <= 0:
                    del self._views[view]

    def want_view_reset(self, view: View) -> None:
        with self._watch_lock:
            state = self._views.get(view)
            if state is not None:
                state.wants_reset = True

    def whole_table_streams(self, change: int) -> None:
        """One more (1) or one fewer (-1) stream of the whole table: while there is one, every
        row is brought up to date at each read."""
        with self._watch_lock:
            self._whole_streams += change

    def showing_whole(self) -> bool:
        """Whether the last read kept every row up to date (a stream showed the whole table)."""
        return self._was_whole

    def debugged(self, key: str) -> None:
        """Marks a tree whose rows say from now on which of its nodes are paused (any thread)."""
        self._debugged.add(key)

    # -- look-ups (any thread) ----------------------------------------------------------------
    def key_of(self, tree_id: str, engine_label: str | None) -> str | None:
        for tree in list(self._by_key.values()):
            if tree.tree_id == tree_id and (engine_label is None or tree.engine_label == engine_label):
                return tree.key
        return None

    def tree_id_of(self, key: str) -> str | None:
        tree = self._by_key.get(key)
        return None if tree is None else tree.tree_id

    def locate(self, key: str) -> tuple[Any, str] | None:
        """The engine and tree id of a tree the table lists, looked up afresh (the engine is
        not kept between reads)."""
        tree = self._by_key.get(key)
        if tree is None:
            return None
        for tree_id, engine in self.source.trees():
            if tree_id == tree.tree_id and self._engine_labels.get(id(engine)) == tree.engine_label:
                return engine, tree_id
        return None

    # -- the read -----------------------------------------------------------------------------
    def sample(self) -> Sample:
        # The state below is the sampler's thread's, and a table request's (table_now).
        with self._lock:
            return self._sample()

    def _sample(self) -> Sample:
        now = self._clock()
        self.samples += 1
        generation = self.samples
        with self._watch_lock:
            watches = dict(self._watches)
            views = dict(self._views)
            closing, self._closing = self._closing, []
            whole = self._whole_streams > 0
        for ended in closing:
            self._close_recorder(ended)
        details: dict[str, tuple[str | None, str | None]] = {}
        changed = self._pending
        self._pending = {}
        dropped: list[_Tree] = []
        hooked: list[int] = []
        if self._native is not None:
            # One call for every tree of the core, the GIL let go while it reads; only what
            # moved comes back, kept here until a page shows the tree or a table is asked for.
            moved, stopped, self._root_counts, hooked = self._native.read_moved(now)
            self._seen.update(moved)
            self._dirty.update(moved)
            for serial in stopped:
                found = self._by_serial.get(serial)
                if found is not None:
                    dropped.append(found)
        wanted = {found.serial for found in map(self._by_key.get, watches) if found is not None}
        listed, complete = self._listing(now, wanted)
        for tree, engine in listed:
            tree.generation = generation
            if tree.native and tree.serial in self._seen:
                continue  # its row is made below, when something shows it
            try:
                info, codes = self._read_python(tree, engine)
            except (ValueError, RuntimeError, _Stopped):
                dropped.append(tree)
                continue  # stopped or dropped between the listing and the read
            tree.info = info
            self._note(changed, self._changed_row(tree, info, codes, now))
        removed = []
        if complete:  # every tree was listed: those not read are gone
            dropped.extend(tree for tree in self._trees.values() if tree.generation != generation)
        for tree in dropped:
            if self._trees.get(tree.ident) is tree:
                removed.append(tree.key)
                self._forget(tree.ident)
        # Trees read natively for the first time join the table now; the others' rows are
        # brought up to date when a page shows them (or asks for the whole table).
        joined = [self._by_serial[s] for s in self._fresh if s in self._seen]
        self._fresh.difference_update(tree.serial for tree in joined)
        self._apply(joined, now, changed)
        if whole:
            self._apply_all(now, changed)
        if removed or changed.keys() - self._in_table:
            self._table_version += 1
            self._in_table.update(k for k in changed if k in self._by_key)
            self._in_table.difference_update(removed)
        orders = self._orders(views, now, changed)
        shown: set[str] = set(watches) | self._debugged
        for view, state in views.items():
            order = orders[view.order_key]
            shown.update(tree.key for tree in order[view.offset:view.offset + view.limit])
            if view.pin:
                shown.add(view.pin)
        if not whole:
            lagging = [found for found in map(self._by_key.get, shown) if found is not None and found.native
                       and (found.serial in self._dirty or found.serial in self._ticking)]
            self._apply(lagging, now, changed)
        # Paused nodes: of trees a page set breakpoints on, of trees with hooks that may fire
        # (set through Groot2 too), and of those that showed some (their hooks may have gone).
        hooked_keys = {found.key for found in map(self._by_serial.get, hooked) if found is not None}
        for key in self._debugged | hooked_keys | self._paused_keys:
            shows = self._by_key.get(key)
            if shows is not None and shows.observer is not None and "key" in shows.row:
                paused = self._paused(shows.observer)
                if paused != shows.paused:
                    shows.paused = paused
                    names = [shows.node_label(shows.index[uid]) for uid in paused if uid in shows.index]
                    shows.row = dict(shows.row, paused=paused, paused_at=names)
                    if paused:
                        self._paused_keys.add(key)
                    else:
                        self._paused_keys.discard(key)
                    self._note(changed, {"key": shows.key, "paused": paused, "paused_at": names})
        if watches:
            for tree, engine in listed:
                watch = watches.get(tree.key)
                if watch is not None and tree.codes is not None and self._trees.get(tree.ident) is tree:
                    details[tree.key] = self._detail(watch, tree, engine, tree.info or {}, tree.codes, now)
        engine = None  # no engine outlives the read
        for key, watch in watches.items():
            if key not in self._by_key and not watch.gone:
                details[key] = (GONE, None)
        diff = None
        table_reset = False
        if whole:
            # Rows are kept in one list only while a stream shows the whole table; one that
            # starts it has the list made afresh, and its streams start over from it.
            table_reset = not self._was_whole
            if changed or removed or table_reset:
                self.rows = [tree.row for tree in self._by_key.values() if "key" in tree.row]
            if (changed or removed) and not table_reset:  # a reset carries this read's changes
                diff = to_json({"now": now, "upsert": list(changed.values()), "remove": removed})
        self._was_whole = whole
        messages: dict[View, tuple[str | None, str | None]] = {}
        if views:
            counts = self._counts()
            for view, state in views.items():
                messages[view] = view_messages(state, view, orders[view.order_key], self._by_key, changed, removed,
                                               counts, now)
        return Sample(now, diff, self.rows, details, messages, table_reset)

    def table_now(self) -> list[dict[str, Any]]:
        """Every row as it is now (any thread): the rows no page shows are brought up to date
        first, their changes kept for the next read's streams."""
        with self._lock:
            self._apply_all(self._clock(), self._pending)
            return [tree.row for tree in self._by_key.values() if "key" in tree.row]

    # -- rows -----------------------------------------------------------------------------------
    @staticmethod
    def _note(changed: dict[str, dict[str, Any]], change: dict[str, Any] | None) -> None:
        if change is None:
            return
        key = change["key"]
        earlier = changed.get(key)
        changed[key] = change if earlier is None else {**earlier, **change}

    def _apply(self, trees: list[_Tree], now: float, changed: dict[str, dict[str, Any]]) -> None:
        """Brings the rows of natively read trees up to their last read (one native call)."""
        if not trees or self._native is None:
            return
        latest = self._native.latest([tree.serial for tree in trees])
        for tree in trees:
            self._dirty.discard(tree.serial)
            got = latest.get(tree.serial)
            if got is None:
                continue
            codes, tick_count, ticking, current, began, took, since = got
            info = {"tick_count": tick_count, "ticking": ticking, "current": current, "last_tick_began": began,
                    "last_tick_seconds": took, "running_since": since}
            tree.info = info
            if ticking:
                self._ticking.add(tree.serial)
            else:
                self._ticking.discard(tree.serial)
            self._note(changed, self._changed_row(tree, info, codes, now))

    def _apply_all(self, now: float, changed: dict[str, dict[str, Any]]) -> None:
        lagging = []
        for serial in self._dirty | self._ticking:
            tree = self._by_serial.get(serial)
            if tree is None:
                self._dirty.discard(serial)
                self._ticking.discard(serial)
            else:
                lagging.append(tree)
        self._apply(lagging, now, changed)

    def _changed_row(self, tree: _Tree, info: dict[str, Any], codes: bytes, now: float) -> dict[str, Any] | None:
        row = tree.row
        # Most trees between two reads: nothing moved at all.
        if (codes == tree.codes and info["tick_count"] == row["tick_count"]
                and info["last_tick_began"] == row["last_tick_began"] and info["ticking"] == row["ticking"]
                and (not info["ticking"] or in_long_tick(info, now) == tree.in_tick)):
            return None
        return self._row(tree, info, codes, now)

    def _read_python(self, tree: _Tree, engine: Any) -> tuple[dict[str, Any], bytes]:
        """A tree read without the native call: another kind of observer, a tree adopted by this
        read, or another kind of engine (its snapshot)."""
        observer = tree.observer
        if observer is None:
            return self._read_snapshot(tree, engine)
        if not observer.alive:
            raise _Stopped()  # dropped since the listing: it leaves the table now
        info = observer.tick_info()
        raw = observer.status_bytes(True)
        # uids are fixed for the tree's life: equal bytes, equal statuses
        codes = tree.codes if raw == tree.raw and tree.codes is not None else raw[2::3]
        tree.raw = raw
        return info, codes

    def _orders(self, views: dict[View, ViewState], now: float,
                changed: dict[str, dict[str, Any]]) -> dict[tuple[str, bool, str, str], list[_Tree]]:
        """Each distinct sort and filter's trees in order: worked out again when trees came or
        went, and, for one on what moves, at most once a REORDER_SECONDS (every row brought up
        to date first)."""
        orders: dict[tuple[str, bool, str, str], list[_Tree]] = {}
        refreshed = False
        for view in views:
            key = view.order_key
            if key in orders:
                continue
            kept = self._order_cache.get(key)
            if (kept is None or kept[0] != self._table_version
                    or (view.moving and now - kept[1] >= REORDER_SECONDS)):
                if view.moving and not refreshed:
                    self._apply_all(now, changed)
                    refreshed = True
                trees = [tree for tree in self._by_key.values() if "key" in tree.row]
                kept = (self._table_version, now, ordered(trees, *key))
                self._order_cache[key] = kept
            orders[key] = kept[2]
        for key in [k for k in self._order_cache if k not in orders]:
            del self._order_cache[key]
        return orders

    def _counts(self) -> dict[str, int]:
        """Trees by the status their row shows: those read natively counted by the native read."""
        counts = dict.fromkeys(STATUS_NAMES, 0)
        for code, count in enumerate(self._root_counts):
            if count:
                name = status_name(code - IDLE_AFTER if code >= IDLE_AFTER else code)
                counts[name] += count
        for tree in self._others.values():
            if "key" in tree.row:
                counts[tree.row["status"]] += 1
        return counts

    def close(self) -> None:
        with self._watch_lock:
            watches = list(self._watches.values()) + self._closing
            self._watches.clear()
            self._closing = []
        for watch in watches:
            self._close_recorder(watch)

    # -- helpers ------------------------------------------------------------------------------
    def _relist_due(self, now: float) -> bool:
        if self._listed is None:
            return True
        since = now - self._listed_at
        if since < self.relist_seconds:
            return False
        # Trees of the core alone: the registry says when a listing could find something new
        # (a stopped tree the native read tells at once); listed anyway now and then.
        if (self._kept_other or getattr(self.source, "__name__", None) != "kestrun.monitor" or live_sources()
                or since >= RELIST_ANYWAY_SECONDS):
            return True
        return _core.watched_trees_version() != self._version

    def _listing(self, now: float, wanted: set[int]) -> tuple[list[tuple[_Tree, Any]], bool]:
        """The trees to read with their engines, and whether that is every tree: listed afresh
        when due (a listing costs about as much as reading every tree), in between the last
        listing's trees of other kinds and, of those the native read covers, only the serials
        in `wanted` (the trees a page draws, whose engines their reads need); engines held
        weakly, so that an engine goes when its program drops it."""
        if not self._relist_due(now):
            listed = []
            for kept, ref in self._kept_other:
                engine = ref()
                if engine is not None:
                    listed.append((kept, engine))
            for serial in wanted:
                entry = self._kept_native.get(serial)
                if entry is not None:
                    engine = entry[1]()
                    if engine is not None:
                        listed.append((entry[0], engine))
            return listed, False
        self._version = _core.watched_trees_version() if hasattr(_core, "watched_trees_version") else None
        listed = []
        for tree_id, engine in self.source.trees():
            ident = (id(engine), tree_id)
            tree = self._trees.get(ident)
            if tree is not None and tree.observer is not None and not tree.observer.alive:
                self._forget(ident)  # the engine replaced the tree under the same id
                tree = None
            listed.append((tree or self._adopt(ident, engine, tree_id), engine))
        live = {id(engine) for _, engine in listed}
        for engine_id in [e for e in self._engine_labels if e not in live]:
            del self._engine_labels[engine_id]
        self._listed_at = now
        try:
            kept = [(tree, weakref.ref(engine)) for tree, engine in listed]
        except TypeError:  # an engine that can't be held weakly: listed at every read
            self._listed = None
            self._kept_native, self._kept_other = {}, []
            return listed, True
        self._listed = kept
        self._kept_native = {tree.serial: entry for entry in kept for tree in (entry[0],) if tree.native}
        self._kept_other = [entry for entry in kept if not entry[0].native]
        return listed, True

    def _adopt(self, ident: tuple[int, str], engine: Any, tree_id: str) -> _Tree:
        label = self._engine_labels.get(ident[0])
        if label is None:
            label = self._engine_labels[ident[0]] = "%s %d" % (type(engine).__name__, next(self._engine_serial))
        observer = None
        try:
            observer = self.source.observer(engine, tree_id)
        except Exception:
            # Engines of other kinds are read through their snapshots.
            observer = None
        serial = next(self._tree_serial)
        tree = _Tree("t%d" % serial, tree_id, label, observer, serial)
        tree.ident = ident
        if observer is not None:
            tree.set_nodes(observer.nodes())
            if self._native is not None and isinstance(observer, _core.TreeObserver):
                self._native.watch(serial, observer, tree.depth)
                tree.native = True
                self._by_serial[serial] = tree
                self._fresh.add(serial)
        if not tree.native:
            self._others[tree.key] = tree
        self._trees[ident] = tree
        self._by_key[tree.key] = tree
        return tree

    def _forget(self, ident: tuple[int, str]) -> None:
        tree = self._trees.pop(ident)
        self._by_key.pop(tree.key, None)
        self._debugged.discard(tree.key)
        self._in_table.discard(tree.key)
        self._paused_keys.discard(tree.key)
        self._others.pop(tree.key, None)
        if tree.native and self._native is not None:
            self._native.unwatch(tree.serial)
            for kept in (self._ticking, self._dirty, self._fresh, self._seen):
                kept.discard(tree.serial)
            for table in (self._by_serial, self._kept_native):
                table.pop(tree.serial, None)

    @staticmethod
    def _paused(observer: Any) -> list[int]:
        try:
            return sorted({hook["uid"] for hook in observer.hooks() if hook.get("paused") and hook["mode"] == 0})
        except (RuntimeError, AttributeError):
            return []

    def _read_snapshot(self, tree: _Tree, engine: Any) -> tuple[dict[str, Any], bytes]:
        snap = self.source.snapshot(engine, tree.tree_id)
        nodes = snap["nodes"]
        if len(nodes) != len(tree.nodes):
            tree.set_nodes((n["uid"], n["name"], n["id"], n["kind"], n["parent"]) for n in nodes)
        codes = bytes(
            IDLE_AFTER + status_code(n["was"]) if n["was"] is not None and status_code(n["status"]) == 0
            else status_code(n["status"])
            for n in nodes
        )
        return snap, codes

    def _row(self, tree: _Tree, info: dict[str, Any], codes: bytes, now: float) -> dict[str, Any] | None:
        old = tree.row
        tick_count, ticking, began = info.get("tick_count", 0), bool(info.get("ticking", False)), info.get("last_tick_began")
        built = "key" in old
        in_tick = in_long_tick(info, now)
        if codes == tree.codes and built and in_tick == tree.in_tick:
            # Most trees between two reads: nothing, or only their tick counters moved.
            if tick_count == old["tick_count"] and ticking == old["ticking"] and began == old["last_tick_began"]:
                return None
            change: dict[str, Any] = {"key": tree.key}
            if tick_count != old["tick_count"]:
                change["tick_count"] = tick_count
            if ticking != old["ticking"]:
                change["ticking"] = ticking
            if began != old["last_tick_began"]:
                change["last_tick_began"] = began
            row = dict(old)  # the loop's thread may be sending the old one
            row.update(change)
            tree.row = row
            return change
        shown = tree.shown(codes, in_tick)
        tree.in_tick = in_tick
        if in_tick is None and "running_since" in info:
            # read natively: the read says since when the path has been what it is, also for
            # the reads that made no row
            tree.path_uids = shown[2]
            tree.running_since = info["running_since"]
        elif shown[2] != tree.path_uids:
            tree.path_uids = shown[2]
            tree.running_since = now if shown[2] else None
        tree.codes = codes
        row = {
            "key": tree.key,
            "tree_id": tree.tree_id,
            "engine": tree.engine_label,
            "status": shown[0],
            "idle": shown[1],
            "tick_count": tick_count,
            "ticking": ticking,
            "last_tick_began": began,
            "running_path": shown[3],
            "running_since": tree.running_since,
            "in_tick": in_tick is not None,
            "node_count": len(codes),
            "paused": tree.paused,
            "paused_at": old.get("paused_at", []),
        }
        tree.row = row
        if not built:
            return row
        change = {name: row[name] for name in _MOVING if old[name] != row[name]}
        if not change:
            return None
        change["key"] = tree.key
        return change

    def _detail(self, watch: _Watch, tree: _Tree, engine: Any, info: dict[str, Any], codes: bytes, now: float) -> tuple[str | None, str | None]:
        message: dict[str, Any] = {}
        if watch.recorder is None:
            try:
                watch.recorder = self.source.record_transitions(engine, tree.tree_id, capacity=4096)
            except Exception:
                watch.recorder = False  # this kind of engine records nothing
        if watch.recorder:
            origin = watch.recorder.started_at_us
            fresh = [[(origin + at) / 1e6, uid, plain(status)] for at, uid, status in watch.recorder.drain()]
            if fresh:
                watch.transitions.extend(fresh)
                # every one: a page may be recording them
                message["transitions"] = fresh
            dropped = getattr(watch.recorder, "dropped", 0)
            if dropped != watch.dropped:
                watch.dropped = message["dropped"] = dropped  # lost by the recorder's ring
        if codes != watch.codes:
            if watch.codes is not None and len(watch.codes) == len(codes):
                message["codes"] = [[i, c] for i, (a, c) in enumerate(zip(watch.codes, codes)) if a != c]
            else:
                message["codes_all"] = list(codes)
            watch.codes = codes
        tick = {k: plain(info.get(k)) for k in ("tick_count", "ticking", "current", "last_tick_began",
                                                "last_tick_seconds")}
        if tick != watch.info:
            watch.info = tick
            message["tick"] = tick
        watch.countdown -= 1
        if watch.countdown <= 0 or watch.wants_full:
            watch.countdown = _BLACKBOARD_EVERY
            try:
                board = plain(self._blackboard(tree, engine))
            except Exception as error:
                board = {"": {"error": str(error)}}
            if board != watch.blackboard:
                watch.blackboard = board
                message["blackboard"] = board
        full = None
        if watch.wants_full:
            watch.wants_full = False
            if watch.shape is None:
                watch.shape = self._shape(tree, engine)
            full = to_json({
                "full": True,
                "now": now,
                "key": tree.key,
                "tree_id": tree.tree_id,
                "engine": tree.engine_label,
                "nodes": [{"uid": u, "name": n, "id": i, "kind": k, "parent": p} for u, n, i, k, p in tree.nodes],
                "codes_all": list(codes),
                "tick": watch.info,
                "blackboard": watch.blackboard,
                "transitions": list(watch.transitions),
                "dropped": watch.dropped,
                "shape": watch.shape,
            })
        if not message:
            return None, full
        message["now"] = now
        return to_json(message), full

    def _shape(self, tree: _Tree, engine: Any) -> dict[str, Any]:
        """Each node's ports as written and the blackboard it reads, from the tree's XML (read
        once per watch: the XML is made on first use and kept by the tree)."""
        try:
            xml = tree.observer.xml() if tree.observer is not None else self.source.tree_xml(engine, tree.tree_id)
            return {str(n["uid"]): {"ports": n["ports"], "board": n["board"], "autoremap": n["autoremap"]}
                    for n in nodes_of(xml)}
        except Exception:  # a tree without XML is drawn without its ports
            return {}

    def blackboard(self, key: str, engine: Any, tree_id: str) -> Any:
        """The blackboards of the tree the table lists as `key` (any thread)."""
        tree = self._by_key.get(key)
        if tree is None:
            return self.source.blackboard(engine, tree_id)
        return self._blackboard(tree, engine)

    def _blackboard(self, tree: _Tree, engine: Any) -> Any:
        """The tree's blackboards, Python values as the objects themselves where the observer
        can give them (shown as JSON or through an encoder), else as the source reads them."""
        if tree.observer is not None:
            try:
                return tree.observer.blackboards(None, objects=True)
            except TypeError:  # an observer without objects=
                pass
        return self.source.blackboard(engine, tree.tree_id)

    @staticmethod
    def _close_recorder(watch: _Watch) -> None:
        recorder, watch.recorder = watch.recorder, None
        if recorder:
            try:
                recorder.close()
            except Exception:
                pass
