"""Blackboard, ports and SubTree remapping as BehaviorTree.CPP's blackboard, subtree and port tests use them."""

import pytest

from kestrun.core import NodeStatus

from .scenario_driver import Bench, as_bool, cases, document, port, single
from .trees import wrap


def doubling(node):
    # BB_TestNode: out_port = 2 * in_port, with getInput<int>'s conversion of text
    node.setOutput("out_port", int(node.getInputString("in_port")) * 2)
    return NodeStatus.SUCCESS


def copying(node):
    # CopyPorts: throws when its input is missing
    node.setOutput("out", node.getInputString("in"))
    return NodeStatus.SUCCESS


def comparing(node):
    # ComparisonNode, for the operator "==" its test uses
    first, second = int(node.getInputString("first")), int(node.getInputString("second"))
    assert node.getInputString("operator") == "=="
    return NodeStatus.SUCCESS if first == second else NodeStatus.FAILURE


def asserting(node):
    return NodeStatus.SUCCESS if as_bool(node.getInputString("condition")) else NodeStatus.FAILURE


def with_ports(node):
    # NodeWithPorts: in_port_A defaults to 42
    good = int(node.getInputString("in_port_A")) == 42 and int(node.getInputString("in_port_B")) == 66
    return NodeStatus.SUCCESS if good else NodeStatus.FAILURE


def reading_both(node):
    # NodeInPorts: FAILURE when an input cannot be read
    try:
        node.getInputObject("int_port")
        node.getInputObject("any_port")
    except RuntimeError:
        return NodeStatus.FAILURE
    return NodeStatus.SUCCESS


def bench():
    b = Bench()
    b.action("BB_TestNode", doubling, [port("in_port"), port("out_port", "output")])
    b.action("CopyPorts", copying, [port("in"), port("out", "output")])
    b.action("ComparisonNode", comparing, [port("first"), port("second"), port("operator")])
    b.action("Assert", asserting, [port("condition")])
    b.action("NodeWithPorts", with_ports, [port("in_port_A", default="42"), port("in_port_B")])
    b.action("NodeInPorts", reading_both, [port("int_port"), port("any_port")])
    b.action("NodeOutPorts", lambda node: NodeStatus.SUCCESS, [port("int_port", "output"), port("any_port", "output")])
    return b


CASES = {
    # after BehaviorTree.CPP's BlackboardTest.WithFactory
    "outputs feed inputs through the blackboard": (
        single(
            wrap(
                "Sequence",
                '<BB_TestNode in_port="11" out_port="{my_input_port}"/>',
                '<BB_TestNode in_port="{my_input_port}" out_port="{my_input_port}"/>',
                '<BB_TestNode in_port="{my_input_port}" out_port="{my_output_port}"/>',
            )
        ),
        [("run", "S"), ("bb", {"my_input_port": 44, "my_output_port": 88})],
    ),
    # after BehaviorTree.CPP's BlackboardTest.SetOutputFromText
    "a script assigns an entry an action wrote": (
        single(wrap("Sequence", '<BB_TestNode in_port="11" out_port="{my_port}"/>', '<Script code="my_port=-43"/>')),
        [("run", "S"), ("bb", {"my_port": -43})],
    ),
    # after BehaviorTree.CPP's BlackboardTest.GetInputsFromText: {=} is the entry named like the port
    "{=} maps a port to the entry of its own name": (
        single('<BB_TestNode in_port="11" out_port="{=}"/>'),
        [("run", "S"), ("bb", {"out_port": 22})],
    ),
    # after BehaviorTree.CPP's ParserTest.Issue605_whitespaces
    "a remapping with trailing spaces still remaps": (
        document(
            ("MySubtree", '<Script code=" sub_value:=false "/>'),
            ("MainTree", wrap("Sequence", '<Script code=" my_value:=true "/>', '<SubTree ID="MySubtree" sub_value="{my_value}  "/>')),
            main="MainTree",
        ),
        [("run", "S"), ("bb", {"my_value": False})],
    ),
    # after BehaviorTree.CPP's BlackboardTest.IssueSetBlackboard
    "SetBlackboard output read through a subtree remapping with spaces": (
        document(
            ("MySubtree", '<ComparisonNode first="{value}" second="42" operator="=="/>'),
            ("MainTree", wrap("Sequence", '<SetBlackboard value="42" output_key="value"/>', '<SubTree ID="MySubtree" value="{value}  "/>')),
            main="MainTree",
        ),
        [("run", "S")],
    ),
    # after BehaviorTree.CPP's BlackboardTest.RootBlackboard
    "@key reaches the root blackboard from any depth": (
        document(
            ("SubA", wrap("Sequence", '<SubTree ID="SubB"/>', '<Script code=" @var3:=3 "/>')),
            ("SubB", wrap("Sequence", '<SaySomething message="{@msg}"/>', '<Script code=" @var4:=4 "/>')),
            ("Sub_Issue823", '<BB_TestNode in_port="2" out_port="{@var5}"/>'),
            (
                "MainTree",
                wrap(
                    "Sequence",
                    "<Script code=\" msg:='hello' \"/>",
                    '<SubTree ID="SubA"/>',
                    '<Script code="@var5:=0"/>',
                    '<SubTree ID="Sub_Issue823"/>',
                    '<Script code=" var1:=1 "/>',
                    '<Script code=" @var2:=2 "/>',
                ),
            ),
            main="MainTree",
        ),
        [("run", "S"), ("bb", {"var1": 1, "var2": 2, "var3": 3, "var4": 4, "var5": 4}), ("console", ["hello"])],
    ),
    # after BehaviorTree.CPP's SubTree.SiblingPorts_Issue_72: `=` works on an entry a remapping declared
    "two instances of a subtree with their own remapping": (
        document(
            (
                "MainTree",
                wrap(
                    "Sequence",
                    "<Script code=\" myParam = 'hello' \"/>",
                    '<SubTree ID="mySubtree" param="{myParam}"/>',
                    "<Script code=\" myParam = 'world' \"/>",
                    '<SubTree ID="mySubtree" param="{myParam}"/>',
                ),
            ),
            ("mySubtree", '<SaySomething message="{param}"/>'),
            main="MainTree",
        ),
        [("run", "S"), ("console", ["hello", "world"])],
    ),
    # after BehaviorTree.CPP's SubTree.GoodRemapping
    "a subtree copies its input port to its output port": (
        document(
            (
                "MainTree",
                wrap(
                    "Sequence",
                    "<Script code=\" thoughts = 'hello' \"/>",
                    '<SubTree ID="CopySubtree" in_arg="{thoughts}" out_arg="{greetings}"/>',
                    '<SaySomething message="{greetings}"/>',
                ),
            ),
            ("CopySubtree", '<CopyPorts in="{in_arg}" out="{out_arg}"/>'),
            main="MainTree",
        ),
        [("run", "S"), ("console", ["hello"])],
    ),
    # after BehaviorTree.CPP's SubTree.BadRemapping (input not remapped)
    "a subtree input that is not remapped is an error": (
        document(
            (
                "MainTree",
                wrap(
                    "Sequence",
                    "<Script code=\" thoughts:='hello' \"/>",
                    '<SubTree ID="CopySubtree" out_arg="{greetings}"/>',
                    '<SaySomething message="{greetings}"/>',
                ),
            ),
            ("CopySubtree", '<CopyPorts in="{in_arg}" out="{out_arg}"/>'),
            main="MainTree",
        ),
        [("raises",)],
    ),
    # after BehaviorTree.CPP's SubTree.BadRemapping (output not remapped)
    "a subtree output that is not remapped stays inside": (
        document(
            (
                "MainTree",
                wrap(
                    "Sequence",
                    "<Script code=\" thoughts:='hello' \"/>",
                    '<SubTree ID="CopySubtree" in_arg="{thoughts}"/>',
                    '<SaySomething message="{greetings}"/>',
                ),
            ),
            ("CopySubtree", '<CopyPorts in="{in_arg}" out="{out_arg}"/>'),
            main="MainTree",
        ),
        [("raises",)],
    ),
    # after BehaviorTree.CPP's SubTree.SubtreePlusA
    "a subtree port from an entry, from a literal and by _autoremap": (
        document(
            (
                "MainTree",
                wrap(
                    "Sequence",
                    "<Script code=\"myParam = 'Hello' \"/>",
                    '<SubTree ID="mySubtree" param="{myParam}"/>',
                    '<SubTree ID="mySubtree" param="World"/>',
                    "<Script code=\"param = 'Auto remapped' \"/>",
                    '<SubTree ID="mySubtree" _autoremap="1"/>',
                ),
            ),
            ("mySubtree", '<SaySomething message="{param}"/>'),
            main="MainTree",
        ),
        [("run", "S"), ("console", ["Hello", "World", "Auto remapped"])],
    ),
    # after BehaviorTree.CPP's SubTree.SubtreePlusB
    "_autoremap beside explicit ports": (
        document(
            (
                "MainTree",
                wrap(
                    "Sequence",
                    "<Script code=\"myParam = 'Hello World'; param3='Auto remapped' \"/>",
                    '<SubTree ID="mySubtree" _autoremap="1" param1="{myParam}" param2="Straight Talking"/>',
                ),
            ),
            (
                "mySubtree",
                wrap(
                    "Sequence",
                    '<SaySomething message="{param1}"/>',
                    '<SaySomething message="{param2}"/>',
                    '<SaySomething message="{param3}"/>',
                ),
            ),
            main="MainTree",
        ),
        [("run", "S"), ("console", ["Hello World", "Straight Talking", "Auto remapped"])],
    ),
    # after BehaviorTree.CPP's SubTree.ScriptRemap
    "a script in a subtree writes the remapped parent entry": (
        document(
            ("MainTree", wrap("Sequence", '<Script code="value:=0"/>', '<SubTree ID="mySubtree" value="{value}"/>')),
            ("mySubtree", '<Script code="value:=1"/>'),
            main="MainTree",
        ),
        [("tick", "S"), ("bb", {"value": 1})],
    ),
    # after BehaviorTree.CPP's SubTree.SubtreeNav2_Issue563 (its node reading the blackboard directly left out)
    "nested _autoremap carries values down and back up": (
        document(
            (
                "Tree1",
                wrap(
                    "Sequence",
                    '<SetBlackboard output_key="the_message" value="hello world"/>',
                    '<SubTree ID="Tree2" _autoremap="true"/>',
                    '<SaySomething message="{reply}"/>',
                ),
            ),
            ("Tree2", '<SubTree ID="Tree3" _autoremap="true"/>'),
            ("Tree3", '<SubTree ID="Talker" _autoremap="true"/>'),
            ("Talker", wrap("Sequence", '<SaySomething message="{the_message}"/>', "<Script code=\" reply:='done' \"/>")),
            main="Tree1",
        ),
        [("tick", "S"), ("console", ["hello world", "done"])],
    ),
    # after BehaviorTree.CPP's SubTree.SubtreeNav2_Issue724 (the value read by a printing action)
    "explicit remapping through three levels": (
        document(
            ("Tree1", wrap("Sequence", '<SubTree ID="Tree2" ros_node="{ros_node}"/>')),
            ("Tree2", '<SubTree ID="Tree3" ros_node="{ros_node}"/>'),
            ("Tree3", '<SubTree ID="Talker" ros_node="{ros_node}"/>'),
            ("Talker", wrap("Sequence", '<SaySomething message="{ros_node}"/>')),
            main="Tree1",
        ),
        [("set", "ros_node", "nav2_shouldnt_do_this"), ("tick", "S"), ("console", ["nav2_shouldnt_do_this"])],
    ),
    # after BehaviorTree.CPP's SubTree.SubtreeIssue592
    "_autoremap=false with one port, then _autoremap=true": (
        document(
            (
                "Outer_Tree",
                wrap(
                    "Sequence",
                    "<Script code=\"variable := 'test'\"/>",
                    "<Script code=\"var := 'test'\"/>",
                    '<SubTree ID="Inner_Tree" _autoremap="false" variable="{var}"/>',
                    '<SubTree ID="Inner_Tree" _autoremap="true"/>',
                ),
            ),
            ("Inner_Tree", wrap("Sequence", "<TestA _skipIf=\"variable != 'test'\"/>")),
            main="Outer_Tree",
        ),
        [("run", "S"), ("count", {"TestA": 2})],
    ),
    # after BehaviorTree.CPP's SubTree.Issue653_SetBlackboard
    "SetBlackboard inside a subtree writes the remapped entry": (
        document(
            ("MainTree", wrap("Sequence", '<SubTree ID="Init" test="{test}"/>', '<Assert condition="{test}"/>')),
            ("Init", '<SetBlackboard output_key="test" value="true"/>'),
            main="MainTree",
        ),
        [("run", "S")],
    ),
    # after BehaviorTree.CPP's SubTree.SubtreeModels
    "TreeNodesModel gives subtree ports their defaults": (
        document(
            (
                "MainTree",
                wrap(
                    "Sequence",
                    "<Script code=\"my_name:= 'john' \"/>",
                    '<SubTree ID="MySub" in_name="{my_name}" out_state="{my_state}"/>',
                    "<ScriptCondition code=\" output==69 &amp;&amp; my_state=='ACTIVE' \"/>",
                ),
            ),
            (
                "MySub",
                wrap(
                    "Sequence",
                    "<ScriptCondition code=\"in_name=='john' &amp;&amp; in_value==42\"/>",
                    "<Script code=\"out_result:=69; out_state:='ACTIVE'\"/>",
                ),
            ),
            main="MainTree",
            models=(
                '<TreeNodesModel><SubTree ID="MySub">'
                '<input_port name="in_value" default="42"/><input_port name="in_name"/>'
                '<output_port name="out_result" default="{output}"/><output_port name="out_state"/>'
                "</SubTree></TreeNodesModel>"
            ),
        ),
        [("run", "S"), ("bb", {"output": 69, "my_state": "ACTIVE"})],
    ),
    # after BehaviorTree.CPP's SubTree.RemappingIssue696
    "a literal port reaches a nested subtree through _autoremap": (
        document(
            ("Subtree1", wrap("Sequence", '<PrintToConsole message="{msg1}"/>', '<PrintToConsole message="{msg2}"/>')),
            (
                "Subtree2",
                wrap(
                    "Sequence",
                    '<SubTree ID="Subtree1" msg1="foo1" _autoremap="true"/>',
                    '<SubTree ID="Subtree1" msg1="foo2" _autoremap="true"/>',
                ),
            ),
            ("MainTree", '<SubTree ID="Subtree2" msg2="bar"/>'),
            main="MainTree",
        ),
        [("run", "S"), ("console", ["foo1", "bar", "foo2", "bar"])],
    ),
    # after BehaviorTree.CPP's SubTree.PrivateAutoRemapping: keys starting with "_" stay inside
    "_autoremap leaves keys starting with an underscore private": (
        document(
            (
                "Subtree",
                wrap(
                    "Sequence",
                    '<SetBlackboard output_key="public_value" value="hello"/>',
                    '<SetBlackboard output_key="_private_value" value="world"/>',
                ),
            ),
            (
                "MainTree",
                wrap(
                    "Sequence",
                    '<SubTree ID="Subtree" _autoremap="true"/>',
                    '<PrintToConsole message="{public_value}"/>',
                    '<PrintToConsole message="{_private_value}"/>',
                ),
            ),
            main="MainTree",
        ),
        [("run", "F"), ("console", ["hello"])],
    ),
    # after BehaviorTree.CPP's SubTree.SubstringTreeIDsAreNotRecursive
    "a tree ID that is a prefix of another is no cycle": (
        document(("Tree", '<SubTree ID="TreeABC"/>'), ("TreeABC", "<AlwaysSuccess/>"), main="Tree"),
        [("run", "S")],
    ),
    # after BehaviorTree.CPP's PortTest.Descriptions: _description attributes are accepted
    "_description attributes on trees and nodes": (
        '<root BTCPP_format="4" main_tree_to_execute="MainTree">'
        '<BehaviorTree ID="MainTree" _description="this is my tree"><Sequence>'
        '<NodeWithPorts name="first" in_port_B="66" _description="this is my action"/>'
        '<SubTree ID="mySubTree" name="second" _description="this is a subtree"/>'
        "</Sequence></BehaviorTree>"
        '<BehaviorTree ID="mySubTree" _description="this is a subtree"><NodeWithPorts name="third" in_port_B="99"/></BehaviorTree>'
        "</root>",
        [("run", "F")],
    ),
    # after BehaviorTree.CPP's PortTest.EmptyPort: an input read before anything wrote it
    "an input read before it was written": (
        single(wrap("Sequence", '<NodeInPorts int_port="{ip}" any_port="{ap}"/>', '<NodeOutPorts int_port="{ip}" any_port="{ap}"/>')),
        [("run", "F")],
    ),
}


FAULTS: dict[str, str] = {}


@pytest.mark.parametrize("xml, steps", cases(CASES, FAULTS))
def test_blackboard_and_subtrees(xml, steps):
    bench().play_case(xml, steps)


def test_set_blackboard_copies_an_object():
    # after BehaviorTree.CPP's BlackboardTest.SetBlackboard_Issue725
    b = bench()
    b.load(single('<SetBlackboard value="{first_point}" output_key="other_point"/>'))
    point = {"x": 2, "y": 7}
    b.engine.set_blackboard_data("first_point", point)
    assert b.tick() is NodeStatus.SUCCESS
    assert b.engine.get_blackboard_data("other_point") is point


LOAD_ERRORS = {
    # after BehaviorTree.CPP's BlackboardTest.TypoInPortName
    "an unknown port": single('<BB_TestNode inpuuuut_port="{value}"/>'),
    # after BehaviorTree.CPP's SubTree.SubtreeNameNotRegistered
    "a tree ID equal to a node ID": document(
        ("PrintToConsole", wrap("Sequence", '<PrintToConsole message="world"/>')),
        ("MainTree", wrap("Sequence", '<PrintToConsole message="hello"/>', '<SubTree ID="PrintToConsole"/>')),
        main="MainTree",
    ),
    # after BehaviorTree.CPP's SubTree.RecursiveSubtree
    "a tree that contains itself": single(wrap("Sequence", "<AlwaysSuccess/>", '<SubTree ID="MainTree"/>', name="root")),
    # after BehaviorTree.CPP's SubTree.RecursiveCycle
    "a cycle of subtrees": document(
        ("MainTree", wrap("Sequence", "<AlwaysSuccess/>", '<SubTree ID="TreeA"/>', name="root")),
        ("TreeA", wrap("Sequence", "<AlwaysSuccess/>", '<SubTree ID="TreeB"/>', name="root")),
        ("TreeB", wrap("Sequence", "<AlwaysSuccess/>", '<SubTree ID="MainTree"/>', name="root")),
        main="MainTree",
    ),
}


@pytest.mark.parametrize("xml", LOAD_ERRORS.values(), ids=LOAD_ERRORS.keys())
def test_load_errors(xml):
    with pytest.raises(RuntimeError):
        bench().load(xml)
