"""A caller interrupted by a signal while it waits for a tree's answer.

The signal's handler raises on the waiting (main) thread; the command it sent
is still served by the worker, and its answer must not reach the next caller.
"""

import signal
import threading

import pytest

from .helpers import XML, TIMEOUT


class Interrupted(Exception):
    pass


@pytest.fixture
def raising_sigint():
    def handler(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGINT, handler)
    yield
    signal.signal(signal.SIGINT, previous)


def interrupt_main_when(gate):
    """Sends SIGINT to the main thread once the fake engine call has been entered."""
    main = threading.main_thread().ident

    def send():
        gate.wait_entered()
        signal.pthread_kill(main, signal.SIGINT)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    return sender


@pytest.mark.parametrize("second", ["answer arrives before", "answer arrives after"])
def test_interrupted_wait_raises_and_the_next_caller_gets_its_own_answer(
        engine, fake_core, raising_sigint, second):
    assert threading.current_thread() is threading.main_thread()
    tree_id = engine.create_tree_from_text(XML, "t")
    gate = fake_core.block("tick_until_success")
    fake_core.returns("get_blackboard_data", "the blackboard's answer")
    sender = interrupt_main_when(gate)

    with pytest.raises(Interrupted):
        engine.tick_until_success(tree_id)
    sender.join(TIMEOUT)

    if second == "answer arrives before":
        gate.open()
        value = engine.get_blackboard_data(tree_id, "k")
    else:
        opener = threading.Timer(0.05, gate.open)
        opener.start()
        value = engine.get_blackboard_data(tree_id, "k")
        opener.join(TIMEOUT)
    assert value == "the blackboard's answer"
    assert engine.trees[tree_id]["result"] == [None]
    assert engine.tick_until_success(tree_id) == 2


def test_interrupted_condition_wait_raises_with_the_lock_held(engine, raising_sigint):
    engine.create_tree_from_text(XML, "t")
    cond = engine.trees["t"]["cond"]
    main = threading.main_thread().ident
    timer = threading.Timer(0.05, signal.pthread_kill, (main, signal.SIGINT))
    with cond:
        timer.start()
        with pytest.raises(Interrupted):
            cond.wait(TIMEOUT)
        cond.notify()  # still ours: notify needs the lock
    timer.join(TIMEOUT)


@pytest.mark.parametrize("second_call", ["command", "stop"])
def test_ctrl_c_reaches_a_caller_waiting_for_a_busy_tree(engine, fake_core, raising_sigint, second_call):
    """The worker holds the tree for a whole command: the next caller (or a stop)
    waits for it, and a signal must reach that wait too."""
    tree_id = engine.create_tree_from_text(XML, "t")
    gate = fake_core.block("tick_until_success")
    sender = interrupt_main_when(gate)
    with pytest.raises(Interrupted):
        engine.tick_until_success(tree_id)  # leaves the long command with the worker
    sender.join(TIMEOUT)

    main = threading.main_thread().ident
    timer = threading.Timer(0.1, signal.pthread_kill, (main, signal.SIGINT))
    timer.start()
    with pytest.raises(Interrupted):
        if second_call == "stop":
            engine.stop_tree(tree_id)
        else:
            engine.get_tree_status(tree_id)
    timer.join(TIMEOUT)
    gate.open()
    # Nothing was given up on the way: the tree answers and stops as usual.
    assert engine.get_tree_status(tree_id) == {"tree_name": "Fake"}
    engine.stop_tree(tree_id)
    assert engine.trees == {}
