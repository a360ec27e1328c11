"""BehaviorTree.CPP's SqliteLogger: a tree's status changes in a SQLite file, one session per logger.

The layout is BehaviorTree.CPP 4's, so its tools (and Groot2) read the file:
    Definitions  one row per session: its id, the local date it began, the tree's XML
    Nodes        one row per node and session: the node's full path and uid
    Transitions  one row per change: µs since the epoch (the primary key, so made
                 strictly increasing), session, uid, µs since the node went RUNNING
                 (for a change out of RUNNING, else 0), the new status's code, extra_data
The rows are written by the logger's own thread with the standard library's sqlite3, one
transaction per batch; the tick only writes its recorder's ring.
"""

from __future__ import annotations

import sqlite3
from pathlib import Path

from kestrun._core import NodeStatus
from kestrun.monitor._node_paths import node_paths
from kestrun.monitor.loggers import _TransitionDrain

SUFFIXES = (".db3", ".btdb")
_SQLITE_MAGIC = b"SQLite format 3\x00"

# table -> its CREATE statement, as BehaviorTree.CPP 4 writes it
TABLES = {
    "Transitions": "CREATE TABLE IF NOT EXISTS Transitions ("
    "timestamp  INTEGER PRIMARY KEY NOT NULL, "
    "session_id INTEGER NOT NULL, "
    "node_uid   INTEGER NOT NULL, "
    "duration   INTEGER, "
    "state      INTEGER NOT NULL,"
    "extra_data VARCHAR );",
    "Nodes": "CREATE TABLE IF NOT EXISTS Nodes ("
    "session_id INTEGER NOT NULL, "
    "fullpath   VARCHAR, "
    "node_uid   INTEGER NOT NULL );",
    "Definitions": "CREATE TABLE IF NOT EXISTS Definitions ("
    "session_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "date       TEXT NOT NULL,"
    "xml_tree   TEXT NOT NULL);",
}
# Tables SQLite adds by itself (AUTOINCREMENT's counter) and leaves to no one else.
_SQLITE_OWN = {"sqlite_sequence"}


def layout(db: sqlite3.Connection) -> dict[str, list[tuple[str, str, int, int]]]:
    """table -> its columns as (name, declared type, not null, primary key), tables of SQLite's own left out."""
    tables = [name for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
    return {
        table: [(name, kind.upper(), notnull, pk)
                for _, name, kind, notnull, _, pk in db.execute(f'PRAGMA table_info("{table}")')]
        for table in tables if table not in _SQLITE_OWN
    }


def _expected_layout() -> dict[str, list[tuple[str, str, int, int]]]:
    db = sqlite3.connect(":memory:")
    try:
        for create in TABLES.values():
            db.execute(create)
        return layout(db)
    finally:
        db.close()


def _open_checked(path: Path) -> sqlite3.Connection:
    """A connection to `path`; a file that is not a SQLite database, or holds other tables, is refused unchanged."""
    if path.exists():
        if not path.is_file():
            raise ValueError(f"SqliteLogger: {path} is not a file")
        with path.open("rb") as file:
            head = file.read(len(_SQLITE_MAGIC))
        if head and head != _SQLITE_MAGIC:
            raise ValueError(f"SqliteLogger: {path} is not a SQLite database; it was left as it was")
    # Used by the caller's thread for the session's rows, then by the logger's thread alone.
    db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
    try:
        found = layout(db)
        expected = _expected_layout()
        foreign = {table: columns for table, columns in found.items() if expected.get(table) != columns}
        if foreign:
            raise ValueError(f"SqliteLogger: {path} holds tables of another layout "
                             f"({', '.join(sorted(foreign))}), not BehaviorTree.CPP's; it was left as it was")
    except sqlite3.DatabaseError as error:
        db.close()
        raise ValueError(f"SqliteLogger: {path} is not a SQLite database ({error}); it was left as it was") from None
    except BaseException:
        db.close()
        raise
    return db


class SqliteLogger(_TransitionDrain):
    """Writes the tree's status changes to a SQLite file in BehaviorTree.CPP's layout.

    Each logger is a session: a row of Definitions with the tree's XML, the tree's nodes,
    then its transitions from the logger's start on. `append=False` empties the tables
    first (as BehaviorTree.CPP does); `append=True` keeps earlier sessions. A file that is
    not a SQLite database, or that holds tables of another layout, is refused with
    ValueError and left as it was.
    """

    def __init__(self, engine: object, tree_id: str, path: str | Path, append: bool = False) -> None:
        self.path = Path(path)
        if self.path.suffix not in SUFFIXES:
            raise ValueError(f"SqliteLogger writes a .db3 or .btdb file, not {self.path.name!r}")
        super().__init__(engine, tree_id, "sqlite")
        xml = self._observer.xml()
        paths = node_paths(xml, self._observer.nodes())
        self._last = {uid: status for uid, status, _ in self._observer.statuses()}
        self._running_since: dict[int, int] = {}
        self._started_at_us = 0
        self._stamp = 0
        self._db = _open_checked(self.path)
        try:
            self.session_id = self._begin_session(xml, paths, append)
            self._start()
        except BaseException:
            self._db.close()
            raise

    def _begin_session(self, xml: str, paths: dict[int, str], append: bool) -> int:
        db = self._db
        with db:  # one transaction: a session is there whole or not at all
            db.execute("BEGIN")
            for create in TABLES.values():
                db.execute(create)
            if not append:
                for table in TABLES:
                    db.execute(f"DELETE FROM {table}")
            cursor = db.execute("INSERT INTO Definitions (date, xml_tree) VALUES (datetime('now','localtime'), ?)",
                                (xml,))
            session = cursor.lastrowid
            assert session is not None
            db.executemany("INSERT INTO Nodes VALUES (?, ?, ?)",
                           [(session, path, uid) for uid, path in sorted(paths.items())])
            # Timestamps are the table's key: a session after another starts after its last row.
            (latest,) = db.execute("SELECT MAX(timestamp) FROM Transitions").fetchone()
            self._stamp = latest or 0
        return session

    def _opened(self, started_at_us: int) -> None:
        self._started_at_us = started_at_us
        # Nodes already RUNNING: their runs are timed from the logger's start.
        self._running_since = {uid: started_at_us for uid, status in self._last.items() if status is NodeStatus.RUNNING}

    def _write(self, transitions: list[tuple[int, int, NodeStatus]]) -> None:
        rows = []
        last, since, session = self._last, self._running_since, self.session_id
        for offset_us, uid, status in transitions:
            # Made strictly increasing: the timestamp is the row's key.
            stamp = self._stamp = max(self._stamp + 1, self._started_at_us + offset_us)
            was = last.get(uid, NodeStatus.IDLE)
            last[uid] = status
            duration = 0
            if status is NodeStatus.RUNNING:
                if was is NodeStatus.IDLE:
                    since[uid] = stamp
            elif was is NodeStatus.RUNNING:
                duration = stamp - since.pop(uid, stamp)
            rows.append((stamp, session, uid, duration, status.value, ""))  # extra_data: no callback gives one
        with self._db:
            self._db.execute("BEGIN")
            self._db.executemany("INSERT INTO Transitions VALUES (?, ?, ?, ?, ?, ?)", rows)

    def _finished(self) -> None:
        try:
            self._db.execute("PRAGMA optimize")
        finally:
            self._db.close()
