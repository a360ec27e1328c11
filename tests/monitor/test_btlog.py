"""The .btlog file of a FileLogger, read back by a reader of this test's own."""

import struct
import time
import xml.etree.ElementTree as ET

import pytest

import kestrun.monitor as monitor
from kestrun.core import NodeStatus
from kestrun.monitor import btlog

from .conftest import ONE_TICK, needs_core

pytestmark = needs_core("record", "xml")
STATUS = {0: "IDLE", 1: "RUNNING", 2: "SUCCESS", 3: "FAILURE", 4: "SKIPPED"}


def read_file(path):
    """(xml, start µs, [(µs, uid, status name)]) of a FileLogger2 file, every byte accounted for."""
    data = path.read_bytes()
    assert data[:18] == b"BTCPP4-FileLogger2" and data[18] == 1
    (length,) = struct.unpack_from("<i", data, 19)
    xml = data[23:23 + length].decode("utf-8")
    (start,) = struct.unpack_from("<q", data, 23 + length)
    body = data[31 + length:]
    assert len(body) % 9 == 0, "a record is torn"
    records = [(int.from_bytes(body[at:at + 6], "little"), int.from_bytes(body[at + 6:at + 8], "little"),
                STATUS[body[at + 8]]) for at in range(0, len(body), 9)]
    return xml, start, records


def test_the_file_holds_the_tree_and_every_transition_in_order(walker, tmp_path):
    engine = walker  # loaded, and a tick that happened before the logger
    path = tmp_path / "walker.btlog"
    before = time.time_ns() // 1000
    with monitor.FileLogger(engine, "walker", path) as file_logger:
        after = time.time_ns() // 1000
        assert engine.tick_n_times("walker", 2) == [NodeStatus.SUCCESS] * 2
    assert file_logger.closed and file_logger.dropped == 0

    xml, start, records = read_file(path)
    assert xml == monitor.tree_xml(engine, "walker")
    uids = {int(e.get("_uid")): e.get("name") for e in ET.fromstring(xml).iter() if e.get("_uid")}
    assert uids == {1: "top", 2: "first", 3: "gate"}
    assert before <= start <= after
    assert [(uid, status) for _, uid, status in records] == ONE_TICK * 2
    times = [at for at, _, _ in records]
    assert times == sorted(times) and times[-1] < time.time_ns() // 1000 - start

    assert btlog.read(path) == (xml, start, [(at, uid, NodeStatus[status]) for at, uid, status in records])


def test_a_logger_started_in_a_long_tick_records_its_end(held, gate, tmp_path):
    engine, tick = held
    path = tmp_path / "held.btlog"
    file_logger = monitor.FileLogger(engine, "walker", path)  # returns while the worker is held
    assert not tick.done()
    gate.opened.set()
    assert tick.result() is NodeStatus.SUCCESS
    file_logger.close()
    # The Sequence was RUNNING before the logger began: only what followed is in the file.
    assert [(uid, status) for _, uid, status in read_file(path)[2]] == ONE_TICK[2:]


def test_reading_leaves_out_a_torn_last_record(tmp_path):
    path = tmp_path / "torn.btlog"
    whole = btlog.header("<root/>", 5) + btlog.records([(1 << 40, 7, NodeStatus.FAILURE)])
    path.write_bytes(whole + b"\x01\x02")
    assert btlog.read(path) == ("<root/>", 5, [(1 << 40, 7, NodeStatus.FAILURE)])
    path.write_bytes(whole[:20])
    with pytest.raises(ValueError):
        btlog.read(path)


def test_a_file_name_without_the_btlog_suffix_is_refused(walker, tmp_path):
    with pytest.raises(ValueError, match=r"\.btlog"):
        monitor.FileLogger(walker, "walker", tmp_path / "walker.log")
    assert list(tmp_path.iterdir()) == []
