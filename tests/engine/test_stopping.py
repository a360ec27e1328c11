"""Listing, the existence check, stopping one tree or all of them."""

import pytest

from .helpers import XML, BackgroundCall, assert_ended, call_with_timeout


def test_tree_ids_are_snapshots_in_creation_order(engine):
    assert engine.get_tree_ids() == []
    engine.create_tree_from_text(XML, "tree0")
    engine.create_tree_from_text(XML, "tree1")
    ids = engine.get_tree_ids()
    assert type(ids) is list and ids == ["tree0", "tree1"]
    ids.append("x")
    ids.remove("tree0")
    assert engine.get_tree_ids() == ["tree0", "tree1"] and engine.get_tree_ids() is not engine.get_tree_ids()
    call_with_timeout(engine.stop_tree, "tree0")
    assert engine.get_tree_ids() == ["tree1"]


def test_check_tree_exists(engine, log):
    engine.create_tree_from_text(XML, "t")
    log.clear()
    assert engine._check_tree_exists("t") is None
    with pytest.raises(ValueError) as info:
        engine._check_tree_exists("u")
    assert str(info.value) == "行为树ID u 不存在"
    assert log.lines == [("ERROR", "行为树ID u 不存在")]


@pytest.mark.parametrize("method", ["stop_tree", "_check_tree_exists"])
@pytest.mark.parametrize("value, name", [(1, "int"), (None, "NoneType"), (b"t", "bytes")])
def test_tree_id_type_checks(engine, log, method, value, name):
    engine.create_tree_from_text(XML, "t")
    log.clear()
    with pytest.raises(TypeError) as info:
        call_with_timeout(getattr(engine, method), value)
    assert str(info.value) == f"Argument 'tree_id' has incorrect type (expected str, got {name})"
    assert log.lines == [] and list(engine.trees) == ["t"]


def test_stop_unknown_tree(engine, log):
    engine.create_tree_from_text(XML, "t")
    log.clear()
    with pytest.raises(ValueError) as info:
        call_with_timeout(engine.stop_tree, "never")
    assert str(info.value) == "行为树ID never 不存在"
    assert log.lines == [("ERROR", "行为树ID never 不存在")]
    assert list(engine.trees) == ["t"]


def test_stop_idle_tree_then_again(engine, log):
    engine.create_tree_from_text(XML, "t")
    worker = engine.trees["t"]["thread"]
    call_with_timeout(engine.tick_once, "t")
    log.clear()
    assert call_with_timeout(engine.stop_tree, "t") is None
    assert not worker.is_alive()
    assert engine.trees == {}
    assert log.lines == [("INFO", "停止行为树: t")]
    with pytest.raises(ValueError) as info:
        call_with_timeout(engine.stop_tree, "t")
    assert str(info.value) == "行为树ID t 不存在"
    engine.create_tree_from_text(XML, "t")
    assert call_with_timeout(engine.tick_once, "t") is not None


def test_stop_waits_for_the_command_being_served(engine, fake_core, log):
    gate = fake_core.block("tick_until_success")
    engine.create_tree_from_text(XML, "t")
    worker = engine.trees["t"]["thread"]
    ticking = BackgroundCall(engine.tick_until_success, "t")
    gate.wait_entered()
    stopping = BackgroundCall(engine.stop_tree, "t")
    gate.open()
    assert ticking.result() == 2
    assert stopping.result() is None
    assert not worker.is_alive() and engine.trees == {}
    assert log.errors() == []


def test_stop_all_trees(engine, log):
    assert call_with_timeout(engine.stop_all_trees) is None
    assert log.lines == [("INFO", "停止所有行为树")]
    engine.create_tree_from_text(XML, "b")
    engine.create_tree_from_text(XML, "a")
    workers = [record["thread"] for record in engine.trees.values()]
    log.clear()
    assert call_with_timeout(engine.stop_all_trees) is None
    assert log.lines == [("INFO", "停止行为树: b"), ("INFO", "停止行为树: a"), ("INFO", "停止所有行为树")]
    assert engine.trees == {}
    assert_ended(workers, timeout=0.5)


def test_stop_all_trees_gives_up_at_the_first_failure(engine, threads, log):
    for tree_id in ("a", "b", "c"):
        engine.create_tree_from_text(XML, tree_id)
    error = RuntimeError("join failed")
    threads.join_errors["b"] = error
    log.clear()
    with pytest.raises(RuntimeError) as info:
        call_with_timeout(engine.stop_all_trees)
    assert info.value is error
    assert list(engine.trees) == ["b", "c"]
    assert log.lines == [("INFO", "停止行为树: a")]
    assert engine.trees["c"]["command"] == [None]
    assert call_with_timeout(engine.tick_once, "c") is not None
    # b's worker has ended on its marker, so stopping again just removes it.
    assert call_with_timeout(engine.stop_all_trees) is None
    assert engine.trees == {}
