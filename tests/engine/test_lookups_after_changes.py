"""The engine does the work of its own inner methods in place and remembers trees'
records between commands; a change made after commands have gone through (to the
class, the instance, the trees map or a record) must be seen by the very next one."""

import gc

import pytest

import kestrun.engine.thread_engine as te

from .helpers import FAKE_STATUS, TIMEOUT, XML, BackgroundCall, call_with_timeout


@pytest.fixture
def warm(engine):
    """An engine whose tree "t" has served a few commands, so everything is remembered."""
    engine.create_tree_from_text(XML, "t")
    for _ in range(3):
        assert call_with_timeout(engine.tick_once, "t") is FAKE_STATUS
    return engine


def recording(seen, name, original):
    def method(self, *args):
        seen.append(name)
        return original(self, *args)
    return method


@pytest.mark.parametrize("name", ["_send_command", "_check_tree_exists", "_process_command"])
@pytest.mark.parametrize("where", ["class", "instance"])
def test_a_method_replaced_later_is_called_by_the_next_command(warm, monkeypatch, name, where):
    seen = []
    method = recording(seen, name, getattr(te.ThreadEngine, name))
    if where == "class":
        monkeypatch.setattr(te.ThreadEngine, name, method)
    else:
        monkeypatch.setattr(warm, name, method.__get__(warm))
    assert call_with_timeout(warm.tick_once, "t") is FAKE_STATUS
    assert seen == [name]
    monkeypatch.undo()
    seen.clear()
    assert call_with_timeout(warm.tick_once, "t") is FAKE_STATUS
    assert seen == []


def test_a_subclass_made_later_sees_its_override(warm):
    seen = []

    class Later(te.ThreadEngine):
        _check_tree_exists = recording(seen, "_check_tree_exists", te.ThreadEngine._check_tree_exists)

    other = Later()
    try:
        other.create_tree_from_text(XML, "t")
        assert call_with_timeout(other.tick_once, "t") is FAKE_STATUS
        assert call_with_timeout(warm.tick_once, "t") is FAKE_STATUS
        assert seen == ["_check_tree_exists"]
    finally:
        call_with_timeout(other.stop_all_trees)


@pytest.mark.parametrize("change", ["removed from trees", "trees map replaced", "record replaced"])
def test_a_record_changed_later_is_looked_up_again(warm, log, change):
    record = warm.trees["t"]
    if change == "removed from trees":
        del warm.trees["t"]
    elif change == "trees map replaced":
        warm.trees = {"u": record}
    else:
        warm.trees["t"] = dict(record, cond=None)
    with pytest.raises((ValueError, TypeError)) as raised:
        call_with_timeout(warm.tick_once, "t")
    if change == "record replaced":
        assert raised.type is TypeError  # its cond is no condition the engine made
    else:
        assert str(raised.value) == "行为树ID t 不存在"
        assert log.errors()[-1] == "行为树ID t 不存在"
    warm.trees = {"t": record}  # the worker is still there: give it back for the teardown


def test_an_equal_id_of_another_object_finds_the_same_tree(warm):
    other_id = "".join(["t"])  # equal, made at run time
    assert call_with_timeout(warm.tick_once, other_id) is FAKE_STATUS
    assert call_with_timeout(warm.tick_once, "t") is FAKE_STATUS


def test_slots_replaced_while_a_command_waits_stay_usable_until_it_ends(warm, fake_core):
    """A caller's command goes on in the slots it placed it in, even when the record's
    slots are replaced (and the old ones dropped) while it waits for the answer."""
    gate = fake_core.block("tick_once")
    pending = BackgroundCall(warm.tick_once, "t")
    assert gate.entered.wait(TIMEOUT)
    record = warm.trees["t"]
    old_command, old_result = record["command"], record["result"]
    record["command"], record["result"] = [None], [None]
    del old_command, old_result
    gc.collect()
    gate.open()
    assert pending.result() is FAKE_STATUS
    # The tree's condition still holds the slots its worker serves: back in the record,
    # they let the teardown stop the tree.
    slots = [o for o in gc.get_referents(record["cond"]) if type(o) is list]
    assert slots == [[None], [None]]
    record["command"], record["result"] = slots
