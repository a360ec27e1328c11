"""行为树的Ray引擎: every tree in a Ray actor of its own, on one machine or a cluster.

RayEngine has ThreadEngine's operations, with the same arguments, answers,
errors and log lines; a program moves between the two by changing the line
that makes the engine. What differs comes from crossing process boundaries:
actions and values travel by Ray's serializer (copies, not the caller's
objects), actions log in the tree's process, and a tree can die with its node.
"""

import pickle
import threading
from typing import Any, Callable, Dict, List, Optional, Type

import ray
from loguru import logger

from kestrun.core import BehaviorTreeFactory, NodeStatus, TreeNode
from kestrun.engine import _ray_placement
from kestrun.engine._ray_connection import connect
from kestrun.engine._ray_tree_actor import Failure, TreeActor
from kestrun.engine._ray_tree_handle import END_PATIENCE, Tree, answer_of, wait_served
from kestrun.nodes.action_node import SimpleActionNode

# The actor serves its commands one at a time, in the order they were sent,
# and is not brought back when it dies: a dead tree stays dead and says so.
_TreeActor = ray.remote(max_concurrency=1, max_restarts=0, max_task_retries=0)(TreeActor)

# Command type -> (actor method, parameters it reads, with the value standing for an absent one).
_ROUTES = {
    "tick_once": ("tick_once", ()),
    "tick_until_failure": ("tick_until_failure", ()),
    "tick_until_success": ("tick_until_success", ()),
    "tick_n_times": ("tick_n_times", (("n", 1),)),
    "get_status": ("get_status", ()),
    "get_blackboard_data": ("get_blackboard_data", (("key", None),)),
    "set_blackboard_data": ("set_blackboard_data", (("key", None), ("value", None))),
    "get_all_blackboard_data": ("get_all_blackboard_data", ()),
    "reset": ("reset", ()),
}

_UNSENDABLE = (TypeError, pickle.PicklingError)

def _check(name, value, kind, optional=False):
    if type(value) is not kind and not (optional and value is None):
        raise TypeError(f"Argument '{name}' has incorrect type "
                        f"(expected {kind.__name__}, got {type(value).__name__})")


def _checked_result(value, kind):
    if value is not None and type(value) is not kind:
        raise TypeError(f"Expected {kind.__name__}, got {type(value).__name__}")
    return value


def _refuse(error_class, message):
    logger.error(message)
    raise error_class(message)


def _reason(error):
    """The pickling error underneath Ray's wrapper, whose own text is a long report."""
    return error.__cause__ if error.__cause__ is not None else error


class RayEngine:
    """行为树Ray引擎: 每个行为树在自己的Ray actor中运行。

    RayEngine(address=None, **tree_options): joins the Ray cluster at `address`
    (or RAY_ADDRESS), or starts a local Ray when none is running. `tree_options`
    are Ray actor options every tree gets unless its creation says otherwise:
    num_cpus (0.01 by default), num_gpus, memory, resources, accelerator_type,
    label_selector, scheduling_strategy, runtime_env.
    """

    def __init__(self, address: Optional[str] = None, **tree_options):
        _check("address", address, str, optional=True)
        self._tree_options = _ray_placement.merged(_ray_placement.DEFAULTS, tree_options)
        connect(address)
        self.factory = BehaviorTreeFactory()
        self.trees = {}
        self.action_registrations = []
        # What each registration sends to a tree: one object in Ray's store,
        # serialized once, whichever number of trees receives it.
        self._sendable = []
        # Guards the registry's two lists and the id test with the insertion in
        # `trees`; never held while waiting for a tree.
        self._lock = threading.Lock()
        logger.info("初始化线程引擎")

    # ------------------------------------------------------------ registry

    def register_action_behavior(self, action_id: str, tick_functor: Callable[[TreeNode], NodeStatus],
                                 ports_list: List[Dict[str, str]]) -> None:
        """注册动作节点

        Args:
            action_id: 动作节点ID
            tick_functor: tick函数
            ports_list: 端口列表
        """
        _check("action_id", action_id, str)
        _check("ports_list", ports_list, list)
        entry = (action_id, tick_functor, ports_list)
        try:
            sendable = ray.put(entry)
        except _UNSENDABLE as error:
            part = "tick_functor"
            try:
                ray.put(tick_functor)
            except _UNSENDABLE:
                pass
            else:
                part = "ports_list"
            _refuse(TypeError, f"动作节点 {action_id} 的 {part} 无法发送到行为树: {_reason(error)}")
        logger.info(f"注册动作节点: {action_id}")
        with self._lock:
            self.action_registrations.append(entry)
            self._sendable.append(sendable)

    def register_action_class(self, action_class: Type[SimpleActionNode], action_id: Optional[str] = None) -> None:
        """注册动作节点类

        Args:
            action_class: 动作节点类
            action_id: 动作节点ID，如果为None则使用类名
        """
        _check("action_id", action_id, str, optional=True)
        if not issubclass(action_class, SimpleActionNode):
            _refuse(TypeError, f"节点类 {action_class.__name__} 必须继承自SimpleActionNode")
        if action_id is None:
            action_id = action_class.__name__
        tick = action_class.tick
        try:
            ports = action_class.ports
        except AttributeError:
            ports = []
        self.register_action_behavior(action_id, tick, ports)

    # ------------------------------------------------------------ trees

    def create_tree_from_text(self, xml_text: str, tree_id: Optional[str] = None, **tree_options) -> str:
        """从XML文本创建行为树

        Args:
            xml_text: XML文本
            tree_id: 行为树ID，如果为None则自动生成
            tree_options: 此行为树的Ray actor选项，覆盖引擎的选项

        Returns:
            str: 行为树ID
        """
        _check("xml_text", xml_text, str)
        _check("tree_id", tree_id, str, optional=True)
        options = _ray_placement.merged(self._tree_options, tree_options)
        with self._lock:
            if tree_id is None:
                tree_id = f"tree_{len(self.trees)}"
            held = tree_id in self.trees
            if not held:
                actor = _TreeActor.options(**options).remote(tree_id, xml_text, *self._sendable)
                self.trees[tree_id] = Tree(actor)
        if held:
            _refuse(ValueError, f"行为树ID {tree_id} 已存在")
        logger.info(f"创建行为树: {tree_id}")
        return tree_id

    def create_tree_from_file(self, file_path: str, tree_id: Optional[str] = None, **tree_options) -> str:
        """从XML文件创建行为树

        Args:
            file_path: XML文件路径
            tree_id: 行为树ID，如果为None则自动生成
            tree_options: 此行为树的Ray actor选项，覆盖引擎的选项

        Returns:
            str: 行为树ID
        """
        _check("file_path", file_path, str)
        _check("tree_id", tree_id, str, optional=True)
        with open(file_path, "r", encoding="utf-8") as f:
            xml_text = f.read()
        return self.create_tree_from_text(xml_text, tree_id, **tree_options)

    def _check_tree_exists(self, tree_id: str) -> None:
        """检查行为树是否存在; a tree whose stop has begun no longer counts."""
        _check("tree_id", tree_id, str)
        tree = self.trees.get(tree_id)
        if tree is None or tree.stopping:
            _refuse(ValueError, f"行为树ID {tree_id} 不存在")

    def _held_tree(self, tree_id):
        """The record of a tree the existence check has just let through, unless a
        stop got there in between."""
        tree = self.trees.get(tree_id)
        if tree is None or tree.stopping:
            _refuse(ValueError, f"行为树ID {tree_id} 不存在")
        return tree

    def get_tree_ids(self) -> List[str]:
        """获取所有行为树ID

        Returns:
            List[str]: 行为树ID列表
        """
        return list(self.trees)

    # ------------------------------------------------------------ commands

    def _send_command(self, tree_id: str, command_type: str, params: Dict[str, Any] = None) -> Any:
        """发送命令到行为树

        Raises:
            ValueError: 如果行为树不存在
            RuntimeError: 如果命令执行失败
            TypeError: 如果参数或结果无法发送
        """
        _check("tree_id", tree_id, str)
        _check("command_type", command_type, str)
        _check("params", params, dict, optional=True)
        self._check_tree_exists(tree_id)
        tree = self._held_tree(tree_id)
        route = _ROUTES.get(command_type)
        if route is None:
            method, args = "unknown", (command_type,)
        else:
            method, reads = route
            args = tuple(params.get(key, absent) for key, absent in reads) if params else \
                tuple(absent for _, absent in reads)
        unsendable = None
        with tree.lock:
            # Sending under the lock orders this command before a stop that
            # begins later, and after one that has begun: that one refuses it.
            stopping = tree.stopping
            if not stopping:
                try:
                    tree.last = answer = tree.method(method)(*args)
                except _UNSENDABLE as error:
                    unsendable = error
        if stopping:
            _refuse(ValueError, f"行为树ID {tree_id} 不存在")
        if unsendable is not None:
            what = (f"键 {args[0]} 的值" if command_type == "set_blackboard_data"
                    else f"命令 {command_type} 的参数")
            _refuse(TypeError, f"行为树 {tree_id} 的{what}无法发送: {_reason(unsendable)}")
        try:
            value = answer_of(answer)
        except ray.exceptions.RayTaskError as error:
            # The actor answers every failure itself; Ray reports one only when
            # it could not send the answer back.
            self._forget(tree, answer)
            cause = error.cause
            if isinstance(cause, _UNSENDABLE):
                _refuse(TypeError, f"行为树 {tree_id} 命令 {command_type} 的结果无法发送: {cause}")
            _refuse(RuntimeError, f"行为树 {tree_id} 执行命令 {command_type} 失败: {error}")
        except ray.exceptions.RayError as error:
            self._forget(tree, answer)
            _refuse(RuntimeError, f"行为树 {tree_id} 执行命令 {command_type} 失败: {error}")
        self._forget(tree, answer)
        if type(value) is Failure:
            for line in value.lines:
                logger.error(line)
            _refuse(RuntimeError, f"行为树 {tree_id} 执行命令 {command_type} 失败: {value.message}")
        return value

    @staticmethod
    def _forget(tree, answer):
        # Lets go of a taken answer (it may be large) unless a later command
        # has taken its place as the one a stop must wait for.
        with tree.lock:
            if tree.last is answer:
                tree.last = None

    def tick_once(self, tree_id: str) -> NodeStatus:
        """执行一次行为树tick

        Args:
            tree_id: 行为树ID

        Returns:
            NodeStatus: 执行状态
        """
        _check("tree_id", tree_id, str)
        return self._send_command(tree_id, "tick_once")

    def tick_until_failure(self, tree_id: str) -> int:
        """执行行为树直到失败

        Args:
            tree_id: 行为树ID

        Returns:
            int: 执行次数
        """
        _check("tree_id", tree_id, str)
        return _checked_result(self._send_command(tree_id, "tick_until_failure"), int)

    def tick_until_success(self, tree_id: str) -> int:
        """执行行为树直到成功

        Args:
            tree_id: 行为树ID

        Returns:
            int: 执行次数
        """
        _check("tree_id", tree_id, str)
        return _checked_result(self._send_command(tree_id, "tick_until_success"), int)

    def tick_n_times(self, tree_id: str, n: int) -> List[NodeStatus]:
        """执行行为树n次

        Args:
            tree_id: 行为树ID
            n: 执行次数

        Returns:
            List[NodeStatus]: 执行状态列表
        """
        _check("tree_id", tree_id, str)
        _check("n", n, int)
        return _checked_result(self._send_command(tree_id, "tick_n_times", {"n": n}), list)

    def get_tree_status(self, tree_id: str) -> Dict[str, Any]:
        """获取行为树状态

        Args:
            tree_id: 行为树ID

        Returns:
            Dict[str, Any]: 行为树状态
        """
        _check("tree_id", tree_id, str)
        return _checked_result(self._send_command(tree_id, "get_status"), dict)

    def get_blackboard_data(self, tree_id: str, key: str) -> Any:
        """获取黑板数据

        Args:
            tree_id: 行为树ID
            key: 数据键

        Returns:
            Any: 数据值
        """
        _check("tree_id", tree_id, str)
        _check("key", key, str)
        return self._send_command(tree_id, "get_blackboard_data", {"key": key})

    def set_blackboard_data(self, tree_id: str, key: str, value: Any) -> None:
        """设置黑板数据

        Args:
            tree_id: 行为树ID
            key: 数据键
            value: 数据值
        """
        _check("tree_id", tree_id, str)
        _check("key", key, str)
        self._send_command(tree_id, "set_blackboard_data", {"key": key, "value": value})

    def get_all_blackboard_data(self, tree_id: str) -> Dict[str, Any]:
        """获取所有黑板数据

        Args:
            tree_id: 行为树ID

        Returns:
            Dict[str, Any]: 所有黑板数据
        """
        _check("tree_id", tree_id, str)
        return _checked_result(self._send_command(tree_id, "get_all_blackboard_data"), dict)

    def reset_tree(self, tree_id: str) -> None:
        """重置行为树

        Args:
            tree_id: 行为树ID
        """
        _check("tree_id", tree_id, str)
        self._send_command(tree_id, "reset")

    # ------------------------------------------------------------ stopping

    def stop_tree(self, tree_id: str) -> None:
        """停止行为树: waits for the commands already sent, then ends the tree's actor.

        Args:
            tree_id: 行为树ID
        """
        _check("tree_id", tree_id, str)
        self._end_stop(tree_id, *self._begin_stop(tree_id))

    def stop_all_trees(self) -> None:
        """停止所有行为树

        Every tree is asked to end before the first end is awaited, so the trees
        end side by side: a thousand trees take about as long as one.
        """
        begun = []
        try:
            for tree_id in list(self.trees):
                begun.append((tree_id, *self._begin_stop(tree_id)))
        finally:
            # Trees asked to end are ended and removed, also when a later one
            # could not be stopped; that error then reaches the caller.
            for tree_id, tree, ending in begun:
                self._end_stop(tree_id, tree, ending)
        logger.info("停止所有行为树")

    def _begin_stop(self, tree_id):
        """Refuses further commands, waits for those already sent, and asks the
        actor to end; (the tree's record, the answer that comes when it has)."""
        self._check_tree_exists(tree_id)
        tree = self._held_tree(tree_id)
        with tree.lock:
            # Of two stops that both passed the check, the first one here wins.
            lost = tree.stopping
            tree.stopping = True
            last = tree.last
        if lost:
            _refuse(ValueError, f"行为树ID {tree_id} 不存在")
        if last is not None:
            try:
                wait_served(last)
            except BaseException:
                # Interrupted while the tree still serves: it goes on as before.
                with tree.lock:
                    tree.stopping = False
                raise
        return tree, tree.actor.__ray_terminate__.remote()

    def _end_stop(self, tree_id, tree, ending):
        try:
            # Every command sent has been served, so the actor ends at once and
            # `ending` arrives when it is gone. One that Ray has not placed yet
            # (or cannot reach) runs nothing worth waiting for: it is killed.
            if not ray.wait([ending], num_returns=1, timeout=END_PATIENCE)[0]:
                ray.kill(tree.actor, no_restart=True)
                wait_served(ending)
        finally:
            with self._lock:
                if self.trees.get(tree_id) is tree:
                    del self.trees[tree_id]
        logger.info(f"停止行为树: {tree_id}")

    def __del__(self):
        trees = getattr(self, "trees", None)
        if not trees or ray is None or not ray.is_initialized():
            # Nothing to stop, or Ray has shut down and taken the actors with it.
            return
        try:
            self.stop_all_trees()
        finally:
            # Whatever a stop left behind is ended without waiting for it.
            for tree in list(self.trees.values()):
                try:
                    ray.kill(tree.actor, no_restart=True)
                except Exception:
                    pass
            self.trees.clear()
