"""BehaviorTree.CPP's SQLite and Minitrace files, written beside a tree that ticks."""

import json
import re
import sqlite3

import pytest

import kestrun.monitor as monitor
from kestrun.core import NodeStatus
from kestrun.monitor.minitrace import MinitraceLogger
from kestrun.monitor.sqlite_logger import SqliteLogger

from .conftest import needs_core, nested_tree, ticked_once, wait_until

pytestmark = needs_core("record", "xml")

NESTED = nested_tree("Gate")  # uid 1 top, 2 first, 3 Leaf (SubTree), 4 its Fallback, 5 no, 6 gate
PATHS = {1: "top", 2: "first", 3: "Leaf::3", 4: "Leaf::3/Fallback::4", 5: "Leaf::3/no", 6: "Leaf::3/gate"}

# BehaviorTree.CPP 4's tables (bt_sqlite_logger.h): (column, type, not null, primary key)
BTCPP_LAYOUT = {
    "Definitions": [("session_id", "INTEGER", 0, 1), ("date", "TEXT", 1, 0), ("xml_tree", "TEXT", 1, 0)],
    "Nodes": [("session_id", "INTEGER", 1, 0), ("fullpath", "VARCHAR", 0, 0), ("node_uid", "INTEGER", 1, 0)],
    "Transitions": [("timestamp", "INTEGER", 1, 1), ("session_id", "INTEGER", 1, 0), ("node_uid", "INTEGER", 1, 0),
                    ("duration", "INTEGER", 0, 0), ("state", "INTEGER", 1, 0), ("extra_data", "VARCHAR", 0, 0)],
}


@pytest.fixture
def nested(engine, gate):
    """The tree "nested", loaded and ticked once, its gate open."""
    return ticked_once(engine, gate, NESTED, "nested")


def ticked_beside(engine, make_logger, ticks=2):
    """Ticks `ticks` times with the logger on, and returns what a recording saw meanwhile."""
    recording = monitor.record_transitions(engine, "nested")
    try:
        with make_logger():
            assert engine.tick_n_times("nested", ticks) == [NodeStatus.SUCCESS] * ticks
        return [(uid, status) for _, uid, status in recording.drain()]
    finally:
        recording.close()


def table(path, query):
    db = sqlite3.connect(path)
    try:
        return db.execute(query).fetchall()
    finally:
        db.close()


# ---------------------------------------------------------------- SQLite


def test_sqlite_has_btcpp_layout_and_rows_equal_the_transitions(nested, tmp_path):
    path = tmp_path / "nested.db3"
    seen = ticked_beside(nested, lambda: SqliteLogger(nested, "nested", path))
    db = sqlite3.connect(path)
    try:
        assert monitor.sqlite_logger.layout(db) == BTCPP_LAYOUT
    finally:
        db.close()
    [(session, xml)] = table(path, "SELECT session_id, xml_tree FROM Definitions")
    assert xml == monitor.tree_xml(nested, "nested")
    assert table(path, "SELECT session_id, node_uid, fullpath FROM Nodes ORDER BY node_uid") == [
        (session, uid, full) for uid, full in PATHS.items()]
    rows = table(path, "SELECT timestamp, session_id, node_uid, duration, state, extra_data FROM Transitions "
                       "ORDER BY rowid")
    assert [(uid, NodeStatus(state)) for _, _, uid, _, state, _ in rows] == seen
    stamps = [row[0] for row in rows]
    assert stamps == sorted(set(stamps))  # the key: strictly increasing
    assert {row[1] for row in rows} == {session} and {row[5] for row in rows} == {""}
    # A change out of RUNNING carries the time since the node went RUNNING; others 0.
    began = {}
    for stamp, _, uid, duration, state, _ in rows:
        if state == NodeStatus.RUNNING.value:
            began[uid] = stamp
            assert duration == 0
        elif uid in began:
            assert duration == stamp - began.pop(uid)
        else:
            assert duration == 0


@pytest.mark.parametrize("append, sessions", [(False, [2]), (True, [1, 2])])
def test_sqlite_append_keeps_earlier_sessions(nested, tmp_path, append, sessions):
    path = tmp_path / "nested.btdb"
    for number in (1, 2):
        ticked_beside(nested, lambda: SqliteLogger(nested, "nested", path, append=append or number == 1), ticks=1)
    assert [s for (s,) in table(path, "SELECT session_id FROM Definitions ORDER BY session_id")] == sessions
    assert sorted({s for (s,) in table(path, "SELECT session_id FROM Transitions")}) == sessions
    assert sorted({s for (s,) in table(path, "SELECT session_id FROM Nodes")}) == sessions
    if append:
        first, second = (table(path, f"SELECT MIN(timestamp), MAX(timestamp) FROM Transitions WHERE session_id = {s}")[0]
                         for s in sessions)
        assert first[1] < second[0]


def other_layout(path):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE Transitions (timestamp INTEGER, uid INTEGER, state TEXT)")
    db.commit()
    db.close()


@pytest.mark.parametrize("make, says", [
    (lambda path: path.write_bytes(b"not a database at all, only text\n" * 4), "is not a SQLite database"),
    (other_layout, "holds tables of another layout (Transitions)"),
])
@pytest.mark.parametrize("append", [False, True])
def test_sqlite_refuses_a_bad_file_untouched(nested, tmp_path, make, says, append):
    path = tmp_path / "bad.db3"
    make(path)
    before = path.read_bytes()
    with pytest.raises(ValueError, match="SqliteLogger: .*" + re.escape(says)):
        SqliteLogger(nested, "nested", path, append=append)
    assert path.read_bytes() == before


def test_sqlite_refuses_a_suffix_btcpp_does_not_read(nested, tmp_path):
    with pytest.raises(ValueError, match=r"\.db3 or \.btdb"):
        SqliteLogger(nested, "nested", tmp_path / "nested.sqlite")
    assert not (tmp_path / "nested.sqlite").exists()


# ---------------------------------------------------------------- Minitrace


def runs_of(transitions):
    """(uid, final status) of every run the transitions make, in the order runs end."""
    last, runs = {}, []
    for uid, status in transitions:
        was = last.get(uid, NodeStatus.IDLE)
        last[uid] = status
        if status in (NodeStatus.SUCCESS, NodeStatus.FAILURE) and was in (NodeStatus.IDLE, NodeStatus.RUNNING):
            runs.append((uid, status.name))
        elif status is NodeStatus.IDLE and was is NodeStatus.RUNNING:
            runs.append((uid, "IDLE"))
    return runs


def test_minitrace_is_chrome_json_one_nested_event_per_run(nested, tmp_path):
    path = tmp_path / "nested.json"
    seen = ticked_beside(nested, lambda: MinitraceLogger(nested, "nested", path))
    text = path.read_text()
    assert text.startswith('{"traceEvents":[\n') and text.endswith("\n]}\n")
    events = json.loads(text)["traceEvents"]
    assert {e["ph"] for e in events} == {"X"}
    assert [(e["args"]["uid"], e["args"]["status"]) for e in events] == runs_of(seen)
    kinds = {1: "Control", 2: "Action", 3: "SubTree", 4: "Control", 5: "Action", 6: "Action"}
    names = {1: "top", 2: "first", 3: "Leaf", 4: "Fallback", 5: "no", 6: "gate"}
    assert all((e["cat"], e["name"]) == (kinds[e["args"]["uid"]], names[e["args"]["uid"]]) for e in events)
    assert len({(e["pid"], e["tid"]) for e in events}) == 1
    # Every event lies inside its parent's event of the same tick.
    parents = {uid: parent for uid, _, _, _, parent in monitor.observer(nested, "nested").nodes()}
    for tick in range(2):
        ticked = {e["args"]["uid"]: e for e in events[tick * 6:(tick + 1) * 6]}
        assert set(ticked) == set(names)
        for uid, event in ticked.items():
            assert event["ts"] >= 0 and event["dur"] >= 0
            parent = ticked.get(parents[uid])
            if parent is not None:
                assert parent["ts"] <= event["ts"] and event["ts"] + event["dur"] <= parent["ts"] + parent["dur"]


def test_minitrace_leaves_a_run_in_progress_as_a_beginning(held, tmp_path):
    engine, _ = held  # the tree "walker" is inside its gate's tick
    path = tmp_path / "walker.json"
    MinitraceLogger(engine, "walker", path).close()
    events = json.loads(path.read_text())["traceEvents"]
    assert [(e["ph"], e["name"]) for e in events] == [("B", "top")]


def otel_tracer(engine, tmp_path):
    pytest.importorskip("opentelemetry.sdk", reason="needs the trace extra (make setup and check-wheel install it)")
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from kestrun.monitor.otel import OpenTelemetryTracer

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    tracer = OpenTelemetryTracer(engine, "nested", provider)
    return tracer, lambda: [span.name for span in exporter.get_finished_spans()]


@pytest.mark.parametrize("kind", ["sqlite", "minitrace", "otel"])
def test_a_trace_logger_finishes_by_itself_when_the_tree_stops(nested, tmp_path, kind):
    """The tree stops: the logger writes what it saw and closes."""
    engine = nested
    if kind == "sqlite":
        tree_logger, written = SqliteLogger(engine, "nested", tmp_path / "n.db3"), lambda: table(
            tmp_path / "n.db3", "SELECT COUNT(*) FROM Transitions")[0][0]
    elif kind == "minitrace":
        tree_logger, written = MinitraceLogger(engine, "nested", tmp_path / "n.json"), lambda: len(
            json.loads((tmp_path / "n.json").read_text())["traceEvents"])
    else:
        tree_logger, written = otel_tracer(engine, tmp_path)
    engine.tick_once("nested")
    engine.stop_tree("nested")
    wait_until(lambda: tree_logger.closed, "the logger's end")
    tree_logger.close()
    assert written()  # a complete file (JSON that loads), a database, spans ended
