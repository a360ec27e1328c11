"""Assertions on what a tree did, with failures that show expected and actual side by side."""

from __future__ import annotations

import dataclasses
from collections.abc import Iterable, Sequence

from kestrun._core import NodeStatus
from kestrun.monitor.statistics import StatisticsObserver

Transition = tuple[str, NodeStatus | str]


def _status(value: NodeStatus | str) -> NodeStatus:
    if isinstance(value, NodeStatus):
        return value
    try:
        return NodeStatus[value.upper()]
    except KeyError:
        raise ValueError(f"{value!r} is not a NodeStatus name") from None


def _side_by_side(expected: Sequence[tuple[str, NodeStatus]], actual: Sequence[tuple[str, NodeStatus]]) -> str:
    def text(pair: tuple[str, NodeStatus] | None) -> str:
        return "" if pair is None else f"{pair[0]} -> {pair[1].name}"

    rows = [(text(e), text(a), e == a) for e, a in _zip_longest(expected, actual)]
    width = max([len("expected")] + [len(e) for e, _, _ in rows])
    lines = [f"    {'expected'.ljust(width)}   actual"]
    for i, (e, a, same) in enumerate(rows):
        lines.append(f"{'  ' if same else '! '}{i:>2} {e.ljust(width)}   {a}")
    return "\n".join(lines)


def _zip_longest(
    left: Sequence[tuple[str, NodeStatus]], right: Sequence[tuple[str, NodeStatus]]
) -> Iterable[tuple[tuple[str, NodeStatus] | None, tuple[str, NodeStatus] | None]]:
    for i in range(max(len(left), len(right))):
        yield (left[i] if i < len(left) else None, right[i] if i < len(right) else None)


def assert_transitions(
    observer: StatisticsObserver,
    expected: Sequence[Transition],
    *,
    include_idle: bool = False,
    nodes: Iterable[str] | None = None,
) -> None:
    """The tree's transitions since `observer` was made (or reset) are `expected`, in order.

    `expected` holds (full path, status) pairs; a status may be a name ("SUCCESS"). Only the
    nodes named in `expected` (or in `nodes`) are compared, and transitions back to IDLE only
    with `include_idle`. A mismatch fails with both lists side by side, '!' at each difference.
    """
    __tracebackhide__ = True
    wanted = [(path, _status(status)) for path, status in expected]
    known = observer.path_to_uid()
    watched = set(nodes) if nodes is not None else {path for path, _ in wanted}
    unknown = sorted(path for path in watched if path not in known)
    if unknown:
        raise AssertionError(f"no node has the path(s) {unknown}; the tree's paths: {sorted(known, key=known.get)}")
    actual = [
        (path, status)
        for path, status in observer.transitions()
        if path in watched and (include_idle or status is not NodeStatus.IDLE)
    ]
    if actual != wanted:
        raise AssertionError("the tree's transitions differ from those expected:\n" + _side_by_side(wanted, actual))


def assert_statistics(observer: StatisticsObserver, path_or_uid: str | int, **expected: object) -> None:
    """The node's statistics have the values given (e.g. success_count=1, last_result="FAILURE")."""
    __tracebackhide__ = True
    stats = observer.get_statistics(path_or_uid)
    fields = {field.name for field in dataclasses.fields(stats)}
    unknown = sorted(set(expected) - fields)
    if unknown:
        raise TypeError(f"assert_statistics: {unknown} are not statistics (those are {sorted(fields)})")
    differing = []
    for name, value in expected.items():
        have = getattr(stats, name)
        want = _status(value) if isinstance(value, str) and name in ("last_result", "current_status") else value
        if have != want:
            differing.append(f"! {name}: expected {want!r}, actual {have!r}")
    if differing:
        raise AssertionError(f"statistics of {path_or_uid!r} differ:\n" + "\n".join(differing) + f"\n  all: {stats}")
