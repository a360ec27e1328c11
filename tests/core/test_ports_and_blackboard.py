"""Values through ports, the blackboard and SubTree remapping: always the same objects."""

import pytest

from kestrun.core import NodeStatus

from .core_helpers import tree_xml


class Payload:
    """Compares equal to nothing else, so only identity can make a test pass."""


def test_objects_pass_through_ports_and_blackboard_uncopied(copying):
    copying.create_tree_from_text(tree_xml('<Copy in="{x}" out="{y}"/>'))
    payload = Payload()
    copying.set_blackboard_data("x", payload)
    assert copying.tick_once() is NodeStatus.SUCCESS
    assert copying.get_blackboard_data("y") is payload
    everything = copying.get_all_blackboard_data()
    assert everything.keys() == {"x", "y"} and all(value is payload for value in everything.values())
    everything.clear()  # a new dict every time: clearing it changes nothing
    assert copying.get_all_blackboard_data().keys() == {"x", "y"}
    assert copying.get_blackboard_data("never") is None


def test_literal_input_is_the_attribute_string(copying):
    copying.create_tree_from_text(tree_xml('<Copy in="plain text" out="{y}"/>'))
    copying.tick_once()
    assert copying.get_blackboard_data("y") == "plain text"


@pytest.mark.parametrize(
    "value, expected", [("already text", "already text"), (42, "42"), ([1, "a"], "[1, 'a']")], ids=["str", "int", "list"]
)
def test_get_input_string_converts_only_non_strings(engine, value, expected):
    seen = []
    engine.register_action_behavior(
        "Show", lambda node: seen.append(node.getInputString("v")) or NodeStatus.SUCCESS,
        [{"name": "v", "type": "string", "direction": "input"}],
    )
    engine.create_tree_from_text(tree_xml('<Show v="{v}"/>'))
    engine.set_blackboard_data("v", value)
    engine.tick_once()
    assert seen == [expected]
    if isinstance(value, str):
        assert seen[0] is value


# An entry a port names as {key} exists from load on, so '=' (which never creates) may assign it.
DECLARED_BY_PORTS = {
    "an action's input": ('<Script code="x = 1"/><Copy in="{x}" out="{y}"/>', {"x": 1, "y": 1}),
    "an action's output, never ticked": ('<Script code="y = 2"/><Fallback><AlwaysSuccess/><Copy in="{x}" out="{y}"/></Fallback>', {"y": 2}),
    "a built-in node's {key} port": ('<Script code="x = 3"/><WasEntryUpdated entry="{x}"/>', {"x": 3}),
}


@pytest.mark.parametrize("body, expected", DECLARED_BY_PORTS.values(), ids=DECLARED_BY_PORTS.keys())
def test_entries_named_by_ports_exist_before_they_are_written(copying, body, expected):
    copying.create_tree_from_text(tree_xml(f"<Sequence>{body}</Sequence>"))
    assert copying.tick_once() is NodeStatus.SUCCESS
    assert {key: copying.get_blackboard_data(key) for key in expected} == expected


def test_a_bare_key_is_no_port_reference(copying):
    copying.create_tree_from_text(tree_xml('<Sequence><UnsetBlackboard key="x"/><Script code="x = 1"/></Sequence>'))
    with pytest.raises(RuntimeError, match="does not exist yet"):
        copying.tick_once()


SET_BLACKBOARD = {
    "literal": ('<SetBlackboard output_key="y" value="hello"/>', "hello"),
    "key in braces": ('<SetBlackboard output_key="{y}" value="hello"/>', "hello"),
    "copy of another entry": ('<SetBlackboard output_key="y" value="{x}"/>', "payload"),
}


@pytest.mark.parametrize("body, expected", SET_BLACKBOARD.values(), ids=SET_BLACKBOARD.keys())
def test_set_blackboard(engine, body, expected):
    payload = Payload()
    engine.create_tree_from_text(tree_xml(body))
    engine.set_blackboard_data("x", payload)
    assert engine.tick_once() is NodeStatus.SUCCESS
    result = engine.get_blackboard_data("y")
    assert result is payload if expected == "payload" else result == expected


def test_set_blackboard_from_an_unwritten_key_fails(engine):
    engine.create_tree_from_text(tree_xml('<SetBlackboard name="copier" output_key="y" value="{x}"/>'))
    with pytest.raises(RuntimeError, match="SetBlackboard 'copier'.*'x', which was never written"):
        engine.tick_once()


REMAPPING = {
    "explicit keys in both directions": (
        '<SubTree ID="Sub" src="{x}" dst="{y}"/>',
        [("Sub", '<Copy in="{src}" out="{dst}"/>')],
        {"y": "payload", "src": None, "dst": None},
    ),
    "a literal for a subtree key": (
        '<SubTree ID="Sub" src="given" dst="{y}"/>',
        [("Sub", '<Copy in="{src}" out="{dst}"/>')],
        {"y": "given"},
    ),
    "a literal is the subtree's input again on every start": (
        '<SubTree ID="Sub" p="given" out="{y}"/>',
        [("Sub", '<Sequence><Copy in="{p}" out="{out}"/><SetBlackboard output_key="p" value="changed"/></Sequence>')],
        {"y": "given"},
    ),
    "_autoremap shares every key by name": (
        '<SubTree ID="Sub" _autoremap="true"/>',
        [("Sub", '<Copy in="{x}" out="{y}"/>')],
        {"y": "payload"},
    ),
    "explicit keys win over _autoremap": (
        '<SubTree ID="Sub" _autoremap="true" y="{z}"/>',
        [("Sub", '<Copy in="{x}" out="{y}"/>')],
        {"z": "payload", "y": None},
    ),
    "subtree keys are private without remapping": (
        '<SubTree ID="Sub"/>',
        [("Sub", '<SetBlackboard output_key="y" value="inside"/>')],
        {"y": None},
    ),
    "nested explicit remapping": (
        '<SubTree ID="Outer" a="{x}" b="{y}"/>',
        [("Outer", '<SubTree ID="Inner" c="{a}" d="{b}"/>'), ("Inner", '<Copy in="{c}" out="{d}"/>')],
        {"y": "payload", "a": None, "b": None},
    ),
    "nested _autoremap": (
        '<SubTree ID="Outer" _autoremap="true"/>',
        [("Outer", '<SubTree ID="Inner" _autoremap="true"/>'), ("Inner", '<Copy in="{x}" out="{y}"/>')],
        {"y": "payload"},
    ),
}


@pytest.mark.parametrize("main, subtrees, expected", REMAPPING.values(), ids=REMAPPING.keys())
def test_subtree_remapping(copying, main, subtrees, expected):
    payload = Payload()
    copying.create_tree_from_text(tree_xml(main, *subtrees))
    copying.set_blackboard_data("x", payload)
    for _ in range(2):
        assert copying.tick_once() is NodeStatus.SUCCESS
        for key, value in expected.items():
            got = copying.get_blackboard_data(key)
            assert got is payload if value == "payload" else got == value, key


def test_subtree_without_remapping_cannot_see_parent_keys(copying):
    copying.create_tree_from_text(tree_xml('<SubTree ID="Sub"/>', ("Sub", '<Copy in="{x}" out="{y}"/>')))
    copying.set_blackboard_data("x", 1)
    with pytest.raises(RuntimeError, match="'x', which was never written"):
        copying.tick_once()


PROBE_PORTS = [
    {"name": "in_port", "type": "object", "direction": "input", "description": ""},
    {"name": "out_port", "type": "object", "direction": "output", "description": ""},
]

PORT_ERRORS = {
    "reading an undeclared port": ("", lambda n: n.getInputObject("nope"), "'nope' is not a declared port"),
    "reading a port the tree does not set": ("", lambda n: n.getInputObject("in_port"), "'in_port' is not set"),
    "reading an unwritten entry": (
        'in_port="{missing}"', lambda n: n.getInputObject("in_port"),
        "port 'in_port' reads blackboard key 'missing', which was never written",
    ),
    "reading an unwritten entry as string": (
        'in_port="{missing}"', lambda n: n.getInputString("in_port"), "key 'missing', which was never written"
    ),
    "reading an output port": ('out_port="{o}"', lambda n: n.getInputObject("out_port"), "'out_port' is an output"),
    "writing an undeclared port": ("", lambda n: n.setOutput("nope", 1), "'nope' is not declared as an output"),
    "writing an input port": ('in_port="{i}"', lambda n: n.setOutput("in_port", 1), "'in_port' is not declared as an output"),
    "writing an output set to a literal": (
        'out_port="text"', lambda n: n.setOutput("out_port", 1), "'out_port' is set to the literal 'text'"
    ),
    "writing an output the tree does not set": ("", lambda n: n.setOutput("out_port", 1), "'out_port' is not set"),
}


@pytest.mark.parametrize("attributes, use, message", PORT_ERRORS.values(), ids=PORT_ERRORS.keys())
def test_port_misuse_raises_naming_node_port_and_key(engine, attributes, use, message):
    engine.register_action_behavior("Probe", lambda node: use(node) or NodeStatus.SUCCESS, PROBE_PORTS)
    engine.create_tree_from_text(tree_xml(f'<Probe name="probe" {attributes}/>'))
    with pytest.raises(RuntimeError, match="node 'probe' \\(Probe\\)") as raised:
        engine.tick_once()
    assert message in str(raised.value)


def test_tree_node_handle_is_made_once_per_node_and_named(engine):
    handles = []
    engine.register_action_behavior("Note", lambda node: handles.append(node) or NodeStatus.SUCCESS, [])
    engine.create_tree_from_text(tree_xml('<Sequence><Note name="first"/><Note/></Sequence>'))
    engine.tick_n_times(2)
    first, unnamed, first_again, unnamed_again = handles
    assert first is first_again and unnamed is unnamed_again
    assert (first.name, unnamed.name) == ("first", "Note")
    with pytest.raises(AttributeError):
        first.name = "renamed"


def test_handle_kept_past_its_tree_raises_instead_of_crashing(engine):
    handles = []
    engine.register_action_behavior("Note", lambda node: handles.append(node) or NodeStatus.SUCCESS,
                                    [{"name": "p", "type": "string", "direction": "input"}])
    engine.create_tree_from_text(tree_xml('<Note p="x"/>'))
    engine.tick_once()
    engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    with pytest.raises(RuntimeError, match="no longer loaded"):
        handles[0].getInputString("p")
