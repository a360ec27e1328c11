"""Engine state at construction and the action registry."""

import pytest

import kestrun.engine.thread_engine as te

from .helpers import XML, call_with_timeout


def tick(node):
    return te.NodeStatus.SUCCESS


def action_class(name="Act", **attrs):
    return type(te.SimpleActionNode)(name, (te.SimpleActionNode,), attrs)


def test_new_engine_state_and_log(fake_core, log):
    eng = te.ThreadEngine()
    assert type(eng.trees) is dict and eng.trees == {}
    assert type(eng.action_registrations) is list and eng.action_registrations == []
    assert isinstance(eng.factory, te.BehaviorTreeFactory)
    assert log.lines == [("INFO", "初始化线程引擎")]


def test_factory_is_made_without_arguments_from_the_module_namespace(fake_core, log, monkeypatch):
    made = []

    class Factory:
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))

    monkeypatch.setattr(te, "BehaviorTreeFactory", Factory)
    eng = te.ThreadEngine()
    assert made == [((), {})]
    assert type(eng.factory) is Factory


def test_failing_factory_makes_no_engine_and_logs_nothing(fake_core, log, monkeypatch):
    error = RuntimeError("no factory")

    def factory():
        raise error

    monkeypatch.setattr(te, "BehaviorTreeFactory", factory)
    with pytest.raises(RuntimeError) as info:
        te.ThreadEngine()
    assert info.value is error
    assert log.lines == []


def test_register_action_behavior_keeps_the_callers_objects(engine, log):
    ports = [{"name": "x", "type": "string", "direction": "input", "description": ""}]
    assert engine.register_action_behavior("Act", tick, ports) is None
    engine.register_action_behavior("Act", tick, ports)
    entries = engine.action_registrations
    assert entries == [("Act", tick, ports), ("Act", tick, ports)]
    assert all(type(e) is tuple for e in entries)
    assert entries[0][1] is tick and entries[0][2] is ports and entries[1][2] is ports
    assert log.lines == [("INFO", "注册动作节点: Act")] * 2


def test_tick_functor_is_not_checked(engine):
    engine.register_action_behavior("Act", None, [])
    assert engine.action_registrations == [("Act", None, [])]


class MyStr(str):
    pass


class MyList(list):
    pass


@pytest.mark.parametrize(
    "args, message",
    [
        ((1, tick, []), "Argument 'action_id' has incorrect type (expected str, got int)"),
        ((None, tick, []), "Argument 'action_id' has incorrect type (expected str, got NoneType)"),
        ((MyStr("a"), tick, []), "Argument 'action_id' has incorrect type (expected str, got MyStr)"),
        (("a", tick, ()), "Argument 'ports_list' has incorrect type (expected list, got tuple)"),
        (("a", tick, None), "Argument 'ports_list' has incorrect type (expected list, got NoneType)"),
        (("a", tick, MyList()), "Argument 'ports_list' has incorrect type (expected list, got MyList)"),
        ((1, tick, ()), "Argument 'action_id' has incorrect type (expected str, got int)"),
    ],
)
def test_register_action_behavior_type_checks(engine, log, args, message):
    with pytest.raises(TypeError) as info:
        engine.register_action_behavior(*args)
    assert str(info.value) == message
    assert engine.action_registrations == [] and log.lines == []


def test_register_action_class_uses_class_name_tick_and_ports(engine, log):
    ports = [{"name": "x", "type": "string", "direction": "input", "description": ""}]
    cls = action_class("Greeter", tick=staticmethod(tick), ports=ports)
    assert engine.register_action_class(cls) is None
    assert engine.action_registrations == [("Greeter", tick, ports)]
    assert engine.action_registrations[0][1] is tick and engine.action_registrations[0][2] is ports
    assert log.lines == [("INFO", "注册动作节点: Greeter")]


@pytest.mark.parametrize("action_id", ["Other", ""])
def test_register_action_class_with_given_id(engine, log, action_id):
    engine.register_action_class(action_class("Greeter", tick=staticmethod(tick), ports=[]), action_id)
    assert [e[0] for e in engine.action_registrations] == [action_id]
    assert log.lines == [("INFO", f"注册动作节点: {action_id}")]


def test_register_action_class_looks_up_inherited_attributes(engine):
    ports = []
    base = action_class("Base", tick=staticmethod(tick), ports=ports)

    class Derived(base):
        pass

    engine.register_action_class(Derived, action_id="D")
    assert engine.action_registrations == [("D", tick, ports)]
    assert engine.action_registrations[0][2] is ports


def test_class_without_ports_gets_a_new_empty_list_each_time(engine):
    cls = action_class("NoPorts", tick=staticmethod(tick))
    engine.register_action_class(cls)
    engine.register_action_class(cls)
    first, second = (entry[2] for entry in engine.action_registrations)
    assert first == [] and second == [] and type(first) is list
    assert first is not second


class NotAnAction:
    tick = staticmethod(tick)
    ports = []


@pytest.mark.parametrize(
    "args, error, message, logged",
    [
        ((NotAnAction,), TypeError, "节点类 NotAnAction 必须继承自SimpleActionNode", True),
        ((action_class("A", tick=staticmethod(tick), ports=()),), TypeError,
         "Argument 'ports_list' has incorrect type (expected list, got tuple)", False),
        ((action_class("A", tick=staticmethod(tick)), 5), TypeError,
         "Argument 'action_id' has incorrect type (expected str, got int)", False),
        ((NotAnAction, MyStr("x")), TypeError,
         "Argument 'action_id' has incorrect type (expected str, got MyStr)", False),
        ((action_class("NoTick", ports=[]),), AttributeError, None, False),
        ((5,), TypeError, None, False),
    ],
    ids=["not-derived", "ports-tuple", "id-int", "id-checked-first", "no-tick", "not-a-class"],
)
def test_register_action_class_refusals(engine, log, args, error, message, logged):
    with pytest.raises(error) as info:
        engine.register_action_class(*args)
    if message is not None:
        assert str(info.value) == message
    assert engine.action_registrations == []
    assert log.lines == ([("ERROR", message)] if logged else [])


def test_worker_registers_every_entry_in_order_on_its_own_engine(engine, fake_core):
    ports_a, ports_b = [], [{"name": "p", "type": "object", "direction": "output", "description": ""}]
    engine.register_action_behavior("A", tick, ports_a)
    engine.register_action_behavior("B", print, ports_b)
    tid = engine.create_tree_from_text(XML, "t")
    call_with_timeout(engine.tick_once, tid)
    worker = engine.trees[tid]["thread"].ident
    registrations = fake_core.calls_of("register_action_behavior")
    assert [c.args for c in registrations] == [("A", tick, ports_a), ("B", print, ports_b)]
    assert registrations[0].args[2] is ports_a and registrations[1].args[2] is ports_b
    assert all(c.thread == worker and c.kwargs == {} for c in registrations)
    assert fake_core.ops() == ["__init__", "register_action_behavior", "register_action_behavior",
                               "create_tree_from_text", "tick_once"]


def test_registration_reaches_only_workers_that_walk_the_list_later(engine, fake_core):
    engine.register_action_behavior("A", tick, [])
    first = engine.create_tree_from_text(XML, "first")
    call_with_timeout(engine.tick_once, first)
    engine.register_action_behavior("B", tick, [])
    second = engine.create_tree_from_text(XML, "second")
    call_with_timeout(engine.tick_once, second)
    old, new = fake_core.engines
    assert [a[0] for a in old.actions] == ["A"]
    assert [a[0] for a in new.actions] == ["A", "B"]


def test_worker_walks_the_live_list(engine, fake_core):
    # An action registered while the worker is still walking the list reaches the tree.
    engine.register_action_behavior("A", tick, [])
    gate = fake_core.block("register_action_behavior", when=lambda action_id, *rest: action_id == "A")
    tid = engine.create_tree_from_text(XML, "t")
    gate.wait_entered()
    engine.register_action_behavior("B", tick, [])
    gate.open()
    call_with_timeout(engine.tick_once, tid)
    assert [a[0] for a in fake_core.engines[0].actions] == ["A", "B"]


def test_engine_logs_through_the_module_logger(fake_core, monkeypatch):
    lines = []

    class RecordingLogger:
        def info(self, message):
            lines.append(("info", message))

        def error(self, message):
            lines.append(("error", message))

    monkeypatch.setattr(te, "logger", RecordingLogger())
    eng = te.ThreadEngine()
    eng.register_action_behavior("A", tick, [])
    with pytest.raises(ValueError):
        eng._check_tree_exists("nope")
    assert lines == [("info", "初始化线程引擎"), ("info", "注册动作节点: A"),
                     ("error", "行为树ID nope 不存在")]

