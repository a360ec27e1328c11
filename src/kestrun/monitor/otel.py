"""OpenTelemetry spans for a tree: one per run of its root, and one inside it per node run.

A run of a node lasts from when it leaves IDLE to its SUCCESS, FAILURE or halt
(`_node_runs`); its span is a child of its parent node's span, so a trace shows the tree
as it nests, one trace per run of the root. Spans are made from the tree's transition
recorder on this tracer's thread, after the fact and with the recorded times: the tick
only writes the recorder's ring.

A Python action's span is the exception. It is made when the action is first called
and is the current span while the action runs, in the worker's thread for a plain
function and in the task for an async one, so that spans the action makes itself (an
instrumented HTTP client, an LLM framework) nest under it. The core calls the tracer
around each action call of the tree only while a tracer is attached
(`_core._wrap_action_calls`); the call pays one load of a word the tick reads anyway
otherwise.

Needs the `trace` extra (opentelemetry-api and -sdk).
"""

from __future__ import annotations

import inspect
import threading
import time
import weakref
from collections.abc import Awaitable, Callable
from typing import Any

from opentelemetry import context as otel_context
from opentelemetry import trace
from opentelemetry.trace import Span, SpanKind, Status, StatusCode, TracerProvider

import kestrun
from kestrun import _core
from kestrun._core import NodeStatus
from kestrun.monitor._node_paths import node_paths
from kestrun.monitor._node_runs import RunTracker
from kestrun.monitor.loggers import _TransitionDrain

# What the spans carry: OpenTelemetry's own attribute names where one fits, ours beside them.
TREE_ID = "kestrun.tree.id"
NODE_NAME = "kestrun.node.name"
NODE_ID = "kestrun.node.id"  # the registration ID (Sequence, or the action's)
NODE_KIND = "kestrun.node.kind"
NODE_UID = "kestrun.node.uid"
NODE_PATH = "kestrun.node.path"
NODE_STATUS = "kestrun.node.status"  # how the run ended: SUCCESS, FAILURE, SKIPPED, IDLE (halted)
ERROR_TYPE = "error.type"
CODE_FUNCTION = "code.function.name"
THREAD_ID = "thread.id"
THREAD_NAME = "thread.name"

# (id(engine), tree id) -> the tracer attached there: the core keeps one action call
# wrapper per tree
_attached: dict[tuple[int, str], weakref.ref[OpenTelemetryTracer]] = {}
_attached_lock = threading.Lock()


class OpenTelemetryTracer(_TransitionDrain):
    """Spans for every run of the tree's nodes, sent to `tracer_provider` (the global one when None).

    One tracer per tree at a time. close() ends the spans of runs still going (with
    `kestrun.node.status` their status then) and stops tracing the tree's actions; the
    tree's stop does the same by itself.
    """

    def __init__(self, engine: object, tree_id: str, tracer_provider: TracerProvider | None = None) -> None:
        super().__init__(engine, tree_id, "opentelemetry")
        provider = tracer_provider if tracer_provider is not None else trace.get_tracer_provider()
        self._tracer = provider.get_tracer("kestrun.monitor", kestrun.__version__)
        nodes = self._observer.nodes()
        paths = node_paths(self._observer.xml(), nodes)
        self._parents = {uid: parent for uid, _, _, _, parent in nodes}
        # uid -> the attributes every span of that node carries
        self._attributes: dict[int, dict[str, Any]] = {
            uid: {TREE_ID: tree_id, NODE_NAME: name, NODE_ID: node_id, NODE_KIND: kind, NODE_UID: uid,
                  NODE_PATH: paths.get(uid, name)}
            for uid, name, node_id, kind, _ in nodes
        }
        self._statuses = {uid: status for uid, status, _ in self._observer.statuses()}
        # Taken by this tracer's thread to empty the recorder and by the tree's thread to
        # bring the spans up to date before an action's call; both wait with the GIL released.
        self._lock = threading.Lock()
        self._spans: dict[int, Span] = {}  # uid -> the span of its run in progress
        self._starts: dict[int, int] = {}  # uid -> that span's start, ns since the epoch
        self._started_at_us = 0
        self._steady_to_wall = 0
        self._done = False
        self._key = (id(engine), tree_id)
        with _attached_lock:
            found = _attached.get(self._key)
            other = None if found is None else found()
            if other is not None and not other.closed:
                raise RuntimeError(f"tree {tree_id!r} already has an OpenTelemetryTracer; close it first")
            _attached[self._key] = weakref.ref(self)
        try:
            self._start()
            _core._wrap_action_calls(self._observer, self._call_action)
        except BaseException:
            self._forget()
            self.close()
            raise

    # ------------------------------------------------------------ spans from transitions

    def _opened(self, started_at_us: int) -> None:
        self._started_at_us = started_at_us
        # The recorder's clock is the wall clock at its start, the steady clock from there on.
        self._steady_to_wall = time.time_ns() - time.monotonic_ns()
        self._runs = RunTracker(self._statuses, started_at_us)
        with self._lock:
            # Runs already going: their spans begin now, parents first (uids are the pre-order).
            for uid in sorted(self._runs.open):
                self._open_span(uid, started_at_us * 1000)

    def _now_ns(self) -> int:
        """Now on the recorder's clock (its start on the wall clock, then the steady clock, as its
        stamps are), in whole µs as they are, so that spans made now and from its records nest."""
        return (time.monotonic_ns() + self._steady_to_wall) // 1000 * 1000

    def _parent_span(self, uid: int) -> Span | None:
        parent = self._parents.get(uid)
        while parent is not None:
            span = self._spans.get(parent)
            if span is not None:
                return span
            parent = self._parents.get(parent)
        return None

    def _open_span(self, uid: int, start_ns: int, extra: dict[str, Any] | None = None) -> Span:
        parent = self._parent_span(uid)
        # The root's span begins a trace of its own, whatever is current where this runs.
        parent_context = otel_context.Context() if parent is None else trace.set_span_in_context(parent)
        attributes: dict[str, Any] = self._attributes.get(uid, {TREE_ID: self.tree_id, NODE_UID: uid})
        if extra:
            attributes = {**attributes, **extra}
        span = self._tracer.start_span(self._names.get(uid, str(uid)), context=parent_context,
                                       kind=SpanKind.INTERNAL, attributes=attributes, start_time=start_ns)
        self._spans[uid] = span
        self._starts[uid] = start_ns
        return span

    def _close_span(self, uid: int, end_ns: int, status: NodeStatus) -> None:
        # A run ends after every run inside it: a child still open (its end lost to an
        # exception, say) ends here too.
        for inner in [u for u in self._spans if u != uid and self._inside(u, uid)]:
            self._close_span(inner, end_ns, NodeStatus.IDLE)
        span = self._spans.pop(uid, None)
        if span is None:
            return
        start_ns = self._starts.pop(uid, end_ns)
        span.set_attribute(NODE_STATUS, status.name)
        if status is NodeStatus.FAILURE:
            span.set_attribute(ERROR_TYPE, "FAILURE")
            span.set_status(Status(StatusCode.ERROR, "FAILURE"))
        span.end(end_time=max(end_ns, start_ns))

    def _inside(self, uid: int, outer: int) -> bool:
        parent = self._parents.get(uid)
        while parent is not None:
            if parent == outer:
                return True
            parent = self._parents.get(parent)
        return False

    def _pump(self, recording: Any) -> None:
        with self._lock:  # waited for with the GIL released
            super()._pump(recording)

    def _write(self, transitions: list[tuple[int, int, NodeStatus]]) -> None:
        feed, started = self._runs.feed, self._started_at_us
        for offset_us, uid, status in transitions:
            at_us = started + offset_us
            self._statuses[uid] = status
            began, ended = feed(at_us, uid, status)
            if began is not None and uid not in self._spans:
                self._open_span(uid, began * 1000)
            if ended is not None:
                self._close_span(uid, ended.end_us * 1000, ended.status)

    def _finished(self) -> None:
        _core._wrap_action_calls(self._observer, None)  # the observation would keep this tracer alive
        with self._lock:
            self._done = True
            end_ns = self._now_ns()
            for uid in sorted(self._spans):  # parents first: each ends what is inside it
                if uid in self._spans:
                    self._close_span(uid, end_ns, self._statuses.get(uid, NodeStatus.IDLE))
        self._forget()

    def _forget(self) -> None:
        with _attached_lock:
            found = _attached.get(self._key)
            if found is not None and found() is self:
                del _attached[self._key]

    # ------------------------------------------------------------ around an action's call

    def _action_span(self, uid: int, functor: Callable[..., Any]) -> tuple[Span | None, bool]:
        """The span of the action's run, made now if the run begins with this call: (span, made now)."""
        with self._lock:  # waited for with the GIL released
            if self._done or self._closing.is_set():
                return None, False  # closing: the recorder may be closed already
            recording = self._recording
            if recording is not None:
                # The transitions up to this call: the spans of the action's parents.
                super()._pump(recording)
            span = self._spans.get(uid)
            if span is not None:
                return span, False
            thread = threading.current_thread()
            name = getattr(functor, "__qualname__", None) or type(functor).__qualname__
            return self._open_span(uid, self._now_ns(), {
                CODE_FUNCTION: f"{getattr(functor, '__module__', None) or ''}.{name}".lstrip("."),
                THREAD_ID: thread.ident or 0, THREAD_NAME: thread.name}), True

    def _call_action(self, uid: int, functor: Callable[[Any], Any], node: Any) -> Any:
        """What the core calls in place of functor(node) for the tree's actions."""
        span, made = self._action_span(uid, functor)
        if span is None:
            return functor(node)
        token = otel_context.attach(trace.set_span_in_context(span))
        try:
            result = functor(node)
        except BaseException as error:
            self._failed(span, error)
            if made:
                self._end_unrecorded(uid, NodeStatus.IDLE)  # the run ended in the exception: no change is recorded
            raise
        finally:
            otel_context.detach(token)
        if isinstance(result, NodeStatus):
            if result is NodeStatus.SKIPPED and made:
                self._end_unrecorded(uid, NodeStatus.SKIPPED)  # a skipped node stays IDLE: no change either
            return result
        if inspect.isawaitable(result):
            return self._awaited_in(span, result)
        return result

    def _end_unrecorded(self, uid: int, status: NodeStatus) -> None:
        with self._lock:
            if uid in self._spans:
                self._close_span(uid, self._now_ns(), status)

    @staticmethod
    def _failed(span: Span, error: BaseException) -> None:
        span.record_exception(error)
        span.set_attribute(ERROR_TYPE, type(error).__qualname__)
        span.set_status(Status(StatusCode.ERROR, f"{type(error).__name__}: {error}"))

    async def _awaited_in(self, span: Span, awaitable: Awaitable[Any]) -> Any:
        # Runs as the action's task: the span is current inside it from its first step.
        token = otel_context.attach(trace.set_span_in_context(span))
        try:
            return await awaitable
        except Exception as error:  # a cancellation (the node's halt) is no failure of the action
            self._failed(span, error)
            raise
        finally:
            otel_context.detach(token)


def trace_trees(engine: object, tracer_provider: TracerProvider | None = None) -> list[OpenTelemetryTracer]:
    """An OpenTelemetryTracer on every tree of `engine` that `trees()` lists now."""
    from kestrun.monitor._observe import trees

    tracers: list[OpenTelemetryTracer] = []
    try:
        for tree in trees():
            if tree.engine is engine:
                tracers.append(OpenTelemetryTracer(engine, tree.tree_id, tracer_provider))
    except BaseException:
        for tracer in tracers:
            tracer.close()
        raise
    return tracers
