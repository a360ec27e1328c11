"""Helpers of the thread engine tests: calls bounded in time, log capture, a recording
fake of the per-tree engine, and a recording Thread class.

Every call that could block on a fault of the engine runs on a helper thread with a
time limit, so that a fault fails a test instead of hanging the run.
"""

import os
import queue
import signal
import subprocess
import sys
import threading
import time
from typing import Any, NamedTuple

import bounded

TIMEOUT = 10.0
# Below the suite's own per-test limit, so that a child that hangs fails its test.
SUBPROCESS_TIMEOUT = 30.0
XML = '<root BTCPP_format="4"><BehaviorTree ID="Fake"/></root>'


# ---------------------------------------------------------------- bounded calls

class BackgroundCall(bounded.BackgroundCall):
    """Runs fn(*args, **kwargs) on a daemon helper thread."""

    timeout = TIMEOUT


def call_with_timeout(fn, *args, timeout=TIMEOUT, **kwargs):
    return BackgroundCall(fn, *args, **kwargs).result(timeout)


def wait_until(predicate, what="condition", timeout=TIMEOUT):
    bounded.wait_until(predicate, what, timeout, poll=0.002)


def assert_ended(threads, timeout=TIMEOUT):
    for thread in threads:
        thread.join(timeout)
        assert not thread.is_alive(), f"{thread!r} is still running"


def place_command(record, command):
    """Puts a value in a tree's command slot the way a sender does."""

    def place():
        with record["cond"]:
            record["command"][0] = command
            record["cond"].notify_all()

    call_with_timeout(place)


def take_result(record):
    """Waits for a triple in a tree's result slot and empties the slot."""

    def take():
        cond = record["cond"]
        with cond:
            assert cond.wait_for(lambda: record["result"][0] is not None, timeout=TIMEOUT)
            triple, record["result"][0] = record["result"][0], None
            return triple

    return call_with_timeout(take, timeout=TIMEOUT + 5)


# ---------------------------------------------------------------- fake per-tree engine

class FakeStatus:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"FakeStatus.{self.name}"


FAKE_STATUS = FakeStatus("SUCCESS")


class Call(NamedTuple):
    engine: Any
    op: str
    args: tuple
    kwargs: dict
    thread: int


class Gate:
    """Holds a fake engine call until opened (never longer than TIMEOUT)."""

    def __init__(self):
        self.entered = threading.Event()
        self._open = threading.Event()

    def open(self):
        self._open.set()

    def pass_through(self):
        self.entered.set()
        if not self._open.wait(TIMEOUT):
            raise TimeoutError("gate was never opened")

    def wait_entered(self, timeout=TIMEOUT):
        assert self.entered.wait(timeout), "the call never reached the fake engine"


OPS = (
    "register_action_behavior", "create_tree_from_text", "tick_once", "tick_until_failure",
    "tick_until_success", "tick_n_times", "get_tree_status", "get_blackboard_data",
    "set_blackboard_data", "get_all_blackboard_data", "reset_tree",
)


class FakeCore:
    """Makes the fake SequentialEngine class and records what its instances are asked."""

    def __init__(self):
        self.calls = []
        self.engines = []
        self._hooks = {}
        self._gates = []
        self.engine_class = self._make_class()

    def _make_class(core):
        class FakeSequentialEngine:
            def __init__(self, *args, **kwargs):
                self.blackboard = {}
                self.actions = []
                self.xml_text = None
                core._serve(self, "__init__", args, kwargs)
                core.engines.append(self)

            def _default(self, op, args):
                if op == "register_action_behavior":
                    self.actions.append(args)
                elif op == "create_tree_from_text":
                    self.xml_text = args[0]
                elif op == "tick_once":
                    return FAKE_STATUS
                elif op == "tick_until_failure":
                    return 3
                elif op == "tick_until_success":
                    return 2
                elif op == "tick_n_times":
                    return [FAKE_STATUS] * max(args[0], 0)
                elif op == "get_tree_status":
                    return {"tree_name": "Fake"}
                elif op == "get_blackboard_data":
                    return self.blackboard.get(args[0])
                elif op == "set_blackboard_data":
                    self.blackboard[args[0]] = args[1]
                elif op == "get_all_blackboard_data":
                    return dict(self.blackboard)
                return None

        def make_op(op):
            def method(self, *args, **kwargs):
                return core._serve(self, op, args, kwargs)
            method.__name__ = op
            return method

        for op in OPS:
            setattr(FakeSequentialEngine, op, make_op(op))
        return FakeSequentialEngine

    def _serve(self, engine, op, args, kwargs):
        self.calls.append(Call(engine, op, args, kwargs, threading.get_ident()))
        hook = self._hooks.get(op)
        if hook is not None:
            return hook(engine, *args)
        return None if op == "__init__" else engine._default(op, args)

    # configuring
    def on(self, op, fn):
        """fn(engine, *args) serves op from now on."""
        self._hooks[op] = fn

    def returns(self, op, value):
        self.on(op, lambda engine, *args: value)

    def raises(self, op, error):
        def hook(engine, *args):
            raise error
        self.on(op, hook)

    def block(self, op, when=None):
        """Holds calls of op (those whose arguments satisfy when) until the gate opens."""
        gate = self.gate()
        previous = self._hooks.get(op)

        def hook(engine, *args):
            if when is None or when(*args):
                gate.pass_through()
            if previous is not None:
                return previous(engine, *args)
            return None if op == "__init__" else engine._default(op, args)

        self.on(op, hook)
        return gate

    def gate(self):
        """A gate that is opened at the latest when the test ends."""
        gate = Gate()
        self._gates.append(gate)
        return gate

    def fail_after(self, op, error):
        """Makes op raise error once the returned gate opens."""
        gate = self.gate()

        def hook(engine, *args):
            gate.pass_through()
            raise error

        self.on(op, hook)
        return gate

    def release_all(self):
        for gate in self._gates:
            gate.open()

    # reading
    def ops(self, engine=None):
        return [c.op for c in self.calls if engine is None or c.engine is engine]

    def calls_of(self, op):
        return [c for c in self.calls if c.op == op]


def main_tree(body):
    """A description whose one tree, Main, is `body`."""
    return f'<root BTCPP_format="4"><BehaviorTree ID="Main">{body}</BehaviorTree></root>'


def begin_stop(engine, method):
    """stop_tree("t") or stop_all_trees(), on another thread."""
    return BackgroundCall(getattr(engine, method), *(("t",) if method == "stop_tree" else ()))


def stop_while_loading(engine, fake_core, method="stop_tree"):
    """Tree "t" held in its load by the fake core, and `method` (stop_tree or stop_all_trees)
    begun on another thread: its stop marker is placed, but the worker cannot end before it
    has loaded. Returns (the load's gate, the tree's record, the stop's call)."""
    gate = fake_core.block("create_tree_from_text")
    engine.create_tree_from_text(XML, "t")
    record = engine.trees["t"]
    stopping = begin_stop(engine, method)
    wait_until(lambda: record["command"][0] is False, "stop marker placed")
    return gate, record, stopping


def stop_everything(eng):
    workers = [record["thread"] for record in eng.trees.values() if record["thread"] is not None]
    try:
        call_with_timeout(eng.stop_all_trees, timeout=20)
    except BaseException:  # the test itself reports what went wrong
        pass
    # A worker still running here would keep the interpreter from exiting.
    assert_ended(workers, timeout=5)


# ---------------------------------------------------------------- recording threads

class ThreadingProxy:
    """Stands for the threading module with another Thread class."""

    def __init__(self, thread_class):
        self.Thread = thread_class

    def __getattr__(self, name):
        return getattr(threading, name)


class ThreadRecorder:
    def __init__(self):
        self.made = []          # (thread, args, kwargs) of every Thread(...) call
        self.on_make = None     # called with (args, kwargs) before the thread exists
        self.on_start = None    # called with the thread before it starts
        self.start_error = None
        self.join_errors = {}   # tree id -> error raised by the next join of its thread
        recorder = self

        class RecordingThread(threading.Thread):
            def __init__(self, *args, **kwargs):
                if recorder.on_make is not None:
                    recorder.on_make(args, kwargs)
                super().__init__(*args, **kwargs)
                recorder.made.append((self, args, kwargs))
                self.tree_id = kwargs.get("args", (None,))[0]

            def start(self):
                if recorder.on_start is not None:
                    recorder.on_start(self)
                if recorder.start_error is not None:
                    raise recorder.start_error
                super().start()

            def join(self, timeout=None):
                error = recorder.join_errors.pop(self.tree_id, None)
                if error is not None:
                    raise error
                super().join(timeout)

        self.Thread = RecordingThread


# ---------------------------------------------------------------- child interpreters

def default_sigint():
    """Run in a child before it executes: SIGINT back to its default disposition. A suite
    started in the background (`make test &`) has SIGINT ignored, children inherit that,
    and Python then installs no KeyboardInterrupt handler in them."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Child:
    """A Python child process running `code`; its stdout read line by line with a time
    limit, and killed at the latest when the test is done with it."""

    def __init__(self, code, env=None):
        self.process = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                        preexec_fn=default_sigint)
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def next_line(self, timeout=SUBPROCESS_TIMEOUT):
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the child wrote no line within {timeout} s") from None
        assert line is not None, "the child closed its output"
        return line

    def tell(self, text):
        self.process.stdin.write(text)
        self.process.stdin.flush()

    def finish(self, timeout=SUBPROCESS_TIMEOUT):
        """Waits for the child to end: (return code, stderr); kills it if it outlives `timeout`."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"the child did not end within {timeout} s: {self.process.stderr.read()}")
        finally:
            self.process.stdin.close()
        self._reader.join(TIMEOUT)
        return self.process.returncode, self.process.stderr.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


def run_python(code, timeout=SUBPROCESS_TIMEOUT, **kwargs):
    """subprocess.run of `code` in a child interpreter, bounded in time."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, **kwargs)


def reap(pid, timeout=SUBPROCESS_TIMEOUT):
    """The exit code of forked child `pid`; a child that outlives `timeout` is killed
    (SIGKILL) and reported as None."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.002)
