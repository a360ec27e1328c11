"""The demonstration run in this process over fake agno: what it printed, called and bound."""

from .bounded_engine import bounded
from .fake_agno import expected_answer
from .host_runs import INFO_LINES, QUESTIONS

DESCRIPTION = "You are an enthusiastic news reporter with a flair for storytelling!"


def test_prints_each_answer_once_with_one_line_end(fake_demo):
    # The fake answers hold an empty piece, which must add nothing, and a number.
    assert fake_demo.stdout == expected_answer(QUESTIONS[0]) + "\n" + expected_answer(QUESTIONS[1]) + "\n"


def test_each_tree_makes_its_agent_and_runs_it_on_its_question(fake_demo):
    calls = fake_demo.calls
    assert [c.what for c in calls] == ["Ollama", "Agent", "run"] * 2
    for (handle, agent, run), question in zip((calls[:3], calls[3:]), QUESTIONS):
        assert (handle.args, handle.kwargs) == ((), [("id", "qwen3:30b")])
        assert (agent.args, agent.kwargs) == ((), [("model", handle.obj), ("description", DESCRIPTION),
                                                   ("markdown", True)])
        assert run.obj is agent.obj
        assert (run.args, run.kwargs) == ((question,), [("stream", True)])
        assert run.result.iterations == 1
    assert calls[1].obj is not calls[4].obj


def test_logs_its_eight_steps(fake_demo):
    assert fake_demo.log == list(INFO_LINES)


def test_binds_its_names_and_leaves_no_tree(fake_demo):
    module, fakes = fake_demo.module, fake_demo.fakes
    assert (module.Ollama, module.Agent, module.RunResponse) == (fakes.Ollama, fakes.Agent, fakes.RunResponse)
    assert (module.tree_id0, module.tree_id1) == ("tree0", "tree1")
    assert isinstance(module.status, type(module.NodeStatus.SUCCESS))
    assert module.response_stream is fake_demo.calls[5].result
    assert module.response.content == len(QUESTIONS[1])
    assert isinstance(module.engine, module.ThreadEngine)
    assert bounded(module.engine.get_tree_ids) == []
