"""The same program on ThreadEngine and on RayEngine: the same answers, the same
errors and the same log lines, so that a program switches by changing one line."""

import pytest
import ray_actions as actions
from ray_helpers import call

from kestrun.core import NodeStatus
from kestrun.engine.ray_engine import RayEngine
from kestrun.engine.thread_engine import ThreadEngine

BAD_TEXTS = ["", "<root>", actions.tree("<NoSuchNode/>")]


def outcome(fn, *args):
    try:
        return ("value", call(fn, *args))
    except Exception as exc:
        return (type(exc).__name__, str(exc))


def program(engine):
    """Everything a host does with an engine, main paths and refusals alike."""
    e = engine
    steps = [
        outcome(e.register_action_behavior, "Echo", actions.echo, actions.ECHO_PORTS),
        outcome(e.register_action_class, actions.Stamp),
        outcome(e.register_action_class, actions.NoPorts, "Quiet"),
        outcome(e.register_action_behavior, "Boom", actions.boom, []),
        outcome(e.register_action_behavior, 1, actions.echo, []),
        outcome(e.register_action_behavior, "X", actions.echo, ()),
        outcome(e.register_action_class, object),
        outcome(e.create_tree_from_text, actions.tree('<Stamp/><Quiet/><Echo value="{in}" out="{out}"/>')),
        outcome(e.create_tree_from_text, actions.ECHO_TREE, "t"),
        outcome(e.create_tree_from_text, actions.ECHO_TREE, "t"),
        outcome(e.create_tree_from_text, actions.tree("<Boom/>"), "b"),
        outcome(e.create_tree_from_text, None, "u"),
        *(outcome(e.create_tree_from_text, text, f"bad{n}") for n, text in enumerate(BAD_TEXTS)),
        outcome(e.set_blackboard_data, "t", "in", {"n": [1, 2], "s": "中文"}),
        outcome(e.set_blackboard_data, "t", "none", None),
        outcome(e.tick_once, "t"),
        outcome(e.get_blackboard_data, "t", "out"),
        outcome(e.get_blackboard_data, "t", "missing"),
        outcome(e.get_all_blackboard_data, "t"),
        outcome(e.get_tree_status, "t"),
        outcome(e.tick_n_times, "t", 3),
        outcome(e.tick_n_times, "t", 0),
        outcome(e.tick_until_success, "t"),
        outcome(e.reset_tree, "t"),
        outcome(e.get_tree_status, "t"),
        outcome(e.tick_once, "tree_0"),
        outcome(e.tick_once, "b"),
        outcome(e.tick_until_failure, "b"),
        outcome(e._send_command, "t", "bogus", {"n": 1}),
        outcome(e._send_command, "t", "tick_n_times", {}),
        outcome(e.tick_once, 1),
        outcome(e.tick_n_times, "t", True),
        outcome(e.get_blackboard_data, "t", None),
        outcome(e._send_command, "t", "tick_once", []),
        outcome(e.tick_once, "nope"),
        outcome(e.stop_tree, "nope"),
        outcome(e.get_tree_ids),
        outcome(e.stop_tree, "tree_0"),
        outcome(e.stop_tree, "tree_0"),
        outcome(e.create_tree_from_text, actions.PLAIN_TREE),
        outcome(e.get_tree_ids),
    ]
    for n in range(len(BAD_TEXTS)):
        steps.append(outcome(e.tick_once, f"bad{n}"))
        steps.append(outcome(e.get_tree_status, f"bad{n}"))
    steps.append(outcome(e.stop_all_trees))
    steps.append(outcome(e.get_tree_ids))
    return steps


def test_same_program_same_answers_errors_and_log(cluster, log):
    transcripts, logs, engines = [], [], []
    for make in (ThreadEngine, lambda: RayEngine(address=cluster.address)):
        log.clear()
        engines.append(make())  # kept, so that no teardown logs into the other's run
        transcripts.append(program(engines[-1]))
        logs.append(list(log.lines))
    threaded, rayed = transcripts
    for step, (a, b) in enumerate(zip(threaded, rayed)):
        assert a == b, f"step {step}: {a} != {b}"
    assert len(threaded) == len(rayed)
    # A thread engine's worker logs its load failure when it happens, which may
    # come before or after the creation's own line; RayEngine logs it when the
    # first command learns of it. Either way once a tree, before that command's line;
    # among the trees, a thread engine's lines come in the order its workers fail.
    loading = [[line for line in lines if "发生错误" in line[1] and line[1].startswith("行为树线程")]
               for lines in logs]
    assert sorted(loading[0]) == sorted(loading[1])
    assert sorted(text.split()[1] for _, text in loading[0]) == [f"bad{n}" for n in range(len(BAD_TEXTS))]
    for lines in logs:
        for _, text in loading[0]:
            tree_id = text.split()[1]
            first_refusal = next(i for i, (_, t) in enumerate(lines) if t.startswith(f"行为树 {tree_id} 执行命令"))
            assert lines.index(("ERROR", text)) < first_refusal
    assert [line for line in logs[0] if line not in loading[0]] == [line for line in logs[1] if line not in loading[1]]
    # The program did reach the interesting paths.
    assert ("value", NodeStatus.SUCCESS) in rayed
    assert ("RuntimeError", "行为树 b 执行命令 tick_once 失败: 处理命令 tick_once 时发生错误: boom") in rayed
    assert sum(1 for kind, _ in rayed if kind == "ValueError") == 4


@pytest.mark.parametrize("method, args", [
    ("tick_once", ()), ("tick_n_times", (2,)), ("get_tree_status", ()), ("get_all_blackboard_data", ()),
])
def test_statuses_come_back_as_the_cores_own_members(engine, method, args):
    engine.create_tree_from_text(actions.PLAIN_TREE, "t")
    answer = call(getattr(engine, method), "t", *args)
    statuses = {"tick_once": lambda a: [a], "tick_n_times": lambda a: a,
                "get_tree_status": lambda a: [a["status"]] + [n["status"] for n in a["nodes"]],
                "get_all_blackboard_data": lambda a: [NodeStatus.IDLE]}[method](answer)
    assert all(type(s) is NodeStatus for s in statuses)
    assert all(s is getattr(NodeStatus, s.name) for s in statuses)


@pytest.mark.parametrize("method, answer, message", [
    ("tick_until_failure", True, "Expected int, got bool"),
    ("tick_until_success", "3", "Expected int, got str"),
    ("tick_n_times", (NodeStatus.SUCCESS,), "Expected list, got tuple"),
    ("get_tree_status", [], "Expected dict, got list"),
    ("get_all_blackboard_data", "x", "Expected dict, got str"),
])
def test_answers_of_the_wrong_kind_are_refused_as_by_the_thread_engine(engine, method, answer, message):
    # The operations reach the actor through the instance's _send_command, as
    # ThreadEngine's do: a subclass or a patched instance sees every command.
    engine.create_tree_from_text(actions.PLAIN_TREE, "t")
    sent = []

    def send(tree_id, command_type, params=None):
        sent.append((tree_id, command_type, params))
        return answer

    engine._send_command = send
    with pytest.raises(TypeError) as info:
        getattr(engine, method)("t", *((2,) if method == "tick_n_times" else ()))
    assert str(info.value) == message
    assert len(sent) == 1
