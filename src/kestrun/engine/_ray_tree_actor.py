"""The body of a tree's Ray actor: one SequentialEngine, served one command at a time.

This module is imported inside every tree's actor process, so it stays light:
no Ray, no logger. The actor never logs; it hands back the lines its caller is
to write, so that every line reaches the caller's own loguru sinks, in the
order a thread engine would have written them.
"""

from kestrun.engine.sequential_engine import SequentialEngine


class Failure:
    """An answer that reports an error instead of a value.

    `message` is the error's text; `lines` are the error lines the tree's side
    would have logged before answering (none when it has reported them already).
    """

    __slots__ = ("message", "lines")

    def __init__(self, message, lines):
        self.message = message
        self.lines = lines

    def __reduce__(self):
        return Failure, (self.message, self.lines)


class TreeActor:
    """Builds the tree when the actor starts and serves its commands in order.

    A tree that cannot be built keeps the reason and answers every command with
    it; the first answer also carries the line that reports it.
    """

    def __init__(self, tree_id, xml_text, *registrations):
        self._tree_id = tree_id
        self._engine = None
        self._failure = None
        self._failure_reported = False
        try:
            engine = SequentialEngine()
            for action_id, tick_functor, ports_list in registrations:
                engine.register_action_behavior(action_id, tick_functor, ports_list)
            engine.create_tree_from_text(xml_text)
        except Exception as error:
            self._failure = f"行为树线程 {tree_id} 发生错误: {error}"
        else:
            self._engine = engine

    def _failed(self):
        lines = () if self._failure_reported else (self._failure,)
        self._failure_reported = True
        return Failure(self._failure, lines)

    def _serve(self, command_type, operation, *args):
        if self._failure is not None:
            return self._failed()
        try:
            return getattr(self._engine, operation)(*args)
        except Exception as error:
            message = f"处理命令 {command_type} 时发生错误: {error}"
            return Failure(message, (message,))

    # One method per command type: a command whose parameters the caller would
    # otherwise wrap in a map crosses as plain positional values, the cheapest
    # form Ray sends.
    def tick_once(self):
        return self._serve("tick_once", "tick_once")

    def tick_until_failure(self):
        return self._serve("tick_until_failure", "tick_until_failure")

    def tick_until_success(self):
        return self._serve("tick_until_success", "tick_until_success")

    def tick_n_times(self, n):
        return self._serve("tick_n_times", "tick_n_times", n)

    def get_status(self):
        return self._serve("get_status", "get_tree_status")

    def get_blackboard_data(self, key):
        return self._serve("get_blackboard_data", "get_blackboard_data", key)

    def set_blackboard_data(self, key, value):
        answer = self._serve("set_blackboard_data", "set_blackboard_data", key, value)
        return answer if type(answer) is Failure else None

    def get_all_blackboard_data(self):
        return self._serve("get_all_blackboard_data", "get_all_blackboard_data")

    def reset(self):
        answer = self._serve("reset", "reset_tree")
        return answer if type(answer) is Failure else None

    def unknown(self, command_type):
        if self._failure is not None:
            return self._failed()
        message = f"未知命令类型: {command_type}"
        return Failure(message, (message,))
