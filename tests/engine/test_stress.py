"""Many threads at once against one engine, on the real behaviour-tree core.

Every caller can recognise its own answer (a blackboard key of its own, a tick
count of its own choosing), so an answer handed to the wrong caller shows as a
wrong value, and a lost one as a caller that does not come back in time.
"""

import gc
import random
import threading
import weakref

import pytest

import kestrun.engine.thread_engine as te
from kestrun.core import NodeStatus

from .helpers import TIMEOUT, assert_ended

ECHO_TREE = """<root BTCPP_format="4"><BehaviorTree ID="Main"><Sequence>
<Echo value="{in}" out="{out}"/></Sequence></BehaviorTree></root>"""
CALLER_TREE = """<root BTCPP_format="4"><BehaviorTree ID="Caller"><Sequence>
<CallLeaf/></Sequence></BehaviorTree></root>"""
PLAIN_TREE = """<root BTCPP_format="4"><BehaviorTree ID="Plain"><Sequence>
<AlwaysSuccess/></Sequence></BehaviorTree></root>"""
ECHO_PORTS = [
    {"name": "value", "type": "object", "direction": "input", "description": ""},
    {"name": "out", "type": "object", "direction": "output", "description": ""},
]


def echo(node):
    node.setOutput("out", node.getInputObject("value"))
    return NodeStatus.SUCCESS


def run_callers(bodies, rounds):
    """Runs each body(rnd) `rounds` times on a thread of its own; returns the errors raised."""
    errors = []

    def loop(body, seed):
        rnd = random.Random(seed)
        try:
            for _ in range(rounds):
                if body(rnd) is False:
                    return
        except BaseException as exc:  # reported by the test
            errors.append(exc)

    callers = [threading.Thread(target=loop, args=(body, seed), daemon=True) for seed, body in enumerate(bodies)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join(TIMEOUT * 3)
        assert not caller.is_alive(), "a caller never got its answer"
    return errors


def is_race_loser(exc):
    return isinstance(exc, ValueError) and ("不存在" in str(exc) or "已存在" in str(exc))


@pytest.fixture
def real_engine(log):
    eng = te.ThreadEngine()
    yield eng
    workers = [r["thread"] for r in list(eng.trees.values()) if r["thread"] is not None]
    eng.stop_all_trees()
    assert_ended(workers)


def test_concurrent_callers_each_get_their_own_answer(real_engine):
    engine = real_engine
    wrong = []
    leaves = []

    def call_leaf(node):
        # From a worker: the tree's own worker is refused, other trees answer as usual.
        me = threading.get_ident()
        own = next(tid for tid, rec in list(engine.trees.items()) if rec["thread"].ident == me)
        try:
            engine.tick_once(own)
            wrong.append("a tree's own worker was served")
        except RuntimeError:
            pass
        leaf, value = leaves[me % len(leaves)], object()
        engine.set_blackboard_data(leaf, f"worker {me}", value)
        if engine.get_blackboard_data(leaf, f"worker {me}") is not value:
            wrong.append("a worker got another caller's value")
        return NodeStatus.SUCCESS

    engine.register_action_behavior("Echo", echo, ECHO_PORTS)
    engine.register_action_behavior("CallLeaf", call_leaf, [])
    for _ in range(3):
        leaf = engine.create_tree_from_text(ECHO_TREE)
        engine.set_blackboard_data(leaf, "in", 0)
        leaves.append(leaf)
    callers = [engine.create_tree_from_text(CALLER_TREE, f"caller{i}") for i in range(2)]

    def on_leaf(shared):
        def body(rnd):
            tree_id = leaves[0] if shared else rnd.choice(leaves)
            key, value = f"thread {threading.get_ident()}", object()
            engine.set_blackboard_data(tree_id, key, value)
            if engine.get_blackboard_data(tree_id, key) is not value:
                wrong.append("a caller got another caller's value")
            n = rnd.randrange(6)
            if len(engine.tick_n_times(tree_id, n)) != n:
                wrong.append("a caller got another caller's tick list")
            if engine.get_tree_status(tree_id)["tree_name"] != "Main":
                wrong.append("a caller got another tree's status")
        return body

    def on_caller(rnd):
        n = rnd.randrange(1, 4)
        if len(engine.tick_n_times(rnd.choice(callers), n)) != n:
            wrong.append("a caller got another caller's tick list")

    errors = run_callers([on_leaf(True)] * 3 + [on_leaf(False)] * 3 + [on_caller] * 2, rounds=400)
    assert errors == [] and wrong == []


def test_racing_creations_stops_and_commands_leave_no_tree_or_worker_behind(real_engine):
    engine = real_engine
    pool = [f"r{i}" for i in range(4)]
    workers = []

    def create(rnd):
        tree_id = rnd.choice(pool)
        try:
            engine.create_tree_from_text(PLAIN_TREE, tree_id)
        except ValueError as exc:
            if not is_race_loser(exc):
                raise
            return
        record = engine.trees.get(tree_id)
        if record is not None:
            workers.append(record["thread"])

    def stop(rnd):
        try:
            engine.stop_all_trees() if rnd.random() < 0.1 else engine.stop_tree(rnd.choice(pool))
        except ValueError as exc:
            if not is_race_loser(exc):
                raise

    def command(rnd):
        tree_id = rnd.choice(pool)
        try:
            if rnd.random() < 0.5:
                n = rnd.randrange(4)
                assert engine.tick_n_times(tree_id, n) == [NodeStatus.SUCCESS] * n
            else:
                assert engine.get_tree_status(tree_id)["tree_name"] == "Plain"
        except ValueError as exc:
            if not is_race_loser(exc):
                raise

    errors = run_callers([create] * 2 + [stop] * 2 + [command] * 3, rounds=400)
    assert errors == []
    engine.stop_all_trees()
    assert engine.trees == {}
    assert_ended(workers)


def test_engines_dropped_while_in_use_stop_their_trees(log):
    for round_number in range(12):
        engine = te.ThreadEngine()
        tree_ids = [engine.create_tree_from_text(PLAIN_TREE) for _ in range(2)]
        workers = [engine.trees[tree_id]["thread"] for tree_id in tree_ids]
        cyclic = round_number % 3 == 0
        if cyclic:
            engine.itself = engine  # only the collector ends it, on whichever thread it runs
        engine_ref = weakref.ref(engine)

        def use(rnd):
            held = engine_ref()
            if held is None:
                return False
            try:
                held.tick_once(rnd.choice(tree_ids))
            except ValueError as exc:  # a stop that began meanwhile
                if not is_race_loser(exc):
                    raise
            finally:
                del held
            if cyclic and rnd.random() < 0.02:
                gc.collect()

        users = threading.Thread(target=lambda: errors.extend(run_callers([use] * 3, rounds=100)), daemon=True)
        errors = []
        users.start()
        del engine
        users.join(TIMEOUT * 4)
        assert not users.is_alive()
        gc.collect()
        assert errors == []
        assert engine_ref() is None
        assert_ended(workers)
