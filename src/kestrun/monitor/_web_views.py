"""The table as one page shows it: the rows its sort and filter keep, the stretch of them in
sight, and the messages that keep that stretch up to date.

A page says what it shows in its stream's query (`sort`, `desc`, `q`, `status`, `offset`,
`limit`, `pin`); streams that show the same get the same message, made once a read. A stream
without any of these gets the whole table.
"""

from __future__ import annotations

import json
import re
from typing import Any, Iterable, Mapping, NamedTuple

from kestrun.monitor._status_codes import STATUS_NAMES

SORTS = ("tree_id", "status", "tick_count", "last_tick_began", "running_path", "running_since")
# Sorting by status puts the trees that need a look first.
_RANK = {"FAILURE": 0, "RUNNING": 1, "SKIPPED": 2, "IDLE": 3, "SUCCESS": 4}
MAX_LIMIT = 500
MAX_NEEDLE = 200
MAX_OFFSET = 10_000_000
# A sort or filter on what moves is worked out again at most this often: rows that jump several
# times a second cannot be read.
REORDER_SECONDS = 1.0
_VIEW_PARAMETERS = ("sort", "desc", "q", "status", "offset", "limit", "pin")
_DIGITS = re.compile(r"(\d+)")


def natural_key(text: str) -> tuple[Any, ...]:
    """Ids in natural order, case aside: the numbers in them compared as numbers
    (patrol-2, Patrol-3, patrol-11, patrol-101)."""
    parts: list[Any] = _DIGITS.split(text.casefold())
    parts[1::2] = [int(p) for p in parts[1::2]]
    return tuple(parts)


class View(NamedTuple):
    sort: str
    desc: bool
    needle: str  # case-folded
    status: str
    offset: int
    limit: int
    pin: str  # a row sent whether or not it is in sight (the tree the page has open)

    @property
    def order_key(self) -> tuple[str, bool, str, str]:
        return self.sort, self.desc, self.needle, self.status

    @property
    def moving(self) -> bool:
        """Whether the order depends on what changes as trees tick."""
        return self.sort != "tree_id" or bool(self.status)


def parse_view(query: Mapping[str, str]) -> View | None:
    """The view a stream's query asks for; None when it asks for none (the whole table).
    ValueError names a parameter out of its range."""
    if not any(name in query for name in _VIEW_PARAMETERS):
        return None
    sort = query.get("sort", "tree_id")
    if sort not in SORTS:
        raise ValueError("sort must be one of " + ", ".join(SORTS))
    status = query.get("status", "")
    if status and status not in STATUS_NAMES:
        raise ValueError("status must be one of " + ", ".join(STATUS_NAMES))
    needle = query.get("q", "")
    if len(needle) > MAX_NEEDLE:
        raise ValueError("q is longer than %d characters" % MAX_NEEDLE)
    try:
        offset = int(query.get("offset", "0"))
        limit = int(query.get("limit", "100"))
    except ValueError:
        raise ValueError("offset and limit must be whole numbers") from None
    if not 0 <= offset <= MAX_OFFSET or not 1 <= limit <= MAX_LIMIT:
        raise ValueError("offset must be 0 or more and limit between 1 and %d" % MAX_LIMIT)
    return View(sort, query.get("desc", "0") in ("1", "true"), needle.casefold(), status, offset, limit,
                query.get("pin", ""))


def ordered(trees: Iterable[Any], sort: str, desc: bool, needle: str, status: str) -> list[Any]:
    """The trees (each with `row`, `natural`, `folded_id`, `key`) a view keeps, in its order,
    as the page orders them: ties and empty values by id, empty values last either way."""
    kept = [t for t in trees if (not needle or needle in t.folded_id) and (not status or t.row["status"] == status)]
    kept.sort(key=lambda t: (t.natural, t.key), reverse=desc and sort == "tree_id")
    if sort == "tree_id":
        return kept
    if sort == "status":
        kept.sort(key=lambda t: _RANK.get(t.row["status"], 9), reverse=desc)  # stable: ties stay by id
        return kept
    if sort == "running_path":
        kept.sort(key=lambda t: "/".join(t.row["running_path"]), reverse=desc)
        return kept
    empty = [t for t in kept if t.row[sort] is None]
    valued = [t for t in kept if t.row[sort] is not None]
    if sort == "tick_count":
        valued.sort(key=lambda t: t.row[sort], reverse=desc)
    else:  # times: the most recent first when ascending, as the page shows them ("ago")
        valued.sort(key=lambda t: -t.row[sort], reverse=desc)
    return valued + empty


class ViewState:
    """What the streams of one view have been sent: the keys they hold, in sight and pinned, and
    the counts."""

    __slots__ = ("viewers", "wants_reset", "sent", "order", "total", "counts")

    def __init__(self) -> None:
        self.viewers = 0
        self.wants_reset = True
        self.sent: set[str] = set()
        self.order: list[str] = []
        self.total = -1
        self.counts: dict[str, int] = {}


def _to_json(obj: Any) -> str:
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def view_messages(state: ViewState, view: View, order: list[Any], by_key: Mapping[str, Any],
                  changed: Mapping[str, dict[str, Any]], removed: list[str], counts: dict[str, int],
                  now: float) -> tuple[str | None, str | None]:
    """The view's change message (None when nothing it shows changed) and, when a stream asked
    for one, its whole message; `order` is the view's trees in order, `changed` the rows'
    changes of this read (for every row of `order` in sight)."""
    window = [t.key for t in order[view.offset:view.offset + view.limit]]
    keys = list(window)
    pinned = by_key.get(view.pin) if view.pin else None
    if pinned is not None and "key" in pinned.row and view.pin not in keys:
        keys.append(view.pin)
    message: dict[str, Any] = {}
    upsert = []
    for key in keys:
        if key not in state.sent:
            upsert.append(by_key[key].row)
        else:
            change = changed.get(key)
            if change is not None:
                upsert.append(change)
    gone = [key for key in removed if key in state.sent]
    if upsert:
        message["upsert"] = upsert
    if gone:
        message["remove"] = gone
    if window != state.order:
        message["order"] = window
    if len(order) != state.total:
        message["total"] = len(order)
    if counts != state.counts:
        message["counts"] = counts
    state.sent = set(keys)
    state.order = window
    state.total = len(order)
    state.counts = counts
    diff = None
    if message:
        message["now"] = now
        message.setdefault("upsert", [])
        message.setdefault("remove", [])
        diff = _to_json(message)
    reset = None
    if state.wants_reset:
        state.wants_reset = False
        reset = _to_json({"now": now, "order": window, "trees": [by_key[key].row for key in keys],
                          "total": len(order), "counts": counts, "offset": view.offset})
    return diff, reset
