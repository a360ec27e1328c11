"""OpenTelemetry spans of a tree: the span tree, the actions' own spans inside it, and OTLP out."""

import asyncio
import gc
import http.server
import threading
import time
import weakref

import pytest

pytest.importorskip("opentelemetry.sdk", reason="needs the trace extra (make setup and check-wheel install it)")

from opentelemetry import trace  # noqa: E402
from opentelemetry.sdk.trace import TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import SimpleSpanProcessor  # noqa: E402
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter  # noqa: E402
from opentelemetry.trace import StatusCode  # noqa: E402

from kestrun.core import NodeStatus  # noqa: E402
from kestrun.engine._tree_records import tree_worker  # noqa: E402
from kestrun.engine.thread_engine import ThreadEngine  # noqa: E402
from kestrun.monitor.otel import OpenTelemetryTracer, trace_trees  # noqa: E402

from .conftest import WAIT, Background, needs_core, nested_tree, wait_until  # noqa: E402

pytestmark = needs_core("record", "xml")

TREE = nested_tree("Ask")  # uid 1 top, 2 first, 3 Leaf (SubTree), 4 Fallback, 5 no, 6 ask
PARENT = {"top": None, "first": "top", "Leaf": "top", "Fallback": "Leaf", "no": "Fallback", "ask": "Fallback"}


@pytest.fixture
def spans():
    """A provider of the test's own and what it exported: (provider, exporter)."""
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    yield provider, exporter
    provider.shutdown()


class Ask:
    """An action that makes a span of its own, the way an instrumented model client does;
    sync or async, RUNNING for its first `running` calls."""

    def __init__(self, provider, kind="sync", running=0, raises=None):
        self.tracer = provider.get_tracer("model client")
        self.kind, self.running, self.raises = kind, running, raises
        self.left = running

    def work(self):
        with self.tracer.start_as_current_span("chat model"):
            pass
        if self.raises is not None:
            raise self.raises
        if self.left > 0:
            self.left -= 1
            return NodeStatus.RUNNING
        self.left = self.running  # the next run is as long again
        return NodeStatus.SUCCESS

    def __call__(self, node):
        if self.kind == "sync":
            return self.work()

        async def asking():
            await asyncio.sleep(0)
            return self.work()

        return asking()


def make_engine(provider, tree_id="t", **ask):
    engine = ThreadEngine()
    engine.register_action_behavior("Ask", Ask(provider, **ask), [])
    engine.create_tree_from_text(TREE, tree_id)
    engine.get_tree_status(tree_id)  # loaded
    return engine


def tick_to_end(engine, tree_id="t"):
    deadline = time.monotonic() + WAIT
    while (status := engine.tick_once(tree_id)) is NodeStatus.RUNNING:
        assert time.monotonic() < deadline, "the tree never finished"
        time.sleep(0.001)
    return status


def by_name(exported, tree_id="t"):
    found = {}
    for span in exported:
        key = span.name if span.name == "chat model" else span.attributes.get("kestrun.node.name")
        if span.name == "chat model" or span.attributes.get("kestrun.tree.id") == tree_id:
            found.setdefault(key, []).append(span)
    return found


def parent_name(span, spans_by_id):
    parent = None if span.parent is None else spans_by_id.get(span.parent.span_id)
    return None if parent is None else parent.name


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_a_run_is_a_span_tree_with_the_actions_own_spans_inside(spans, kind):
    provider, exporter = spans
    engine = make_engine(provider, kind=kind, running=1)
    try:
        with OpenTelemetryTracer(engine, "t", provider):
            assert tick_to_end(engine) is NodeStatus.SUCCESS
        exported = exporter.get_finished_spans()
        ids = {span.context.span_id: span for span in exported}
        found = by_name(exported)
        # The action is called twice (RUNNING, then SUCCESS) in one run: its span holds both calls' own.
        assert {name: len(runs) for name, runs in found.items()} == {**{name: 1 for name in PARENT}, "chat model": 2}
        assert {name: {parent_name(run, ids) for run in runs} for name, runs in found.items()} == {
            name: {parent} for name, parent in {**PARENT, "chat model": "ask"}.items()}
        assert len({span.context.trace_id for span in exported}) == 1
        ask, no, leaf = found["ask"][0], found["no"][0], found["Leaf"][0]
        worker = tree_worker(engine.trees["t"])  # the action ran there, its task or not
        assert dict(ask.attributes) == {
            "kestrun.tree.id": "t", "kestrun.node.name": "ask", "kestrun.node.id": "Ask", "kestrun.node.kind": "Action",
            "kestrun.node.uid": 6, "kestrun.node.path": "Leaf::3/ask", "kestrun.node.status": "SUCCESS",
            "code.function.name": f"{Ask.__module__}.Ask", "thread.id": worker.ident, "thread.name": worker.name}
        assert leaf.attributes["kestrun.node.path"] == "Leaf::3" and leaf.attributes["kestrun.node.id"] == "SubTree"
        assert (no.status.status_code, no.attributes["error.type"]) == (StatusCode.ERROR, "FAILURE")
        assert {span.status.status_code for span in exported if span is not no} == {StatusCode.UNSET}
        for span in exported:  # inside its parent in time
            parent = ids.get(span.parent.span_id) if span.parent else None
            assert span.start_time <= span.end_time
            if parent is not None:
                assert parent.start_time <= span.start_time and span.end_time <= parent.end_time
    finally:
        engine.stop_all_trees()


def test_once_closed_the_actions_run_untraced(spans):
    provider, exporter = spans
    engine = make_engine(provider)
    try:
        OpenTelemetryTracer(engine, "t", provider).close()
        exporter.clear()
        assert tick_to_end(engine) is NodeStatus.SUCCESS
        [only] = exporter.get_finished_spans()
        assert only.name == "chat model" and only.parent is None
        with OpenTelemetryTracer(engine, "t", provider):  # and it can be attached again
            with pytest.raises(RuntimeError, match="already has an OpenTelemetryTracer"):
                OpenTelemetryTracer(engine, "t", provider)
    finally:
        engine.stop_all_trees()


@pytest.mark.parametrize("how", ["close", "stop"])
def test_a_tracer_is_let_go_once_done(spans, how):
    """The core held the tracer's wrapper; once the tracer is closed or its tree stopped, nothing does."""
    provider, _ = spans
    engine = make_engine(provider)
    try:
        tracer = OpenTelemetryTracer(engine, "t", provider)
        observer = tracer._observer  # an observer kept outlives the tree, and its wrapper with it
        gone = weakref.ref(tracer)
        if how == "close":
            tracer.close()
        else:
            engine.stop_tree("t")
            wait_until(lambda: tracer.closed, "the tracer's end")
        del tracer
        gc.collect()
        assert gone() is None and observer is not None
    finally:
        engine.stop_all_trees()


def test_a_halted_run_ends_its_spans_as_idle(spans):
    provider, exporter = spans
    engine = make_engine(provider, running=1_000_000)
    try:
        with OpenTelemetryTracer(engine, "t", provider):
            assert engine.tick_once("t") is NodeStatus.RUNNING
            engine.reset_tree("t")
        found = by_name(exporter.get_finished_spans())
        assert {name: runs[0].attributes["kestrun.node.status"] for name, runs in found.items()
                if name != "chat model"} == {"top": "IDLE", "first": "SUCCESS", "Leaf": "IDLE", "Fallback": "IDLE",
                                             "no": "FAILURE", "ask": "IDLE"}
        assert found["ask"][0].status.status_code is StatusCode.UNSET
    finally:
        engine.stop_all_trees()


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("running", [0, 1])
def test_an_action_that_raises_has_an_exception_event(spans, kind, running):
    provider, exporter = spans
    engine = make_engine(provider, kind=kind, running=running)
    ask = engine.action_registrations[-1][1]
    try:
        with OpenTelemetryTracer(engine, "t", provider):
            if running:
                assert engine.tick_once("t") is NodeStatus.RUNNING
            ask.raises = LookupError("no model answers")
            with pytest.raises(RuntimeError, match="no model answers"):  # as the engine tells it
                tick_to_end(engine)  # an async action's error comes with the tick after its task ended
        [span] = by_name(exporter.get_finished_spans())["ask"]
        assert span.status.status_code is StatusCode.ERROR
        assert span.status.description == "LookupError: no model answers"
        assert span.attributes["error.type"] == "LookupError"
        [event] = span.events
        assert event.name == "exception"
        assert (event.attributes["exception.type"], event.attributes["exception.message"]) == (
            "LookupError", "no model answers")
        ended = {s.attributes["kestrun.node.name"] for s in exporter.get_finished_spans() if s.name != "chat model"}
        assert ended == set(PARENT)  # the runs the exception ended are ended too
    finally:
        engine.stop_all_trees()


def test_two_trees_ticking_at_once_keep_their_spans_apart(spans):
    provider, exporter = spans
    engines = [make_engine(provider, tree_id, running=3) for tree_id in ("a", "b")]
    try:
        tracers = [OpenTelemetryTracer(engine, tree_id, provider) for engine, tree_id in zip(engines, "ab")]
        start = threading.Barrier(2, timeout=WAIT)

        def run(engine, tree_id):
            start.wait()
            return [tick_to_end(engine, tree_id) for _ in range(3)]

        calls = [Background(run, engine, tree_id) for engine, tree_id in zip(engines, "ab")]
        assert [call.result() for call in calls] == [[NodeStatus.SUCCESS] * 3] * 2
        for tracer in tracers:
            tracer.close()
        exported = exporter.get_finished_spans()
        ids = {span.context.span_id: span for span in exported}

        def tree_of(span):
            while "kestrun.tree.id" not in span.attributes:
                span = ids[span.parent.span_id]
            return span.attributes["kestrun.tree.id"]

        traces = {}
        for span in exported:
            traces.setdefault(span.context.trace_id, set()).add(tree_of(span))
        assert sorted(map(sorted, traces.values())) == [["a"]] * 3 + [["b"]] * 3  # a trace per run, one tree each
        for span in exported:
            if span.parent is not None:
                assert tree_of(ids[span.parent.span_id]) == tree_of(span)
        assert sum(span.name == "chat model" for span in exported) == 2 * 3 * 4
    finally:
        for engine in engines:
            engine.stop_all_trees()


def test_trace_trees_traces_every_tree_of_the_engine(spans):
    provider, exporter = spans
    engine = make_engine(provider, "a")
    try:
        engine.create_tree_from_text(TREE, "b")
        engine.get_tree_status("b")
        tracers = trace_trees(engine, provider)
        assert sorted(tracer.tree_id for tracer in tracers) == ["a", "b"]
        for tree_id in "ab":
            assert tick_to_end(engine, tree_id) is NodeStatus.SUCCESS
        for tracer in tracers:
            tracer.close()
        roots = [span for span in exporter.get_finished_spans() if span.parent is None]
        assert sorted(span.attributes["kestrun.tree.id"] for span in roots) == ["a", "b"]
    finally:
        engine.stop_all_trees()


# ---------------------------------------------------------------- OTLP over HTTP


class Receiver(http.server.BaseHTTPRequestHandler):
    """An OTLP/HTTP trace endpoint: decodes each request body with opentelemetry-proto."""

    def do_POST(self):
        from opentelemetry.proto.collector.trace.v1 import trace_service_pb2

        body = self.rfile.read(int(self.headers["Content-Length"]))
        request = trace_service_pb2.ExportTraceServiceRequest()
        request.ParseFromString(body)
        self.server.received.append((self.path, self.headers["Content-Type"], request))
        answer = trace_service_pb2.ExportTraceServiceResponse().SerializeToString()
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


@pytest.fixture
def receiver():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
    server.received = []
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    serving.start()
    yield server
    server.shutdown()
    server.server_close()
    serving.join(WAIT)


def test_spans_reach_an_otlp_http_receiver(receiver):
    pytest.importorskip("opentelemetry.exporter.otlp.proto.http", reason="needs the test extra's OTLP exporter")
    from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
    from opentelemetry.sdk.resources import Resource
    from opentelemetry.sdk.trace.export import BatchSpanProcessor

    provider = TracerProvider(resource=Resource.create({"service.name": "trees under test"}))
    endpoint = f"http://127.0.0.1:{receiver.server_address[1]}/v1/traces"
    provider.add_span_processor(BatchSpanProcessor(OTLPSpanExporter(endpoint=endpoint, timeout=WAIT)))
    engine = make_engine(provider)
    try:
        with OpenTelemetryTracer(engine, "t", provider):
            assert tick_to_end(engine) is NodeStatus.SUCCESS
        assert provider.force_flush(int(WAIT * 1000))
        wait_until(lambda: sum(len(s.spans) for _, _, r in receiver.received for rs in r.resource_spans
                               for s in rs.scope_spans) >= len(PARENT) + 1, "every span at the receiver")
    finally:
        engine.stop_all_trees()
        provider.shutdown()
    assert {(path, kind) for path, kind, _ in receiver.received} == {("/v1/traces", "application/x-protobuf")}
    sent = {}
    for _, _, request in receiver.received:
        for resource_spans in request.resource_spans:
            service = {a.key: a.value.string_value for a in resource_spans.resource.attributes}["service.name"]
            assert service == "trees under test"
            for scope_spans in resource_spans.scope_spans:
                for span in scope_spans.spans:
                    sent[span.name] = (scope_spans.scope.name, span)
    assert set(sent) == {*PARENT, "chat model"}
    ids = {span.span_id: name for name, (_, span) in sent.items()}
    assert {name: ids.get(span.parent_span_id) for name, (_, span) in sent.items()} == {**PARENT, "chat model": "ask"}
    scope, ask = sent["ask"]
    assert scope == "kestrun.monitor"
    attributes = {a.key: a.value for a in ask.attributes}
    assert attributes["kestrun.node.uid"].int_value == 6
    assert attributes["kestrun.node.path"].string_value == "Leaf::3/ask"
    assert sent["no"][1].status.code == sent["no"][1].status.STATUS_CODE_ERROR

