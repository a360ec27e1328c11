"""行为树的Ray引擎: trees in Ray actors (hosts), many trees to a host, on one machine or a cluster.

RayEngine has ThreadEngine's operations, with the same arguments, answers,
errors and log lines; a program moves between the two by changing the line
that makes the engine. Each host actor holds a ThreadEngine of its own, whose
trees run on worker threads there as they would in the caller's process. What
differs comes from crossing process boundaries: actions and values travel by
Ray's serializer (copies, not the caller's objects), actions log in the host's
process, and a host can die with its node, taking its trees with it.
"""

import pickle
import threading
from typing import Any, Callable, Dict, List, Optional, Type, Union

import ray
from loguru import logger

from kestrun import _core
from kestrun._core import SequentialEngine, TestNodeConfig
from kestrun.core import BehaviorTreeFactory, NodeStatus, TreeNode
from kestrun.engine import _messages as messages
from kestrun.engine import _ray_placement
from kestrun.engine._messages import CLOSED
from kestrun.engine._ray_connection import connect, is_open
from kestrun.engine._ray_host import (COMMANDS, CONTROL, MONITOR, Failure, Logged, host_class, scripting_enums,
                                      slot_tick_name)
from kestrun.engine._ray_tree_handle import Host, Tree, Unplaceable, answer_of, wait_served
from kestrun.nodes.action_node import SimpleActionNode


def _host_class(capacity):
    """The host actor class for hosts of `capacity` trees (Ray takes thread
    groups only from the class, not from .options()). A host is not brought
    back when it dies: its trees stay dead and say so."""
    return ray.remote(max_restarts=0, max_task_retries=0,
                      concurrency_groups={CONTROL: _control_threads(capacity), MONITOR: _MONITOR_THREADS})(
        host_class(capacity))


def _control_threads(capacity):
    # A stop is sent once the command it waits for is served, or to end a tick
    # loop, which ends after the tick in progress: a stop holds its thread only
    # for as long as that tick, and creations are quick.
    return 2 + capacity // 16


# Trees a host holds unless the engine is told otherwise. Most trees wait (on a
# model, a service), and 64 of them share a process well: about 1 MiB a tree in
# all, against about 50 MiB for a process of its own; more to a host save little
# more memory, and put more trees behind one interpreter lock and one process.
DEFAULT_TREES_PER_HOST = 64
# Snapshots run beside the commands and the stops, on threads of their own.
_MONITOR_THREADS = 2
_SPARE_THREADS = 4
_LOOPS = frozenset(("tick_until_success", "tick_until_failure"))
_UNSENDABLE = (TypeError, pickle.PicklingError)


def _check(name, value, kind, optional=False):
    if type(value) is not kind and not (optional and value is None):
        raise TypeError(messages.WRONG_ARGUMENT.format(name, kind.__name__, type(value).__name__))


def _checked_result(value, kind):
    if value is not None and type(value) is not kind:
        raise TypeError(messages.WRONG_RESULT.format(kind.__name__, type(value).__name__))
    return value


def _refuse(error_class, message):
    logger.error(message)
    raise error_class(message)


def _reason(error):
    """The pickling error underneath Ray's wrapper, whose own text is a long report."""
    return error.__cause__ if error.__cause__ is not None else error


def _replay(answer):
    """The value of a host's answer, after writing the lines its engine logged;
    a Failure is raised as the error the host's engine raised."""
    kind = type(answer)
    if kind is Failure:
        for line in answer.lines:
            logger.error(line)
        raise answer.kind(answer.message)
    if kind is Logged:
        for line in answer.lines:
            logger.error(line)
        return answer.value
    return answer


class RayEngine:
    """行为树Ray引擎: 行为树在Ray actor (宿主) 中运行, 每个宿主容纳多个行为树。

    RayEngine(address=None, trees_per_host=64, **tree_options): joins the Ray
    cluster at `address` (or RAY_ADDRESS), or starts a local Ray when none is
    running. Trees are placed on host actors, each a process holding up to
    `trees_per_host` trees of the same options (1: a process per tree, for trees
    whose actions compute). `tree_options` are Ray actor options every tree gets
    unless its creation says otherwise: num_cpus (0.01 by default), num_gpus,
    memory, resources, accelerator_type, label_selector, scheduling_strategy,
    runtime_env; a tree that asks for a whole core or more, a GPU, memory, an
    accelerator or a custom resource gets a host of its own.
    """

    # Groot2Publisher reads a tree through its native observer, which lives in the host's process.
    _groot2_refusal = "Ray trees cannot be published to Groot2 yet: use a ThreadEngine tree"

    def __init__(self, address: Optional[str] = None, trees_per_host: int = DEFAULT_TREES_PER_HOST,
                 **tree_options):
        _check("address", address, str, optional=True)
        _check("trees_per_host", trees_per_host, int)
        if trees_per_host < 1:
            raise ValueError(f"trees_per_host must be at least 1, not {trees_per_host}")
        self._tree_options = _ray_placement.merged(_ray_placement.DEFAULTS, tree_options)
        self._trees_per_host = trees_per_host
        self._job = connect(address)
        self.factory = BehaviorTreeFactory()
        self.trees = {}
        self.action_registrations = []
        # (pattern, replacement) for the trees created from now on, sent with each creation
        self.substitution_rules = []
        # What each registration sends to a host: one object in Ray's store,
        # serialized once, whichever number of hosts receives it.
        self._sendable = []
        # Sharing key -> the hosts of those options that may still take trees.
        self._shared = {}
        self._hosts = set()
        self._host_classes = {}
        # Guards the registry's two lists, the id test with the insertion in
        # `trees`, and the hosts' bookkeeping; never held while waiting for a tree.
        self._lock = threading.Lock()
        _watch(self)
        logger.info(messages.ENGINE_MADE)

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
        # ray.put would start a new Ray of its own after ray.shutdown().
        self._refuse_if_closed(messages.REGISTRATION_FAILED.format(action_id))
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
            _refuse(TypeError, messages.ACTION_UNSENDABLE.format(action_id, part, _reason(error)))
        logger.info(messages.ACTION_REGISTERED.format(action_id))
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
            _refuse(TypeError, messages.NOT_AN_ACTION_CLASS.format(action_class.__name__))
        if action_id is None:
            action_id = action_class.__name__
        tick = action_class.tick
        # A class that hears its halt is registered as the thread engine registers it:
        # the core ticks the pair as `tick` and halts it with `halt`.
        halt = getattr(action_class, "halt", None)
        if halt is not None:
            tick = _core.ClassAction(tick, halt)
        try:
            ports = action_class.ports
        except AttributeError:
            ports = []
        self.register_action_behavior(action_id, tick, ports)

    def add_substitution_rule(self, pattern: str, replacement: Union[str, TestNodeConfig]) -> None:
        """添加替换规则（之后创建的行为树生效）

        Args:
            pattern: 节点名称、ID 或完整路径的通配符
            replacement: 已注册的节点ID，或 TestNodeConfig
        """
        _check("pattern", pattern, str)
        # The core checks the rule now, so that a bad one fails here and not on a host.
        SequentialEngine().add_substitution_rule(pattern, replacement)
        with self._lock:
            self.substitution_rules.append((pattern, replacement))

    def load_substitution_rules(self, json_text: str) -> None:
        """从 BehaviorTree.CPP 格式的 JSON 文本加载替换规则

        Args:
            json_text: JSON 文本
        """
        _check("json_text", json_text, str)
        for pattern, replacement in SequentialEngine.parse_substitution_rules(json_text):
            self.add_substitution_rule(pattern, replacement)

    def clear_substitution_rules(self) -> None:
        """清除所有替换规则"""
        with self._lock:
            self.substitution_rules.clear()

    def _refuse_if_closed(self, what):
        if not is_open(self._job):
            _refuse(RuntimeError, f"{what}: {CLOSED}")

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
        closed = False
        with self._lock:
            if tree_id is None:
                tree_id = f"tree_{len(self.trees)}"
            held = tree_id in self.trees
            if not held:
                closed = not is_open(self._job)
                if not closed:
                    host = self._place(options)
                    slot = host.given
                    host.given += 1
                    enums = scripting_enums()
                    news = enums if enums != host.enums else None
                    host.enums = enums
                    created = host.actor.add_tree.remote(tree_id, slot, xml_text, self._sendable, news,
                                                         list(self.substitution_rules))
                    self.trees[tree_id] = Tree(host, slot, created)
        if held:
            _refuse(ValueError, messages.TREE_HELD.format(tree_id))
        if closed:
            _refuse(RuntimeError, messages.CREATION_FAILED.format(tree_id, CLOSED))
        logger.info(messages.TREE_CREATED.format(tree_id))
        return tree_id

    def _place(self, options):
        """The host the next tree of these options goes to, counted as taken; the
        engine's lock is held. A tree that needs a process of its own gets a new
        host; the others join the newest host of the same options with room (a
        slot not given before: a host takes at most trees_per_host trees in its
        life, and ends when the last of them stops)."""
        key = None
        if self._trees_per_host > 1 and not _ray_placement.needs_own_host(options):
            key = _ray_placement.sharing_key(options)
            for host in reversed(self._shared.get(key, ())):
                if host.has_room():
                    host.trees += 1
                    return host
        capacity = 1 if key is None else self._trees_per_host
        host_class = self._host_classes.get(capacity)
        if host_class is None:
            host_class = self._host_classes[capacity] = _host_class(capacity)
        # Commands to different trees run at once, with a few threads more for
        # callers that wait behind another caller of the same tree. Ray starts
        # every thread of a host with the host, and each one that has run a
        # command keeps about 60 KiB: threads for every caller that might ever
        # wait would cost more than the trees.
        actor = host_class.options(max_concurrency=capacity + _SPARE_THREADS, **options).remote()
        host = Host(actor, key, options, capacity)
        host.trees = 1
        self._hosts.add(host)
        if key is not None:
            self._shared.setdefault(key, []).append(host)
        return host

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
            _refuse(ValueError, messages.TREE_NOT_HELD.format(tree_id))

    def _held_tree(self, tree_id):
        """The record of a tree the existence check has just let through, unless a
        stop got there in between."""
        tree = self.trees.get(tree_id)
        if tree is None or tree.stopping:
            _refuse(ValueError, messages.TREE_NOT_HELD.format(tree_id))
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
        host = tree.host
        loop = command_type in _LOOPS
        failed = messages.COMMAND_FAILED.format(tree_id, command_type, "")
        refusal = unsendable = None
        with tree.lock:
            # Sending under the lock orders this command before a stop that
            # begins later, and after one that has begun: that one refuses it.
            if tree.stopping:
                refusal = (ValueError, messages.TREE_NOT_HELD.format(tree_id))
            elif host.failure is not None:
                refusal = (RuntimeError, failed + host.failure)
            elif not is_open(self._job):
                refusal = (RuntimeError, failed + CLOSED)
            else:
                try:
                    tree.last = answer = self._sent(tree, tree_id, command_type, params)
                except _UNSENDABLE as error:
                    unsendable = error
                else:
                    tree.loops += loop
        if refusal is not None:
            _refuse(*refusal)
        if unsendable is not None:
            what = (messages.VALUE_OF_KEY.format(params.get('key')) if command_type == "set_blackboard_data"
                    else messages.PARAMETERS_OF.format(command_type))
            _refuse(TypeError, messages.COMMAND_UNSENDABLE.format(tree_id, what, _reason(unsendable)))
        try:
            value = self._answer(host, answer, failed, messages.RESULT_UNSENDABLE.format(tree_id, command_type))
            # An answer means the tree's creation is done: later commands need not name it.
            tree.created = None
        finally:
            with tree.lock:
                tree.loops -= loop
                if tree.last is answer:
                    # Lets go of a taken answer (it may be large) unless a later
                    # command has taken its place as the one a stop waits for.
                    tree.last = None
        return _replay(value)

    @staticmethod
    def _sent(tree, tree_id, command_type, params):
        """Hands the command to the host: once the tree is known to be built, by
        the command type's own method when the parameters are those it takes
        (tick_once by the tree's slot method), else by the general method, which
        also names the tree's creation."""
        reads = COMMANDS.get(command_type)
        if tree.created is None and reads is not None:
            actor = tree.host.actor
            if not reads and params is None:
                if command_type == "tick_once":
                    return getattr(actor, slot_tick_name(tree.slot)).remote()
                return getattr(actor, command_type).remote(tree_id)
            if params is not None and len(params) == len(reads) and all(key in params for key in reads):
                return getattr(actor, command_type).remote(tree_id, *(params[key] for key in reads))
        return tree.host.actor.command.remote(tree_id, command_type, params, tree.created)

    def _answer(self, host, answer, failed, unsendable):
        """The host's answer to a command; Ray's errors become the engine's."""
        try:
            return answer_of(host, answer)
        except Unplaceable as error:
            _refuse(RuntimeError, failed + str(error))
        except ray.exceptions.RayTaskError as error:
            # The host answers every failure itself; Ray reports one only when
            # it could not send the answer back.
            cause = error.cause
            if isinstance(cause, _UNSENDABLE):
                _refuse(TypeError, unsendable + str(cause))
            _refuse(RuntimeError, failed + str(error))
        except ray.exceptions.RayError as error:
            if isinstance(error, ray.exceptions.RayActorError):
                host.dead = True
            _refuse(RuntimeError, failed + str(error))
        except Exception:
            # After ray.shutdown() Ray's own calls fail in ways of their own.
            if not is_open(self._job):
                _refuse(RuntimeError, failed + CLOSED)
            raise

    def _checked_command(self, tree_id, command_type, kind, params=None):
        _check("tree_id", tree_id, str)
        return _checked_result(self._send_command(tree_id, command_type, params), kind)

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
        return self._checked_command(tree_id, "tick_until_failure", int)

    def tick_until_success(self, tree_id: str) -> int:
        """执行行为树直到成功

        Args:
            tree_id: 行为树ID

        Returns:
            int: 执行次数
        """
        return self._checked_command(tree_id, "tick_until_success", int)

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
        return self._checked_command(tree_id, "tick_n_times", list, {"n": n})

    def get_tree_status(self, tree_id: str) -> Dict[str, Any]:
        """获取行为树状态

        Args:
            tree_id: 行为树ID

        Returns:
            Dict[str, Any]: 行为树状态
        """
        return self._checked_command(tree_id, "get_status", dict)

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
        return self._checked_command(tree_id, "get_all_blackboard_data", dict)

    def reset_tree(self, tree_id: str) -> None:
        """重置行为树

        Args:
            tree_id: 行为树ID
        """
        _check("tree_id", tree_id, str)
        self._send_command(tree_id, "reset")

    # ------------------------------------------------------------ stopping

    def stop_tree(self, tree_id: str) -> None:
        """停止行为树: waits for the command being served (a tick loop ends after
        the tick in progress, as in a thread engine), then lets the tree go; the
        last tree of a host ends the host.

        Args:
            tree_id: 行为树ID
        """
        _check("tree_id", tree_id, str)
        self._end_stop(tree_id, *self._begin_stop(tree_id))

    def stop_all_trees(self) -> None:
        """停止所有行为树

        Every tree is asked to stop before the first stop is awaited, so the
        trees stop side by side. Every tree is asked, also when one of them
        cannot be stopped; the first such error reaches the caller once all
        were tried.
        """
        begun, errors = [], []
        try:
            for tree_id in list(self.trees):
                try:
                    begun.append((tree_id, *self._begin_stop(tree_id)))
                except Exception as error:
                    errors.append(error)
        finally:
            # Trees asked to stop are let go and removed, also when a later one
            # could not be asked (or Ctrl-C came); that error reaches the caller.
            for tree_id, tree, ending in begun:
                try:
                    self._end_stop(tree_id, tree, ending)
                except Exception as error:
                    errors.append(error)
        if errors:
            raise errors[0]
        logger.info(messages.ALL_TREES_STOPPED)

    def _begin_stop(self, tree_id):
        """Refuses further commands, waits for the one being served unless it is a
        tick loop, and asks the host to stop the tree (ending a loop out of band);
        (the tree's record, the host's answer to come, or None when there is no
        host to ask)."""
        self._check_tree_exists(tree_id)
        tree = self._held_tree(tree_id)
        with tree.lock:
            # Of two stops that both passed the check, the first one here wins.
            lost = tree.stopping
            tree.stopping = True
            last, loops = tree.last, tree.loops
        if lost:
            _refuse(ValueError, messages.TREE_NOT_HELD.format(tree_id))
        host = tree.host
        if not is_open(self._job) or host.failure is not None:
            return tree, None
        if last is not None and not loops:
            try:
                wait_served(host, last)
            except Unplaceable:
                return tree, None
            except BaseException:
                # Interrupted while the tree still serves: it goes on as before.
                with tree.lock:
                    tree.stopping = False
                raise
        return tree, host.actor.stop_tree.remote(tree_id, tree.created)

    def _end_stop(self, tree_id, tree, ending):
        host = tree.host
        closed = not is_open(self._job)
        try:
            if ending is not None and not closed:
                try:
                    answer = answer_of(host, ending)
                except (Unplaceable, ray.exceptions.RayError):
                    answer = None  # a host that is gone (or never came) holds nothing to stop
                except Exception:
                    closed = not is_open(self._job)
                    if not closed:
                        raise
                else:
                    if type(answer) is Failure and answer.kind is not ValueError:
                        _replay(answer)
        finally:
            self._let_go(tree_id, tree)
        if closed:
            _refuse(RuntimeError, messages.STOP_FAILED.format(tree_id, CLOSED))
        logger.info(messages.TREE_STOPPED.format(tree_id))

    def _let_go(self, tree_id, tree):
        """Removes the tree, and ends its host when it was the host's last tree."""
        host = tree.host
        with self._lock:
            if self.trees.get(tree_id) is tree:
                del self.trees[tree_id]
            host.trees -= 1
            last = host.trees == 0 and not host.closing
            if last:
                host.closing = True
                self._hosts.discard(host)
                shared = self._shared.get(host.key)
                if shared is not None:
                    shared.remove(host)
                    if not shared:
                        del self._shared[host.key]
        if last and is_open(self._job):
            _end_host(host)

    def __del__(self):
        hosts = getattr(self, "_hosts", None)
        if not hosts or ray is None or not ray.is_initialized():
            # Nothing to stop, or Ray has shut down and taken the hosts with it.
            return
        try:
            self.stop_all_trees()
        finally:
            # Whatever a stop left behind is ended without waiting for it.
            for host in list(self._hosts):
                try:
                    ray.kill(host.actor, no_restart=True)
                except Exception:
                    pass
            self._hosts.clear()
            self.trees.clear()

    # ------------------------------------------------------------ monitor

    def _monitor_tree_ids(self) -> List[str]:
        """The trees a monitor may look at: those held and not stopping."""
        return [tree_id for tree_id, tree in list(self.trees.items()) if not tree.stopping]

    def _monitor_snapshot(self, tree_id: str) -> Dict[str, Any]:
        """The tree's snapshot, taken by its host beside the tree's commands (a
        thread group of its own), without waiting behind them."""
        tree = self.trees.get(tree_id)
        if tree is None or tree.stopping:
            raise ValueError(messages.TREE_NOT_HELD.format(tree_id))
        host = tree.host
        if host.failure is not None:
            raise RuntimeError(messages.TREE_GONE.format(tree_id, host.failure))
        if not is_open(self._job):
            raise RuntimeError(messages.TREE_GONE.format(tree_id, CLOSED))
        try:
            answer = answer_of(host, host.actor.snapshot.remote(tree_id, tree.created))
        except Unplaceable as error:
            raise RuntimeError(messages.TREE_GONE.format(tree_id, error)) from None
        except ray.exceptions.RayError as error:
            raise RuntimeError(messages.TREE_GONE.format(tree_id, error)) from None
        if type(answer) is Failure:
            raise answer.kind(answer.message)
        return answer


def _end_host(host):
    """Ends a host none of whose trees is left: every tree it held has stopped,
    so nothing it runs is lost."""
    try:
        ray.kill(host.actor, no_restart=True)
    except Exception:
        pass


def _watch(engine):
    """Lets kestrun.monitor see the engine's trees, when that package is there."""
    try:
        from kestrun import monitor
    except ImportError:
        return
    add_source = getattr(monitor, "add_source", None)
    if add_source is not None:
        add_source(engine)
