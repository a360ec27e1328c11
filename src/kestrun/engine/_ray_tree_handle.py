"""How the caller's side reaches one tree's actor: the record the engine keeps
for the tree, the call that sends it a command, and waits that Ctrl-C can end."""

import threading

import ray

# Seconds an idle actor gets to end by itself before it is killed.
END_PATIENCE = 1.0
# Ray looks for signals once a second while it waits; waiting in slices this
# long lets Ctrl-C reach a waiting caller as soon as a thread engine's would.
_SLICE = 0.1


def answer_of(ref):
    """ray.get(ref), in slices, so that Ctrl-C ends the wait at once."""
    while True:
        try:
            return ray.get(ref, timeout=_SLICE)
        except ray.exceptions.GetTimeoutError:
            pass


def wait_served(ref):
    """Waits, in slices, until ref is ready (with a value or an error)."""
    while not ray.wait([ref], num_returns=1, timeout=_SLICE)[0]:
        pass


def _sender(actor, name):
    """A function that sends one call of the actor's method `name` and returns its ObjectRef.

    `handle.method.remote(...)` walks several layers of option handling, tracing
    and tensor-transport checks on every call, none of which a tree's methods
    use; under many callers they cost about a fifth of what the caller side can
    send. The handle's own `_actor_method_call`, which `.remote` ends in, sends
    the same task (Ray 2.61, which the `scale` extra pins); `.remote` is the
    fallback should a later Ray not have it.
    """
    direct = getattr(actor, "_actor_method_call", None)
    if direct is None:
        return getattr(actor, name).remote

    def send(*args):
        return direct(name, list(args), num_returns=1, max_task_retries=0)
    return send


class Tree:
    """What the engine holds for one tree.

    `lock` is held only while a command is handed to the actor or a stop begins,
    never while an answer is awaited. `last` is the answer of the latest command
    sent and not yet taken: the actor serves commands in order, so once it is
    ready every earlier command has been served too.
    """

    __slots__ = ("actor", "methods", "lock", "stopping", "last")

    def __init__(self, actor):
        self.actor = actor
        self.methods = {}
        self.lock = threading.Lock()
        self.stopping = False
        self.last = None

    def method(self, name):
        """What sends a call of the actor's method `name`, made once per tree."""
        send = self.methods.get(name)
        if send is None:
            send = self.methods[name] = _sender(self.actor, name)
        return send
