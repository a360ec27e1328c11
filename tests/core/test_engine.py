"""SequentialEngine operations: ticking, the status map, errors from functors, threads."""

import threading

import pytest

from kestrun.core import NodeStatus
from kestrun.engine.sequential_engine import SequentialEngine

from .core_helpers import tick_until_success_ended_by_a_signal, tree_xml


class Countdown:
    """An action that returns RUNNING `running` times, then `final`, then starts over."""

    def __init__(self, running, final):
        self.running, self.final, self.calls = running, final, 0

    def __call__(self, node):
        self.calls += 1
        return NodeStatus.RUNNING if self.calls % (self.running + 1) else self.final


def load(engine, body, **actions):
    for action_id, functor in actions.items():
        engine.register_action_behavior(action_id, functor, [])
    engine.create_tree_from_text(tree_xml(body))


def test_tree_status_map(engine):
    engine.register_action_behavior("Act", Countdown(0, NodeStatus.SUCCESS), [])
    engine.create_tree_from_text(tree_xml('<Sequence name="top"><Act/><SubTree ID="Sub"/></Sequence>',
                                          ("Sub", '<Inverter name="flip"><AlwaysFailure/></Inverter>')))
    before = engine.get_tree_status()
    assert before == {
        "tree_name": "Main",
        "status": NodeStatus.IDLE,
        "tick_count": 0,
        "nodes": [
            {"name": "top", "type": "Sequence", "status": NodeStatus.IDLE},
            {"name": "Act", "type": "Act", "status": NodeStatus.IDLE},
            {"name": "Sub", "type": "SubTree", "status": NodeStatus.IDLE},  # a subtree's name defaults to its ID
            {"name": "flip", "type": "Inverter", "status": NodeStatus.IDLE},
            {"name": "AlwaysFailure", "type": "AlwaysFailure", "status": NodeStatus.IDLE},
        ],
    }
    engine.tick_n_times(2)
    after = engine.get_tree_status()
    assert (after["status"], after["tick_count"]) == (NodeStatus.SUCCESS, 2)
    assert type(after["tick_count"]) is int
    assert before["tick_count"] == 0  # each call builds a new map


def test_status_map_names_follow_the_loaded_tree(engine):
    load(engine, '<Sequence name="a"><AlwaysSuccess/></Sequence>')
    first = engine.get_tree_status()
    first["nodes"][0]["name"] = "changed"
    first["nodes"].clear()
    assert [node["name"] for node in engine.get_tree_status()["nodes"]] == ["a", "AlwaysSuccess"]
    load(engine, '<Inverter name="b"><AlwaysFailure/></Inverter>')
    again = engine.get_tree_status()
    assert [(node["name"], node["type"]) for node in again["nodes"]] == [("b", "Inverter"),
                                                                          ("AlwaysFailure", "AlwaysFailure")]
    assert again["tree_name"] == "Main"


@pytest.mark.parametrize("leaves", [3, 5000], ids=["names-kept", "names-made-each-time"])
def test_status_map_of_trees_small_and_large(engine, leaves):
    load(engine, "<Sequence>" + "".join(f'<AlwaysSuccess name="n{i}"/>' for i in range(leaves)) + "</Sequence>")
    for _ in range(2):
        status = engine.get_tree_status()
        assert status["tree_name"] == "Main" and len(status["nodes"]) == leaves + 1
        assert status["nodes"][-1] == {"name": f"n{leaves - 1}", "type": "AlwaysSuccess", "status": NodeStatus.IDLE}


@pytest.mark.parametrize(
    "operation, final, expected",
    [("tick_until_success", NodeStatus.SUCCESS, 3), ("tick_until_failure", NodeStatus.FAILURE, 3)],
)
def test_tick_until_counts_ticks(engine, operation, final, expected):
    load(engine, "<Act/>", Act=Countdown(2, final))
    ticks = getattr(engine, operation)()
    assert ticks == expected and type(ticks) is int
    assert engine.get_tree_status()["tick_count"] == expected


def test_tick_n_times_returns_the_status_members(engine):
    load(engine, "<Act/>", Act=Countdown(1, NodeStatus.SUCCESS))
    statuses = engine.tick_n_times(4)
    assert statuses == [NodeStatus.RUNNING, NodeStatus.SUCCESS] * 2
    assert all(status is member for status, member in zip(statuses, [NodeStatus.RUNNING, NodeStatus.SUCCESS] * 2))
    assert engine.tick_n_times(0) == [] and engine.tick_n_times(-3) == []
    assert engine.get_tree_status()["tick_count"] == 4


NO_TREE_CALLS = {
    "tick_once": lambda e: e.tick_once(),
    "tick_until_success": lambda e: e.tick_until_success(),
    "tick_until_failure": lambda e: e.tick_until_failure(),
    "tick_n_times": lambda e: e.tick_n_times(0),
    "get_tree_status": lambda e: e.get_tree_status(),
    "get_blackboard_data": lambda e: e.get_blackboard_data("k"),
    "set_blackboard_data": lambda e: e.set_blackboard_data("k", 1),
    "get_all_blackboard_data": lambda e: e.get_all_blackboard_data(),
    "reset_tree": lambda e: e.reset_tree(),
}


@pytest.mark.parametrize("call", NO_TREE_CALLS.values(), ids=NO_TREE_CALLS.keys())
def test_operations_without_a_tree_raise(engine, call):
    with pytest.raises(RuntimeError, match="no tree loaded"):
        call(engine)


class Boom(Exception):
    pass


TICK_OPERATIONS = {
    "tick_once": lambda e: e.tick_once(),
    "tick_n_times": lambda e: e.tick_n_times(5),
    "tick_until_success": lambda e: e.tick_until_success(),
}


@pytest.mark.parametrize("tick", TICK_OPERATIONS.values(), ids=TICK_OPERATIONS.keys())
def test_functor_exception_propagates_unchanged_and_tree_stays_usable(engine, tick):
    error = Boom("from the functor")
    script = [NodeStatus.SUCCESS, error]

    def flaky(node):
        outcome = script.pop(0) if script else NodeStatus.SUCCESS
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    engine.register_action_behavior("Steady", lambda node: NodeStatus.RUNNING, [])
    load(engine, "<Parallel><Steady/><Sequence><AlwaysSuccess/><Flaky/><Flaky/></Sequence></Parallel>", Flaky=flaky)
    engine.set_blackboard_data("kept", 1)
    with pytest.raises(Boom) as raised:
        tick(engine)
    assert raised.value is error
    assert {node["status"] for node in engine.get_tree_status()["nodes"]} == {NodeStatus.IDLE}
    assert engine.get_blackboard_data("kept") == 1
    assert engine.tick_once() is NodeStatus.RUNNING


@pytest.mark.parametrize("result", [None, 2, "SUCCESS", True], ids=["None", "int", "str", "bool"])
def test_functor_result_that_is_no_status_is_a_type_error(engine, result):
    load(engine, '<Sequence><Bad name="culprit"/></Sequence>', Bad=lambda node: result)
    with pytest.raises(TypeError, match=f"node 'culprit' \\(Bad\\): tick functor returned {type(result).__name__}"):
        engine.tick_once()
    assert engine.get_tree_status()["nodes"][0]["status"] is NodeStatus.IDLE


def test_functor_returning_idle_is_an_error(engine):
    load(engine, "<Lazy/>", Lazy=lambda node: NodeStatus.IDLE)
    with pytest.raises(RuntimeError, match="node 'Lazy' \\(Lazy\\): tick functor returned NodeStatus.IDLE"):
        engine.tick_once()


@pytest.mark.parametrize(
    "reenter",
    [lambda e: e.create_tree_from_text(tree_xml("<AlwaysSuccess/>")), lambda e: e.reset_tree(), lambda e: e.tick_once()],
    ids=["create_tree_from_text", "reset_tree", "tick_once"],
)
def test_functor_cannot_replace_or_tick_its_own_tree(engine, reenter):
    seen = []

    def meddle(node):
        reenter(engine)
        return NodeStatus.SUCCESS

    load(engine, "<Sequence><Meddle/><Note/></Sequence>", Meddle=meddle, Note=lambda node: seen.append(node) or NodeStatus.SUCCESS)
    with pytest.raises(RuntimeError, match="being ticked"):
        engine.tick_once()
    engine.register_action_behavior("Meddle", lambda node: NodeStatus.SUCCESS, [])
    engine.create_tree_from_text(tree_xml("<Sequence><Meddle/><Note/></Sequence>"))
    assert engine.tick_once() is NodeStatus.SUCCESS and len(seen) == 1


def test_functor_may_use_its_engine_blackboard_and_status(engine):
    def peek(node):
        engine.set_blackboard_data("seen", engine.get_tree_status()["tick_count"])
        return NodeStatus.SUCCESS

    load(engine, "<Peek/>", Peek=peek)
    engine.tick_n_times(3)
    assert engine.get_blackboard_data("seen") == 2


def test_signal_handler_can_stop_an_endless_native_tick_loop(engine):
    engine.create_tree_from_text(tree_xml("<Inverter><AlwaysSuccess/></Inverter>"))  # never succeeds
    tick_until_success_ended_by_a_signal(engine)
    assert engine.tick_once() is NodeStatus.FAILURE


PORT = {"name": "p", "type": "string", "direction": "input", "description": "a port"}

BAD_REGISTRATIONS = {
    "functor not callable": (("A", 42, []), TypeError, "functor must be callable"),
    "ports not a list": (("A", print, "p"), TypeError, "ports must be a list"),
    "descriptor not a dict": (("A", print, ["p"]), TypeError, "port descriptor #0 must be a dict"),
    "missing name": (("A", print, [{k: v for k, v in PORT.items() if k != "name"}]), ValueError, "missing key 'name'"),
    "name not a str": (("A", print, [{**PORT, "name": 3}]), TypeError, "'name' must be a str"),
    "unknown key": (("A", print, [{**PORT, "colour": "x"}]), ValueError, "unknown key 'colour'"),
    "bad type": (("A", print, [{**PORT, "type": "colour"}]), ValueError, "type must be 'string', 'object', 'int'.*got 'colour'"),
    "bad direction": (("A", print, [{**PORT, "direction": "inout"}]), ValueError, "direction must be 'input' or 'output'"),
    "reserved port name": (("A", print, [{**PORT, "name": "name"}]), ValueError, "invalid port name 'name'"),
    "port name not starting with a letter": (("A", print, [{**PORT, "name": "1p"}]), ValueError, "invalid port name '1p'"),
    "port name with a period": (("A", print, [{**PORT, "name": "a.b"}]), ValueError, "invalid port name 'a.b'"),
    "duplicate port": (("A", print, [PORT, PORT]), ValueError, "port 'p' is declared twice"),
    "empty id": (("", print, []), ValueError, "must not be empty"),
    "built-in id": (("Sequence", print, []), ValueError, "built-in element"),
}


@pytest.mark.parametrize("arguments, error, message", BAD_REGISTRATIONS.values(), ids=BAD_REGISTRATIONS.keys())
def test_malformed_registration_is_refused(engine, arguments, error, message):
    with pytest.raises(error, match=message):
        engine.register_action_behavior(*arguments)


def test_engines_tick_in_parallel_threads(engine):
    native = "<Sequence>" + "<AlwaysSuccess/>" * 50 + "</Sequence>"
    failures = []

    def run(index):
        try:
            mine = SequentialEngine()
            count = [0]
            mine.register_action_behavior("Count", lambda node: count.__setitem__(0, count[0] + 1) or NodeStatus.SUCCESS, [])
            mine.create_tree_from_text(tree_xml(f"<Sequence>{native}<Count/></Sequence>"))
            statuses = mine.tick_n_times(2000)
            assert statuses == [NodeStatus.SUCCESS] * 2000 and count[0] == 2000, index
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []
