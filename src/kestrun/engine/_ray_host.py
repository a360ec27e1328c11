"""The body of a host actor: one ThreadEngine holding many trees of a RayEngine.

This module is imported inside every host process. A host never writes its
engine's lines itself: it hands back the error lines its ThreadEngine logged
for a command (on the Ray thread that served it and on the tree's worker), so
that every line reaches the caller's own loguru sinks, in the order a thread
engine writes them. Its other lines (the engine's info lines) are the caller's
to write and are dropped here.

Ray runs a host's methods on threads of its own, in three groups: commands
(the default group, a thread for each tree the host holds and a few more for
callers that wait behind another caller of the same tree), control (trees
added and stopped, never waiting behind a command) and monitor (snapshots,
never waiting behind either). Every method returns its answer (or a Failure);
none raises, so that Ray's own errors always mean that the host is gone.
"""

import sys
import threading

import ray
from loguru import logger

import kestrun.core
from kestrun.engine._tree_records import tree_worker
from kestrun.engine.thread_engine import ThreadEngine

_ENGINE = "kestrun.engine.thread_engine"
CONTROL = "control"
MONITOR = "monitor"


class Failure:
    """An answer that reports an error instead of a value: the error's class and
    text, and the error lines the host's engine logged on the way."""

    __slots__ = ("kind", "message", "lines")

    def __init__(self, kind, message, lines):
        self.kind = kind
        self.message = message
        self.lines = lines

    def __reduce__(self):
        return Failure, (self.kind, self.message, self.lines)


class Logged:
    """An answer whose command also logged error lines on the way."""

    __slots__ = ("value", "lines")

    def __init__(self, value, lines):
        self.value = value
        self.lines = lines

    def __reduce__(self):
        return Logged, (self.value, self.lines)


class EngineLines:
    """The error lines of the host's engine, kept per thread until taken."""

    def __init__(self):
        self._lock = threading.Lock()
        self._by_thread = {}

    def sink(self, message):
        # Filed under the Thread object, never its ident: a worker that ended
        # (after its tree failed to load) leaves its ident to the next thread.
        thread = threading.current_thread()
        with self._lock:
            self._by_thread.setdefault(thread, []).append(message.record["message"])

    def take(self, worker, me):
        """The lines of the tree's worker, then those of this thread: the worker
        writes its lines before it hands the answer over."""
        if not self._by_thread:
            return ()
        with self._lock:
            lines = self._by_thread.pop(worker, []) + self._by_thread.pop(me, [])
        return tuple(lines)

    def drop(self, worker):
        with self._lock:
            self._by_thread.pop(worker, None)


def _not_the_engines(record):
    return record["name"] != _ENGINE


def apply_scripting_enums(enums):
    """Registers, in this process, the scripting enums the caller's process has."""
    register = getattr(kestrun.core, "register_scripting_enum", None)
    if register is None:
        return
    for name, value in enums.items():
        register(name, value)


def scripting_enums():
    """The scripting enums of this process, as {name: value} (none when the core
    offers no process-wide registry)."""
    read = getattr(kestrun.core, "scripting_enums", None)
    return dict(read()) if read is not None else {}


class TreeHost:
    """Holds the trees the engine places here; each runs on its own worker thread
    of the host's ThreadEngine, as it would in the caller's process."""

    def __init__(self):
        self._lines = EngineLines()
        logger.remove()
        # What actions log still reaches the host's output (Ray shows it, prefixed).
        logger.add(sys.stderr, filter=_not_the_engines)
        logger.add(self._lines.sink, level="ERROR", filter=_ENGINE, format="{message}")
        self._engine = ThreadEngine()
        # Guards the engine's registrations from a tree's creation to the next.
        self._creating = threading.Lock()
        self._workers = {}
        # Slot -> the tree id it was given to; a slot is given once in a host's life.
        self._slots = {}

    @ray.method(concurrency_group=CONTROL)
    def add_tree(self, tree_id, slot, xml_text, registrations, enums, substitution_rules=()):
        """Creates the tree with its own copy of every registration.

        `registrations` holds every registration's ObjectRef, in order; each
        ray.get unpickles them anew, so that state a functor keeps is the tree's
        own, as it would be in a process of its own. The thread engine's worker
        takes the registrations list it finds at creation, so each tree gets a
        list of its own."""
        try:
            entries = ray.get(registrations) if registrations else []
            with self._creating:
                if enums:
                    apply_scripting_enums(enums)
                self._engine.action_registrations = [tuple(entry) for entry in entries]
                self._engine.substitution_rules = [tuple(rule) for rule in substitution_rules]
                self._engine.create_tree_from_text(xml_text, tree_id)
                self._workers[tree_id] = tree_worker(self._engine.trees[tree_id])
                self._slots[slot] = tree_id
        except Exception as error:
            return Failure(type(error), str(error), ())
        return None

    def command(self, tree_id, command_type, params, created):
        """One command of a tree; `created` is the tree's creation, which Ray
        resolves before it runs this, so that no command overtakes it."""
        try:
            value = self._engine._send_command(tree_id, command_type, params)
        except Exception as error:
            return Failure(type(error), str(error), self._take(tree_id))
        lines = self._take(tree_id)
        return Logged(value, lines) if lines else value

    def _take(self, tree_id):
        return self._lines.take(self._workers.get(tree_id), threading.current_thread())

    @ray.method(concurrency_group=CONTROL)
    def stop_tree(self, tree_id, created):
        """Stops the tree as a thread engine does: a tick loop in progress ends
        after the tick it is in, other commands are waited for."""
        try:
            self._engine.stop_tree(tree_id)
        except Exception as error:
            return Failure(type(error), str(error), self._take(tree_id))
        finally:
            self._lines.drop(self._workers.pop(tree_id, None))
            self._lines.drop(threading.current_thread())
        return None

    @ray.method(concurrency_group=MONITOR)
    def snapshot(self, tree_id, created):
        try:
            from kestrun import monitor
            return monitor.snapshot(self._engine, tree_id)
        except Exception as error:
            return Failure(type(error), str(error), ())


# Command type -> the parameters its host method takes after the tree id, in order.
COMMANDS = {
    "tick_once": (), "tick_until_failure": (), "tick_until_success": (), "tick_n_times": ("n",),
    "get_status": (), "get_blackboard_data": ("key",), "set_blackboard_data": ("key", "value"),
    "get_all_blackboard_data": (), "reset": (),
}


def _command_method(command_type, reads):
    # One method per command type, taking its parameters as plain positional
    # values after the tree id: the common commands cross with the fewest.
    def method(self, tree_id, *values):
        return self.command(tree_id, command_type, dict(zip(reads, values)) if reads else None, None)
    method.__name__ = method.__qualname__ = command_type
    return method


for _command_type, _reads in COMMANDS.items():
    setattr(TreeHost, _command_type, _command_method(_command_type, _reads))


def slot_tick_name(slot):
    return f"s{slot}_tick_once"


def _slot_tick(slot):
    # Ray serializes each call's arguments, and the first argument alone costs
    # more than a tenth of the round trip: a slot's tick_once names the tree by
    # its own name instead. Only tick_once gets one, since each method costs a
    # host about 6 KiB; the other commands take the tree id.
    def method(self):
        return self.command(self._slots[slot], "tick_once", None, None)
    method.__name__ = method.__qualname__ = slot_tick_name(slot)
    return method


def host_class(capacity):
    """TreeHost with `capacity` slots: `s0_tick_once`, `s1_tick_once`, ..., each
    ticking the tree given that slot."""
    return type("TreeHost", (TreeHost,), {slot_tick_name(slot): _slot_tick(slot) for slot in range(capacity)})
