"""Typed ports: TreeNode.getInput gives a port's value as the type its registration declares."""

import dataclasses

import pytest

import kestrun._core as native
from kestrun.core import NodeStatus, TreeLoadError, register_port_type

from .core_helpers import tree_xml


@dataclasses.dataclass(frozen=True)
class Position2D:
    x: float
    y: float


def position_from_text(text):
    x, y = text.split(";")
    return Position2D(float(x), float(y))


@pytest.fixture(autouse=True)
def port_types():
    """Position2D registered; the process-wide registry as it was afterwards."""
    saved = dict(native._port_types)
    register_port_type("Position2D", position_from_text)
    yield
    native._port_types.clear()
    native._port_types.update(saved)


@pytest.fixture
def reading(engine):
    """reading(type) -> list that `Read p=...` appends getInput("p") to on every tick."""

    def register(port_type, **descriptor):
        seen = []
        port = {"name": "p", "type": port_type, "direction": "input", **descriptor}
        engine.register_action_behavior("Read", lambda node: seen.append(node.getInput("p")) or NodeStatus.SUCCESS, [port])
        return seen

    return register


class Payload:
    pass


PAYLOAD = Payload()
BIG = 10**30

CONVERSIONS = {
    # type, literal or blackboard value, expected
    "int literal": ("int", "42", 42),
    "negative int literal": ("int", "-7", -7),
    "double literal": ("double", "2.5", 2.5),
    "float is double": ("float", "1", 1.0),
    "bool literal": ("bool", "true", True),
    "bool literal 0": ("bool", "0", False),
    "string literal": ("string", "42", "42"),
    "object literal": ("object", "42", "42"),
    "registered type literal": ("Position2D", "1;2", Position2D(1.0, 2.0)),
    "int from an int": ("int", {"v": BIG}, BIG),
    "int from text": ("int", {"v": "12"}, 12),
    "int from a whole real": ("int", {"v": 3.0}, 3),
    "int from a bool": ("int", {"v": True}, 1),
    "double from an int": ("double", {"v": 2}, 2.0),
    "double from text": ("double", {"v": "1e3"}, 1000.0),
    "bool from text": ("bool", {"v": "false"}, False),
    "bool from 1": ("bool", {"v": 1}, True),
    "string from an int": ("string", {"v": 42}, "42"),
    "object as it is": ("object", {"v": PAYLOAD}, PAYLOAD),
    "registered type from text": ("Position2D", {"v": "3;4"}, Position2D(3.0, 4.0)),
    "registered type as it is": ("Position2D", {"v": PAYLOAD}, PAYLOAD),
}


@pytest.mark.parametrize("port_type, given, expected", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_get_input_converts_to_the_port_type(engine, reading, port_type, given, expected):
    seen = reading(port_type)
    if isinstance(given, dict):
        engine.create_tree_from_text(tree_xml('<Read p="{v}"/>'))
        engine.set_blackboard_data("v", given["v"])
    else:
        engine.create_tree_from_text(tree_xml(f'<Read p="{given}"/>'))
    assert engine.tick_once() is NodeStatus.SUCCESS
    assert seen == [expected] and type(seen[0]) is type(expected)
    if isinstance(given, dict) and type(given["v"]) is type(expected):
        assert seen[0] is given["v"]  # a value of the right type passes as it is


def test_typed_ports_keep_get_input_string_and_object(engine):
    seen = []
    engine.register_action_behavior(
        "Read",
        lambda node: seen.extend([node.getInput("p"), node.getInputString("p"), node.getInputObject("p")])
        or NodeStatus.SUCCESS,
        [{"name": "p", "type": "int", "direction": "input"}],
    )
    engine.create_tree_from_text(tree_xml('<Read p="42"/>'))
    engine.tick_once()
    assert seen == [42, "42", "42"]


@pytest.mark.parametrize(
    "port_type, literal",
    [("int", "x"), ("int", "1.5"), ("double", "abc"), ("bool", "maybe"), ("Position2D", "1;x")],
)
def test_a_literal_that_does_not_convert_is_a_load_error(engine, reading, port_type, literal):
    reading(port_type)
    engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    with pytest.raises(TreeLoadError) as info:
        engine.create_tree_from_text(tree_xml(f'<Sequence>\n<Read p="{literal}"/></Sequence>'))
    assert str(info.value) == (
        f'line 2: <Read>: The port with name "p" and value "{literal}" can not be converted to {port_type}'
    )
    if port_type == "Position2D":
        assert isinstance(info.value.__cause__, ValueError)  # the converter's own error
    assert engine.get_tree_status()["nodes"][0]["type"] == "AlwaysSuccess"  # the previous tree stays


@pytest.mark.parametrize(
    "port_type, value, shown",
    [("int", "abc", "'abc' (str)"), ("int", 1.5, "1.5 (float)"), ("bool", 2, "2 (int)"), ("double", PAYLOAD, "(Payload)"),
     ("Position2D", "bad", "'bad' (str)")],
)
def test_a_blackboard_value_that_does_not_convert_fails_the_tick(engine, reading, port_type, value, shown):
    reading(port_type)
    engine.create_tree_from_text(tree_xml('<Read p="{v}"/>'))
    engine.set_blackboard_data("v", value)
    with pytest.raises(RuntimeError, match=r"input port 'p' reads blackboard key 'v', which holds .*") as info:
        engine.tick_once()
    assert shown in str(info.value) and str(info.value).endswith(f"not convertible to {port_type}")
    if port_type == "Position2D":
        assert isinstance(info.value.__cause__, ValueError)


@pytest.mark.parametrize(
    "register, error, message",
    [
        (lambda: register_port_type("int", int), ValueError, "'int' is a built-in port type"),
        (lambda: register_port_type("", int), ValueError, "must not be empty"),
        (lambda: register_port_type("Colour", 42), TypeError, "from_text must be callable, got int"),
    ],
)
def test_register_port_type_refuses(register, error, message):
    with pytest.raises(error, match=message):
        register()


@pytest.mark.parametrize("port_type, default", [("int", "x"), ("int", 1.5), ("bool", "yes"), ("double", "1;2")])
def test_a_default_that_does_not_convert_is_refused_at_registration(engine, port_type, default):
    port = {"name": "p", "type": port_type, "direction": "input", "default": default}
    with pytest.raises(ValueError, match=f"the default does not convert: The port with name \"p\""):
        engine.register_action_behavior("Read", print, [port])


def test_defaults_convert_like_literals(engine, reading):
    seen = reading("double", default=3)
    engine.create_tree_from_text(tree_xml("<Read/>"))
    engine.tick_once()
    assert seen == [3.0] and type(seen[0]) is float
