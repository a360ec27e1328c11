"""Loading tree descriptions: which tree runs, and every way a description is refused."""

import pytest

from kestrun.core import NodeStatus, TreeLoadError

from .core_helpers import tree_xml

ROOT = '<root BTCPP_format="4">'
ROOT_MAIN = '<root BTCPP_format="4" main_tree_to_execute="Main">'


def lines(*text):
    return "\n".join(text)


def in_main(*body):
    """A document whose main tree's body starts on line 3."""
    return lines(ROOT, '<BehaviorTree ID="Main">', *body, "</BehaviorTree>", "</root>")


def nested(element, depth):
    return f"<{element}>" * depth + "<AlwaysSuccess/>" + f"</{element}>" * depth


LOAD_ERRORS = {
    "empty text": ("", "line 1: the tree description is empty"),
    "blank text": ("  \n\t", "line 1: the tree description is empty"),
    "not XML": ("behaviour", "line 1: malformed XML"),
    "mismatched tags": (in_main("<Sequence>", "<AlwaysSuccess/>", "</Fallback>"), "line 5: malformed XML"),
    "text in a node": (in_main("<Sequence>hello<AlwaysSuccess/></Sequence>"), "line 3: <Sequence>: unexpected text"),
    "wrong document element": ('<tree BTCPP_format="4"/>', "line 1: <tree>: the document element must be <root>"),
    "missing BTCPP_format": (
        lines("<root>", '<BehaviorTree ID="Main"><AlwaysSuccess/></BehaviorTree>', "</root>"),
        'line 1: <root>: missing attribute BTCPP_format="4"',
    ),
    "wrong BTCPP_format": (
        lines('<root BTCPP_format="3">', '<BehaviorTree ID="Main"><AlwaysSuccess/></BehaviorTree>', "</root>"),
        'line 1: <root>: BTCPP_format is "3"',
    ),
    "main_tree_to_execute names no tree": (
        lines('<root BTCPP_format="4" main_tree_to_execute="Other">', '<BehaviorTree ID="Main"><AlwaysSuccess/></BehaviorTree>', "</root>"),
        'line 1: <root>: main_tree_to_execute="Other" names no <BehaviorTree>',
    ),
    "no BehaviorTree": (lines(ROOT, "</root>"), "line 1: <root>: no <BehaviorTree>"),
    "unknown element under root": (lines(ROOT, "<Foo/>", "</root>"), "line 2: <Foo>: unknown element"),
    "BehaviorTree without ID beside another": (
        lines(ROOT_MAIN, '<BehaviorTree ID="Main"><AlwaysSuccess/></BehaviorTree>', "<BehaviorTree><AlwaysSuccess/></BehaviorTree>", "</root>"),
        "line 3: <BehaviorTree>: missing attribute ID",
    ),
    "several trees and no main_tree_to_execute": (
        lines(ROOT, '<BehaviorTree ID="A"><AlwaysSuccess/></BehaviorTree>', '<BehaviorTree ID="B"><AlwaysSuccess/></BehaviorTree>', "</root>"),
        "line 1: <root>: 2 <BehaviorTree> elements and no main_tree_to_execute",
    ),
    "duplicate tree ID": (
        lines(ROOT_MAIN, '<BehaviorTree ID="A"><AlwaysSuccess/></BehaviorTree>', '<BehaviorTree ID="A"><AlwaysSuccess/></BehaviorTree>', "</root>"),
        'line 3: <BehaviorTree>: a second <BehaviorTree> with ID "A"',
    ),
    "tree with two roots": (in_main("<AlwaysSuccess/>", "<AlwaysFailure/>"), "line 2: <BehaviorTree>: a <BehaviorTree> holds exactly one root node, this one has 2"),
    "unknown element": (in_main("<Sequence>", "<AlwaysSuccess/>", "<Dance/>", "</Sequence>"), "line 5: <Dance>: unknown element"),
    "unknown element in an unused tree": (
        lines(ROOT_MAIN, '<BehaviorTree ID="Main"><AlwaysSuccess/></BehaviorTree>', '<BehaviorTree ID="Spare">', "<Dance/>", "</BehaviorTree>", "</root>"),
        "line 4: <Dance>: unknown element",
    ),
    "structural element used as a node": (in_main('<BehaviorTree ID="X"/>'), "line 3: <BehaviorTree>: is a structural element"),
    "attribute that is no port of a built-in": (in_main('<AlwaysSuccess colour="red"/>'), "line 3: <AlwaysSuccess>: attribute 'colour' is not a port"),
    "attribute that is no port of an action": (in_main('<Leaf speed="2"/>'), "line 3: <Leaf>: attribute 'speed' is not a port"),
    "attribute given twice": (in_main('<AlwaysSuccess name="a" name="b"/>'), "line 3: <AlwaysSuccess>: attribute 'name' is given twice"),
    "SubTree without ID": (in_main("<SubTree/>"), "line 3: <SubTree>: missing attribute ID"),
    "SubTree naming no tree": (in_main('<SubTree ID="Nowhere"/>'), 'line 3: <SubTree>: ID="Nowhere" names no <BehaviorTree>'),
    "subtree cycle": (
        lines(ROOT_MAIN, '<BehaviorTree ID="Main"><SubTree ID="A"/></BehaviorTree>', '<BehaviorTree ID="A">', '<SubTree ID="Main"/>', "</BehaviorTree>", "</root>"),
        "line 4: <SubTree>: subtree cycle: Main -> A -> Main",
    ),
    "subtree cycle in an unused tree": (
        lines(ROOT_MAIN, '<BehaviorTree ID="Main"><AlwaysSuccess/></BehaviorTree>', '<BehaviorTree ID="Loop">', '<SubTree ID="Loop"/>', "</BehaviorTree>", "</root>"),
        "line 4: <SubTree>: subtree cycle: Loop -> Loop",
    ),
    "bad _autoremap": (
        lines(ROOT_MAIN, '<BehaviorTree ID="Main"><AlwaysSuccess/></BehaviorTree>', '<BehaviorTree ID="S">', '<SubTree ID="Main" _autoremap="yes"/>', "</BehaviorTree>", "</root>"),
        'line 4: <SubTree>: attribute _autoremap="yes" is not true or false',
    ),
    "unsupported underscore attribute": (
        lines(ROOT_MAIN, '<BehaviorTree ID="Main"><SubTree ID="S" _colour="x"/></BehaviorTree>', '<BehaviorTree ID="S"><AlwaysSuccess/></BehaviorTree>', "</root>"),
        "line 2: <SubTree>: attribute '_colour' is not supported",
    ),
    "nesting too deep": (in_main(nested("Inverter", 256)), "line 3: <AlwaysSuccess>: nesting deeper than 256 levels"),
    "decorator without child": (in_main("<Inverter/>"), "line 3: <Inverter>: takes exactly one child, has 0"),
    "decorator with two children": (in_main("<ForceSuccess><AlwaysSuccess/><AlwaysSuccess/></ForceSuccess>"), "line 3: <ForceSuccess>: takes exactly one child, has 2"),
    "IfThenElse with one child": (in_main("<IfThenElse><AlwaysSuccess/></IfThenElse>"), "line 3: <IfThenElse>: takes 2 or 3 children, has 1"),
    "WhileDoElse with four children": (in_main("<WhileDoElse>" + "<AlwaysSuccess/>" * 4 + "</WhileDoElse>"), "line 3: <WhileDoElse>: takes 2 or 3 children, has 4"),
    "control node without children": (in_main("<Sequence/>"), "line 3: <Sequence>: needs at least one child"),
    "leaf with a child": (in_main("<AlwaysSuccess>", "<AlwaysFailure/>", "</AlwaysSuccess>"), "line 3: <AlwaysSuccess>: takes no children, has 1"),
    "action with a child": (in_main("<Leaf><AlwaysFailure/></Leaf>"), "line 3: <Leaf>: takes no children, has 1"),
    "Repeat without num_cycles": (in_main("<Repeat><AlwaysSuccess/></Repeat>"), "line 3: <Repeat>: missing attribute num_cycles"),
    "num_cycles not an integer": (in_main('<Repeat num_cycles="three"><AlwaysSuccess/></Repeat>'), 'line 3: <Repeat>: attribute num_cycles="three" is not an integer'),
    "num_cycles below -1": (in_main('<Repeat num_cycles="-2"><AlwaysSuccess/></Repeat>'), 'line 3: <Repeat>: attribute num_cycles="-2" must be -1'),
    "num_attempts not an integer": (
        in_main('<RetryUntilSuccessful num_attempts="1.5"><AlwaysSuccess/></RetryUntilSuccessful>'),
        'line 3: <RetryUntilSuccessful>: attribute num_attempts="1.5" is not an integer',
    ),
    "success_count above the children": (
        in_main('<Parallel success_count="3"><AlwaysSuccess/><AlwaysSuccess/></Parallel>'),
        'line 3: <Parallel>: attribute success_count="3" asks for 3 of 2 children',
    ),
    "failure_count counting below zero": (
        in_main('<Parallel failure_count="-3"><AlwaysSuccess/><AlwaysSuccess/></Parallel>'),
        'line 3: <Parallel>: attribute failure_count="-3" asks for 0 of 2 children',
    ),
    "SetBlackboard without output_key": (in_main('<SetBlackboard value="1"/>'), "line 3: <SetBlackboard>: missing attribute output_key"),
    "SetBlackboard with an empty key": (in_main('<SetBlackboard value="1" output_key="{}"/>'), "line 3: <SetBlackboard>: output_key names no blackboard key"),
}


@pytest.mark.parametrize("text, message", LOAD_ERRORS.values(), ids=LOAD_ERRORS.keys())
def test_load_errors_name_line_and_element(scripted, text, message):
    with pytest.raises(TreeLoadError) as raised:
        scripted.engine.create_tree_from_text(text)
    assert message in str(raised.value)
    assert isinstance(raised.value, RuntimeError)


@pytest.mark.parametrize("main, expected", [("First", NodeStatus.SUCCESS), ("Second", NodeStatus.FAILURE)])
def test_main_tree_selection(engine, main, expected):
    engine.create_tree_from_text(
        lines(f'<root BTCPP_format="4" main_tree_to_execute="{main}">', '<BehaviorTree ID="First"><AlwaysSuccess/></BehaviorTree>',
              '<BehaviorTree ID="Second"><AlwaysFailure/></BehaviorTree>', "</root>")
    )
    assert engine.get_tree_status()["tree_name"] == main
    assert engine.tick_once() is expected


def test_a_lone_tree_needs_no_id(engine):
    engine.create_tree_from_text(lines(ROOT, "<BehaviorTree><AlwaysFailure/></BehaviorTree>", "</root>"))
    assert engine.get_tree_status()["tree_name"] == "BehaviorTree_0"
    assert engine.tick_once() is NodeStatus.FAILURE


def test_loading_again_replaces_tree_and_blackboard(engine):
    engine.create_tree_from_text(tree_xml("<AlwaysFailure/>"))
    engine.set_blackboard_data("old", 1)
    engine.tick_once()
    engine.create_tree_from_text(tree_xml('<SetBlackboard output_key="new" value="2"/>'))
    assert engine.get_tree_status()["tick_count"] == 0
    assert engine.tick_once() is NodeStatus.SUCCESS
    assert engine.get_all_blackboard_data() == {"new": "2"}


def test_failed_load_keeps_the_previous_tree(engine):
    engine.create_tree_from_text(tree_xml("<AlwaysFailure/>"))
    engine.set_blackboard_data("kept", 1)
    with pytest.raises(TreeLoadError):
        engine.create_tree_from_text(tree_xml("<Dance/>"))
    assert engine.tick_once() is NodeStatus.FAILURE
    assert engine.get_blackboard_data("kept") == 1


def test_nesting_up_to_the_limit_loads_and_ticks(engine):
    engine.create_tree_from_text(tree_xml(nested("Inverter", 255)))  # 256 levels, with the leaf
    assert engine.tick_once() is NodeStatus.FAILURE


def test_registering_an_id_again_applies_to_later_loads(engine):
    engine.register_action_behavior("Act", lambda node: NodeStatus.SUCCESS, [])
    engine.create_tree_from_text(tree_xml("<Act/>"))
    engine.register_action_behavior("Act", lambda node: NodeStatus.FAILURE, [])
    assert engine.tick_once() is NodeStatus.SUCCESS
    engine.create_tree_from_text(tree_xml("<Act/>"))
    assert engine.tick_once() is NodeStatus.FAILURE
