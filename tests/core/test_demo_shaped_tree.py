"""A tree shaped like the demonstration's, with fake actions standing in for the agent ones."""

from kestrun.core import NodeStatus
from kestrun.engine.sequential_engine import SequentialEngine
from kestrun.nodes.action_node import SimpleActionNode

DEMO_TREE = """<root BTCPP_format="4"><BehaviorTree ID="MainTree"><Sequence name="root_sequence">
  <CreateAgentOllama model_id="qwen3:30b" agent="{agent}" description="You are..."/>
  <KeepRunningUntilFailure><Sequence>
    <GetStreamResponse agent="{agent}" instructions="{instructions}" user_input="{user_input}" response_stream="{response_stream}"/>
  </Sequence></KeepRunningUntilFailure></Sequence></BehaviorTree></root>"""


def port(name, type_, direction):
    return {"name": name, "type": type_, "direction": direction, "description": f"the {name}"}


class FakeAgent:
    def __init__(self, model_id, description):
        self.model_id, self.description = model_id, description


calls = []


def create_agent(node):
    calls.append(node.name)
    node.setOutput("agent", FakeAgent(node.getInputString("model_id"), node.getInputString("description")))
    return NodeStatus.SUCCESS


def get_stream_response(node):
    calls.append(node.name)
    agent = node.getInputObject("agent")
    node.setOutput("response_stream", (agent, f"echo: {node.getInputString('user_input')}"))
    return NodeStatus.SUCCESS


class CreateAgentOllama(SimpleActionNode):
    ports = [port("model_id", "string", "input"), port("agent", "object", "output"), port("description", "string", "input")]
    tick = staticmethod(create_agent)


class GetStreamResponse(SimpleActionNode):
    ports = [
        port("agent", "object", "input"),
        port("instructions", "string", "input"),
        port("user_input", "string", "input"),
        port("response_stream", "object", "output"),
    ]
    tick = staticmethod(get_stream_response)


def test_first_tick_runs_both_actions_and_keeps_running():
    calls.clear()
    engine = SequentialEngine()
    for action in (CreateAgentOllama, GetStreamResponse):
        engine.register_action_behavior(action.__name__, action.tick, action.ports)
    engine.create_tree_from_text(DEMO_TREE)
    engine.set_blackboard_data("user_input", "hello")

    assert engine.tick_once() is NodeStatus.RUNNING
    assert calls == ["CreateAgentOllama", "GetStreamResponse"]
    agent = engine.get_blackboard_data("agent")
    assert (agent.model_id, agent.description) == ("qwen3:30b", "You are...")
    assert engine.get_blackboard_data("response_stream") == (agent, "echo: hello")
    assert engine.get_blackboard_data("response_stream")[0] is agent
    assert engine.get_blackboard_data("instructions") is None

    assert engine.tick_once() is NodeStatus.RUNNING
    assert calls == ["CreateAgentOllama", "GetStreamResponse", "GetStreamResponse"]
    assert engine.get_tree_status()["tree_name"] == "MainTree"
