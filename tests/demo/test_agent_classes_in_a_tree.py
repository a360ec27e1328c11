"""The agent action classes ticked in real trees of a new engine, over fake agents."""

import pytest

_UNSET = object()
STREAM_NODE = ('<GetStreamResponse agent="{agent}" instructions="%s" user_input="{user_input}"'
               ' response_stream="{response_stream}"/>')


def tree(body):
    return f'<root BTCPP_format="4"><BehaviorTree ID="T">{body}</BehaviorTree></root>'


def create_node(model_id="qwen3:30b", description="d"):
    return f'<CreateAgentOllama model_id="{model_id}" description="{description}" agent="{{agent}}"/>'


def stream_tree(instructions="{instructions}"):
    return tree(STREAM_NODE % instructions)


def tick_error_prefix(tree_id):
    return f"行为树 {tree_id} 执行命令 tick_once 失败: 处理命令 tick_once 时发生错误: "


def test_each_tick_makes_a_new_model_handle_and_agent(engine, fakes, fake_demo):
    tree_id = engine.create_tree_from_text(tree(create_node("m:7b", "d")), "agents")
    on_board = []
    for _ in range(2):
        assert engine.tick_once(tree_id) == fake_demo.module.NodeStatus.SUCCESS
        on_board.append(engine.get_blackboard_data(tree_id, "agent"))
    assert fakes.kinds() == ["Ollama", "Agent", "Ollama", "Agent"]
    for handle, agent, stored in zip(fakes.of("Ollama"), fakes.of("Agent"), on_board):
        assert (handle.args, handle.kwargs) == ((), [("id", "m:7b")])
        assert (agent.args, agent.kwargs) == ((), [("model", handle.obj), ("description", "d"), ("markdown", True)])
        assert agent.kwargs[2][1] is True
        assert stored is agent.obj
    assert on_board[0] is not on_board[1]


def test_a_literal_description_reaches_the_agent_as_written(engine, fakes):
    description = "  Report: facts only, please!  (No opinions; no 'spin'.) -- ok?  "
    tree_id = engine.create_tree_from_text(tree(create_node(description=description)), "literal")
    engine.tick_once(tree_id)
    (agent,) = fakes.of("Agent")
    assert dict(agent.kwargs)["description"] == description


def test_demo_tree_stores_exactly_the_stream_the_run_returned_unread(engine, fakes, fake_demo):
    tree_id = engine.create_tree_from_text(fake_demo.module.xml_text, "demo")
    engine.set_blackboard_data(tree_id, "user_input", "question?")
    engine.tick_once(tree_id)
    (agent,) = fakes.of("Agent")
    (run,) = fakes.of("run")
    assert engine.get_blackboard_data(tree_id, "agent") is agent.obj
    assert run.obj is agent.obj
    assert (run.args, run.kwargs) == (("question?",), [("stream", True)])
    stream = engine.get_blackboard_data(tree_id, "response_stream")
    assert stream is run.result
    assert stream.iterations == 0


@pytest.mark.parametrize("mapping, value", [
    pytest.param("{instructions}", _UNSET, id="entry-unset"),
    pytest.param("{instructions}", "Answer in French.", id="entry-text"),
    pytest.param("{instructions}", {"tone": "terse", "stream": False}, id="entry-map"),
    pytest.param("Answer in French.", _UNSET, id="literal"),
])
def test_the_run_gets_only_the_user_input_and_stream(engine, fakes, mapping, value):
    tree_id = engine.create_tree_from_text(stream_tree(mapping), "instructions")
    engine.set_blackboard_data(tree_id, "agent", fakes.Agent())
    engine.set_blackboard_data(tree_id, "user_input", "中国上海的新闻")
    if value is not _UNSET:
        engine.set_blackboard_data(tree_id, "instructions", value)
    engine.tick_once(tree_id)
    (run,) = fakes.of("run")
    assert (run.args, run.kwargs) == (("中国上海的新闻",), [("stream", True)])
    assert engine.get_blackboard_data(tree_id, "response_stream") is run.result


@pytest.mark.parametrize("entry, detail", [
    pytest.param("not an agent", "'str' object has no attribute 'run'", id="text"),
    pytest.param(_UNSET, "", id="unset"),
])
def test_an_agent_entry_without_an_agent_fails_the_tick_and_keeps_the_stream(engine, fakes, entry, detail):
    tree_id = engine.create_tree_from_text(stream_tree(), "no_agent")
    earlier = object()
    engine.set_blackboard_data(tree_id, "response_stream", earlier)
    engine.set_blackboard_data(tree_id, "user_input", "q")
    if entry is not _UNSET:
        engine.set_blackboard_data(tree_id, "agent", entry)
    with pytest.raises(RuntimeError) as failed:
        engine.tick_once(tree_id)
    assert str(failed.value).startswith(tick_error_prefix(tree_id))
    assert detail in str(failed.value)
    assert engine.get_blackboard_data(tree_id, "response_stream") is earlier
    assert fakes.of("run") == []


def test_agent_and_ollama_are_looked_up_when_the_tick_runs(engine, fakes, fake_demo, monkeypatch):
    class OtherOllama:
        def __init__(self, **kwargs):
            self.kwargs = kwargs

    class OtherAgent:
        def __init__(self, **kwargs):
            self.kwargs = kwargs

    monkeypatch.setattr(fake_demo.module, "Ollama", OtherOllama)
    monkeypatch.setattr(fake_demo.module, "Agent", OtherAgent)
    tree_id = engine.create_tree_from_text(tree(create_node("m:1b")), "replaced")
    engine.tick_once(tree_id)
    agent = engine.get_blackboard_data(tree_id, "agent")
    assert isinstance(agent, OtherAgent)
    assert isinstance(agent.kwargs["model"], OtherOllama) and agent.kwargs["model"].kwargs == {"id": "m:1b"}
    assert fakes.calls == []


@pytest.mark.parametrize("failing", ["Ollama", "Agent"])
def test_a_failure_making_the_agent_fails_the_tick_and_keeps_the_entry(engine, fake_demo, monkeypatch, failing):
    def refuse(**kwargs):
        raise ValueError(f"{failing} refused")

    monkeypatch.setattr(fake_demo.module, failing, refuse)
    tree_id = engine.create_tree_from_text(tree(create_node()), "refused")
    earlier = object()
    engine.set_blackboard_data(tree_id, "agent", earlier)
    with pytest.raises(RuntimeError) as failed:
        engine.tick_once(tree_id)
    assert str(failed.value).startswith(tick_error_prefix(tree_id))
    assert f"{failing} refused" in str(failed.value)
    assert engine.get_blackboard_data(tree_id, "agent") is earlier
