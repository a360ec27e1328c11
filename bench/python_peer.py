"""The engine a user would write in plain Python: a worker thread per tree, commands
on a queue.Queue, each answer handed back under a threading.Condition.

It offers the thread engine's operations over the same SequentialEngine, so that
bench/contention.py can measure both doing the same work in one run. Errors are
passed back as they are raised (no logging): the peer only has to be as fast as the
straightforward design is, not to match the engine's messages.
"""
import itertools
import queue
import threading

from kestrun.engine.sequential_engine import SequentialEngine

_STOP = object()


class _Tree:
    def __init__(self):
        self.requests = queue.Queue()
        self.answered = threading.Condition()
        self.answer = None
        self.callers = threading.Lock()  # one command in flight per tree
        self.thread = None


class PythonPeerEngine:
    def __init__(self, engine_class=SequentialEngine):
        self.trees = {}
        self.registrations = []
        self._ids = itertools.count()
        self._engine_class = engine_class

    def register_action_behavior(self, action_id, tick_functor, ports_list):
        self.registrations.append((action_id, tick_functor, ports_list))

    def create_tree_from_text(self, xml_text, tree_id=None):
        tree_id = tree_id if tree_id is not None else f"tree_{next(self._ids)}"
        if tree_id in self.trees:
            raise ValueError(f"tree {tree_id} exists")
        tree = _Tree()
        self.trees[tree_id] = tree
        tree.thread = threading.Thread(target=self._serve, args=(tree, xml_text))
        tree.thread.start()
        return tree_id

    def _serve(self, tree, xml_text):
        engine = None
        try:
            engine = self._engine_class()
            for action_id, functor, ports in self.registrations:
                engine.register_action_behavior(action_id, functor, ports)
            engine.create_tree_from_text(xml_text)
        except Exception as exc:  # reported to every command from now on
            failure = exc
        else:
            failure = None
        while True:
            request = tree.requests.get()
            if request is _STOP:
                return
            operation, args = request
            if failure is not None:
                answer = (False, failure)
            else:
                try:
                    answer = (True, getattr(engine, operation)(*args))
                except Exception as exc:
                    answer = (False, exc)
            with tree.answered:
                tree.answer = answer
                tree.answered.notify()

    def _send(self, tree_id, operation, *args):
        tree = self.trees[tree_id]
        with tree.callers:
            tree.requests.put((operation, args))
            with tree.answered:
                while tree.answer is None:
                    tree.answered.wait()
                (ok, value), tree.answer = tree.answer, None
        if not ok:
            raise RuntimeError(f"tree {tree_id}: {operation} failed: {value}") from value
        return value

    def tick_once(self, tree_id):
        return self._send(tree_id, "tick_once")

    def tick_until_failure(self, tree_id):
        return self._send(tree_id, "tick_until_failure")

    def tick_until_success(self, tree_id):
        return self._send(tree_id, "tick_until_success")

    def tick_n_times(self, tree_id, n):
        return self._send(tree_id, "tick_n_times", n)

    def get_tree_status(self, tree_id):
        return self._send(tree_id, "get_tree_status")

    def get_blackboard_data(self, tree_id, key):
        return self._send(tree_id, "get_blackboard_data", key)

    def set_blackboard_data(self, tree_id, key, value):
        self._send(tree_id, "set_blackboard_data", key, value)

    def get_all_blackboard_data(self, tree_id):
        return self._send(tree_id, "get_all_blackboard_data")

    def reset_tree(self, tree_id):
        self._send(tree_id, "reset_tree")

    def stop_tree(self, tree_id):
        tree = self.trees[tree_id]
        with tree.callers:
            tree.requests.put(_STOP)
        tree.thread.join()
        del self.trees[tree_id]

    def stop_all_trees(self):
        for tree_id in list(self.trees):
            self.stop_tree(tree_id)
