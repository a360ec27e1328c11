"""TransitionLogger's lines, and both loggers beside a tree that ticks, is held, or stops."""

import pytest
from loguru import logger

import kestrun.monitor as monitor
from kestrun import _core
from kestrun.core import NodeStatus

from .conftest import ONE_TICK, Background, needs_core, wait_until

pytestmark = needs_core("record")
NAMES = {1: "top", 2: "first", 3: "gate"}


def expected_lines(tree_id, transitions):
    last = {}
    lines = []
    for uid, status in transitions:
        lines.append(f"{tree_id} {NAMES[uid]} [{uid}]: {last.get(uid, 'IDLE')} -> {status}")
        last[uid] = status
    return lines


@pytest.fixture
def records():
    """Every loguru record logged while the test runs, from any thread."""
    found = []
    sink = logger.add(found.append, level=0, format="{message}", catch=False)
    yield found
    logger.remove(sink)


def mine(records):
    return [r.record for r in records if r.record["name"].startswith("kestrun.monitor")]


@pytest.mark.parametrize("level", ["DEBUG", "INFO"])
def test_one_line_per_transition_named_after_the_module(walker, records, level):
    options = {} if level == "DEBUG" else {"level": level}
    with monitor.TransitionLogger(walker, "walker", **options):
        walker.tick_n_times("walker", 2)
    lines = mine(records)
    assert [r["message"] for r in lines] == expected_lines("walker", ONE_TICK * 2)
    assert {r["level"].name for r in lines} == {level}
    first = lines[0]["extra"]
    assert (first["tree"], first["node"], first["uid"], first["was"], first["now"]) == (
        "walker", "top", 1, "IDLE", "RUNNING")
    times = [r["extra"]["at"] for r in lines]
    assert times == sorted(times)


def test_logger_disable_kestrun_silences_it(walker, records):
    logger.disable("kestrun")
    try:
        with monitor.TransitionLogger(walker, "walker", level="INFO"):
            walker.tick_once("walker")
    finally:
        logger.enable("kestrun")
    assert mine(records) == []


def test_an_unknown_level_is_refused_at_once(walker):
    with pytest.raises(ValueError):
        monitor.TransitionLogger(walker, "walker", level="LOUD")


def make_logger(kind, engine, tmp_path):
    if kind == "file":
        if not hasattr(_core.TreeObserver, "xml"):
            pytest.skip("this build of the core has no TreeObserver.xml")
        return monitor.FileLogger(engine, "walker", tmp_path / "walker.btlog")
    return monitor.TransitionLogger(engine, "walker")


@pytest.mark.parametrize("kind", ["lines", "file"])
def test_loggers_start_and_close_while_the_worker_is_held(held, gate, tmp_path, kind):
    engine, tick = held
    made = Background(make_logger, kind, engine, tmp_path)
    tree_logger = made.result()
    Background(tree_logger.close).result()
    assert tree_logger.closed and not tick.done()
    gate.opened.set()
    assert tick.result() is NodeStatus.SUCCESS


@pytest.mark.parametrize("kind", ["lines", "file"])
def test_loggers_finish_by_themselves_when_the_tree_stops(walker, records, tmp_path, kind):
    tree_logger = make_logger(kind, walker, tmp_path)
    walker.tick_once("walker")
    walker.stop_tree("walker")
    wait_until(lambda: tree_logger.closed, "the logger's end")
    tree_logger.close()  # nothing left to do, and no error
    if kind == "file":
        written = monitor.btlog.read(tmp_path / "walker.btlog").transitions
        assert [(t.uid, t.status.name) for t in written] == ONE_TICK
    else:
        assert [r["message"] for r in mine(records)] == expected_lines("walker", ONE_TICK)


def test_a_logger_that_fails_ends_itself_and_the_tree_goes_on(walker, records):
    def refuse(message):
        if "uid" in message.record["extra"]:
            raise OSError("sink is full")

    sink = logger.add(refuse, level=0, catch=False)
    try:
        tree_logger = monitor.TransitionLogger(walker, "walker")
        assert walker.tick_n_times("walker", 3) == [NodeStatus.SUCCESS] * 3
        wait_until(lambda: tree_logger.closed, "the failed logger's end")
    finally:
        logger.remove(sink)
    assert walker.tick_once("walker") is NodeStatus.SUCCESS
    errors = [r["message"] for r in mine(records) if r["level"].name == "ERROR"]
    assert errors == ["TransitionLogger of tree walker stopped on an error: OSError('sink is full')"]
