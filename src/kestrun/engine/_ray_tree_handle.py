"""How the caller's side reaches the trees: the records the engine keeps for a
host and for a tree, and waits that Ctrl-C can end and that give up on a host
no node of the cluster can take."""

import threading
import time

import ray

from kestrun.engine import _messages as messages
from kestrun.engine import _ray_placement

# Ray looks for signals once a second while it waits; waiting in slices this
# long lets Ctrl-C reach a waiting caller as soon as a thread engine's would.
_SLICE = 0.1
# How often a wait on a host that has not started asks the cluster whether any
# node could ever take it.
_PLACEMENT_CHECK = 1.0
_GET_TIMEOUT = getattr(ray.exceptions, "GetTimeoutError", TimeoutError)


class Unplaceable(Exception):
    """No alive node of the cluster can take the host; the text names what is missing."""


class Host:
    """One host actor and the trees placed on it.

    `given` counts the slots given to trees (each once: a slot's methods always
    mean its first tree), `trees` the trees placed and not yet stopped; the
    engine's lock guards them and `closing`. `started` turns true once Ray has run anything on the host;
    until then a wait asks, now and then, whether any node could take it, and
    `failure` keeps the answer when none can.
    """

    __slots__ = ("actor", "key", "options", "capacity", "given", "trees", "closing", "dead", "started",
                 "failure", "enums", "_checked")

    def __init__(self, actor, key, options, capacity):
        self.actor = actor
        self.key = key
        self.options = options
        self.capacity = capacity
        self.given = 0
        self.trees = 0
        self.closing = False
        self.dead = False
        self.started = False
        self.failure = None
        self.enums = None
        self._checked = 0.0

    def has_room(self):
        return self.given < self.capacity and not (self.closing or self.dead or self.failure)

    def check_placement(self):
        """Raises Unplaceable when no alive node can ever take this host."""
        if self.failure is not None:
            raise Unplaceable(self.failure)
        now = time.monotonic()
        if now - self._checked < _PLACEMENT_CHECK:
            return
        self._checked = now
        missing = _ray_placement.unmet(self.options, ray.nodes())
        if missing:
            self.failure = messages.NO_NODE_FITS.format(missing)
            try:
                # A pending actor would wait for such a node for ever.
                ray.kill(self.actor, no_restart=True)
            except Exception:
                pass
            raise Unplaceable(self.failure)


class Tree:
    """What the engine holds for one tree.

    `lock` is held only while a command is handed to the host or a stop begins,
    never while an answer is awaited. `last` is the answer of the latest command
    sent and not yet taken; `loops` counts the tick loops sent and not yet
    answered (a stop ends those out of band instead of waiting for them).
    `created` is the tree's creation on its host, handed to Ray with every
    command until an answer shows that it is done.
    """

    __slots__ = ("host", "slot", "lock", "stopping", "last", "loops", "created")

    def __init__(self, host, slot, created):
        self.host = host
        self.slot = slot
        self.lock = threading.Lock()
        self.stopping = False
        self.last = None
        self.loops = 0
        self.created = created

    @property
    def actor(self):
        """The handle of the host actor the tree lives in."""
        return self.host.actor


def answer_of(host, ref):
    """ray.get(ref), in slices, so that Ctrl-C ends the wait at once; raises
    Unplaceable if the host turns out to be one no node can take."""
    while True:
        try:
            value = ray.get(ref, timeout=_SLICE)
        except _GET_TIMEOUT:
            _still_waiting(host)
            continue
        host.started = True
        return value


def wait_served(host, ref):
    """Waits, in slices, until ref is ready (with a value or an error)."""
    while not ray.wait([ref], num_returns=1, timeout=_SLICE)[0]:
        _still_waiting(host)
    host.started = True


def _still_waiting(host):
    if not host.started:
        host.check_placement()
