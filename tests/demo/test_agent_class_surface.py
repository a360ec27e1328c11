"""What the two agent action classes look like to a host, as the demonstration defines them."""

import pytest

from kestrun.nodes.action_node import SimpleActionNode


def port(name, type_, direction):
    return {"name": name, "type": type_, "direction": direction, "description": ""}


PORTS = {
    "CreateAgentOllama": [
        port("model_id", "string", "input"),
        port("description", "string", "input"),
        port("agent", "object", "output"),
    ],
    "GetStreamResponse": [
        port("agent", "object", "input"),
        port("instructions", "object", "input"),
        port("response_stream", "object", "output"),
        port("user_input", "string", "input"),
    ],
}
CLASSES = sorted(PORTS)


class RecordingNode:
    """A node handle that serves fixed inputs and records what the tick asks of it."""

    def __init__(self, **inputs):
        self.inputs = inputs
        self.calls = []
        self.outputs = {}

    def getInputString(self, key):
        self.calls.append(("getInputString", key))
        return self.inputs[key]

    def getInputObject(self, key):
        self.calls.append(("getInputObject", key))
        return self.inputs[key]

    def setOutput(self, key, value):
        self.calls.append(("setOutput", key))
        self.outputs[key] = value


@pytest.mark.parametrize("class_name", CLASSES)
def test_derives_from_simple_action_node_with_its_metaclass(fake_demo, class_name):
    cls = getattr(fake_demo.module, class_name)
    assert cls.__name__ == class_name
    assert cls.__bases__ == (SimpleActionNode,)
    assert type(cls) is type(SimpleActionNode)


@pytest.mark.parametrize("class_name", CLASSES)
def test_ports_are_the_declared_descriptors_in_order_and_key_order(fake_demo, class_name):
    declared = getattr(fake_demo.module, class_name).ports
    assert type(declared) is list
    assert [list(d.items()) for d in declared] == [list(d.items()) for d in PORTS[class_name]]
    assert "model_provider" not in [d["name"] for d in declared]


@pytest.mark.parametrize("class_name", CLASSES)
def test_tick_is_a_static_function_annotated_for_the_node_only(fake_demo, class_name):
    cls = getattr(fake_demo.module, class_name)
    assert isinstance(cls.__dict__["tick"], staticmethod)
    assert cls.tick.__annotations__ == {"node": "TreeNode"}
    assert cls.tick.__doc__ is None


def test_class_documentation(fake_demo):
    doc = fake_demo.module.CreateAgentOllama.__doc__
    assert doc.startswith("创建Agent节点")
    for word in ("model_provider", "ollama", "deepseek", "openai", "anthropic", "gemini",
                 "model_id", "description", "agent"):
        assert word in doc, word
    assert fake_demo.module.GetStreamResponse.__doc__ is None


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
@pytest.mark.parametrize("class_name", CLASSES)
def test_tick_takes_the_node_either_way_and_uses_it_in_order(fake_demo, fakes, class_name, by_keyword):
    module = fake_demo.module
    if class_name == "CreateAgentOllama":
        node = RecordingNode(model_id="m:1b", description="d")
        expected = [("getInputString", "model_id"), ("getInputString", "description"), ("setOutput", "agent")]
    else:
        node = RecordingNode(agent=fakes.Agent(), user_input="q")
        expected = [("getInputObject", "agent"), ("getInputString", "user_input"),
                    ("setOutput", "response_stream")]
    tick = getattr(module, class_name).tick
    status = tick(node=node) if by_keyword else tick(node)
    assert status == module.NodeStatus.SUCCESS
    assert node.calls == expected
