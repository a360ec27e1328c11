"""The monitoring page's HTTP side: the page, the JSON API and the event streams (aiohttp).

Everything here runs on the server's event loop. Reads of one tree that go through the
observation layer run on the loop's executor, since an engine of another kind (Ray) may take
milliseconds to answer; the table itself is served by the sampler (its rows brought up to date).
"""

from __future__ import annotations

import asyncio
import base64
import hashlib
import hmac
import json
import re
import time
import urllib.parse
from importlib import resources
from typing import Any, Callable

from aiohttp import web
from loguru import logger

from kestrun.monitor._status_codes import STATUS_NAMES
from kestrun.monitor._web_guard import BAD_ESCAPE, MAX_BODY_BYTES
from kestrun.monitor._web_debug import Debugger
from kestrun.monitor._web_recordings import Recordings, TooLarge
from kestrun.monitor._web_sampler import GONE, Sample, Sampler, plain, to_json
from kestrun.monitor._web_views import View, parse_view

PAGE_FILE = "monitor_page.html"
# Where the page's script takes the status names from the server.
_STATUS_NAMES_MARK = "__STATUS_NAMES__"
# A stream that falls this many messages behind is dropped back to a full message.
_QUEUE_LIMIT = 32
# A comment line on every quiet stream, so that a page whose server went away notices.
_KEEPALIVE_SECONDS = 10.0
_API_PREFIX = "/api/trees/"
_TREE_VIEWS = {"", "xml", "blackboard", "events", "breakpoints"}
# A malformed escape is the client's fault: logged once a minute at most, so that a client
# that repeats it cannot fill the log.
_BAD_ESCAPE_LOG_SECONDS = 60.0


def load_page() -> tuple[bytes, str]:
    """The page and a Content-Security-Policy that admits only its own script and style."""
    text = resources.files("kestrun.monitor").joinpath(PAGE_FILE).read_text(encoding="utf-8")
    if _STATUS_NAMES_MARK not in text:
        raise RuntimeError(f"{PAGE_FILE} has lost its {_STATUS_NAMES_MARK} mark")
    # Filled in before the script's hash is taken, so the policy admits the script as served.
    text = text.replace(_STATUS_NAMES_MARK, json.dumps(list(STATUS_NAMES)))

    def hashes(tag: str) -> str:
        found = re.findall(r"<%s>(.*?)</%s>" % (tag, tag), text, flags=re.S)
        return " ".join(
            "'sha256-%s'" % base64.b64encode(hashlib.sha256(body.encode("utf-8")).digest()).decode()
            for body in found
        )

    policy = (
        "default-src 'self'; script-src %s; style-src %s; img-src 'self' data:; "
        "base-uri 'none'; form-action 'none'; frame-ancestors 'none'" % (hashes("script"), hashes("style"))
    )
    return text.encode("utf-8"), policy


def _event(name: str, data: str) -> bytes:
    return b"event: " + name.encode() + b"\ndata: " + data.encode("utf-8") + b"\n\n"


class _Stream:
    """One open event stream: its messages, bounded, and whether it has had the whole message
    that later changes apply to."""

    __slots__ = ("queue", "ready", "waiting")

    def __init__(self) -> None:
        self.queue: asyncio.Queue[bytes | None] = asyncio.Queue(maxsize=_QUEUE_LIMIT)
        self.ready = False
        self.waiting = False  # a stream of the whole table that waits for the rows made afresh

    def offer(self, data: bytes | None) -> bool:
        try:
            self.queue.put_nowait(data)
            return True
        except asyncio.QueueFull:
            return False

    def restart(self, data: bytes | None) -> None:
        while not self.queue.empty():
            self.queue.get_nowait()
        self.queue.put_nowait(data)


class Hub:
    """Fans each read out to every open stream (the event loop's side of the sampler)."""

    def __init__(self, sampler: Sampler) -> None:
        self.sampler = sampler
        self.rows: list[dict[str, Any]] = []
        self.now = 0.0
        self.table_streams: set[_Stream] = set()
        self.tree_streams: dict[str, set[_Stream]] = {}
        self.view_streams: dict[View, set[_Stream]] = {}
        self.closed = False

    def table_reset(self) -> bytes:
        return _event("reset", to_json({"now": self.now, "trees": self.rows}))

    def publish(self, sample: Sample) -> None:
        if self.closed:
            return
        self.rows, self.now = sample.rows, sample.now
        if sample.table_reset and self.table_streams:
            # the rows made afresh: every stream of the whole table starts over from them
            reset = self.table_reset()
            for stream in self.table_streams:
                stream.restart(reset)
                stream.waiting = False
        elif sample.table_diff is not None and self.table_streams:
            message = _event("diff", sample.table_diff)
            reset = None
            for stream in self.table_streams:
                if stream.waiting:
                    continue
                if not stream.offer(message):
                    reset = reset or self.table_reset()
                    stream.restart(reset)
        for view, (view_diff, view_reset) in sample.views.items():
            streams = self.view_streams.get(view)
            if streams:
                self._fan_out(streams, view_diff, view_reset, "reset", lambda: self.sampler.want_view_reset(view))
        for key, (diff, full) in sample.details.items():
            streams = self.tree_streams.get(key)
            if not streams:
                continue
            if diff == GONE:  # the tree left: each of its streams says so and ends
                for stream in streams:
                    stream.restart(_event("gone", diff))
                    stream.offer(None)
                continue
            self._fan_out(streams, diff, full, "full", lambda: self.sampler.want_full(key))

    @staticmethod
    def _fan_out(streams: set[_Stream], diff: str | None, whole: str | None, whole_name: str,
                 want_whole: Callable[[], None]) -> None:
        """A change message to each stream that has had the whole message it applies to, the
        whole message to the others; a stream that falls behind waits for the next whole one.
        Each message is encoded once, whatever the number of streams."""
        diff_message = _event("diff", diff) if diff is not None else None
        whole_message = _event(whole_name, whole) if whole is not None else None
        for stream in streams:
            if not stream.ready:
                if whole_message is not None:
                    if stream.offer(whole_message):
                        stream.ready = True
                    else:
                        want_whole()
            elif diff_message is not None and not stream.offer(diff_message):
                stream.ready = False
                stream.restart(b": behind\n\n")
                want_whole()

    def close(self) -> None:
        self.closed = True
        groups = list(self.tree_streams.values()) + list(self.view_streams.values())
        for stream in list(self.table_streams) + [s for group in groups for s in group]:
            stream.restart(None)


class _Throttle:
    """Says yes at most once per `seconds`, and how many were turned down since."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self.next_at = 0.0
        self.declined = 0

    def ready(self) -> bool:
        now = time.monotonic()
        if now < self.next_at:
            self.declined += 1
            return False
        self.next_at = now + self.seconds
        return True


def _json(data: Any, status: int = 200) -> web.Response:
    return web.Response(text=to_json(data), status=status, content_type="application/json")


def _error(status: int, message: str, **extra: Any) -> web.Response:
    return _json({"error": message, **plain(extra)}, status=status)


def make_app(hub: Hub, page: bytes, policy: str, token: str | None, allowed_hosts: set[str],
             run: Callable[..., Any], recordings: Recordings | None = None,
             debugger: Debugger | None = None) -> web.Application:
    """The application. `token`: required as the `token` query parameter when not None;
    without a token only requests naming a loopback host are served (a page elsewhere cannot
    reach us through a name it points at 127.0.0.1). `recordings`: the folder of runs to
    replay; `debugger`: the breakpoint API (every write refused without one)."""
    sampler = hub.sampler
    bad_escapes = _Throttle(_BAD_ESCAPE_LOG_SECONDS)
    if debugger is None:
        debugger = Debugger(sampler, "", False, run)

    @web.middleware
    async def guard(request: web.Request, handler: Callable[..., Any]) -> web.StreamResponse:
        if token is not None:
            given = request.query.get("token", "")
            if not hmac.compare_digest(given.encode("utf-8"), token.encode("utf-8")):
                return _error(401, "a valid token query parameter is required")
        elif request.headers.get("Host", "").lower() not in allowed_hosts:
            return _error(403, "unexpected Host header")
        try:
            return await handler(request)
        except web.HTTPException as error:
            if error.status >= 400:
                return _error(error.status, error.reason)
            raise

    async def headers(request: web.Request, response: web.StreamResponse) -> None:
        response.headers["Content-Security-Policy"] = policy
        response.headers["X-Content-Type-Options"] = "nosniff"
        response.headers["Referrer-Policy"] = "no-referrer"
        response.headers["X-Frame-Options"] = "DENY"
        if request.path != "/":
            response.headers["Cache-Control"] = "no-store"
        else:
            response.headers["Cache-Control"] = "no-cache"

    async def index(request: web.Request) -> web.Response:
        return web.Response(body=page, content_type="text/html", charset="utf-8")

    async def table(request: web.Request) -> web.Response:
        return _json({"now": hub.now, "trees": await run(sampler.table_now)})

    async def table_events(request: web.Request) -> web.StreamResponse:
        try:
            view = parse_view(request.query)
        except ValueError as error:
            return _error(400, str(error))
        if view is not None:
            return await view_events(request, view)
        stream = _Stream()
        # While no stream shows the whole table, rows no page shows lag their trees: the first
        # message then waits for the next read, which brings every row up to date.
        stream.waiting = not sampler.showing_whole()
        if not stream.waiting:
            stream.offer(hub.table_reset())
        hub.table_streams.add(stream)
        sampler.whole_table_streams(1)
        try:
            return await _pump(request, stream)
        finally:
            hub.table_streams.discard(stream)
            sampler.whole_table_streams(-1)

    async def view_events(request: web.Request, view: View) -> web.StreamResponse:
        """A stream of the rows one page shows (its first message comes with the next read)."""
        sampler.add_view(view)
        try:
            return await _pump_grouped(request, hub.view_streams, view)
        finally:
            sampler.remove_view(view)

    async def tree(request: web.Request) -> web.StreamResponse:
        # Tree ids are any text: the id is one percent-encoded path segment (a '/' in it
        # arrives as %2F), read from the raw path so that nothing decodes it before the split.
        raw = request.raw_path.split("?", 1)[0][len(_API_PREFIX):]
        parts = raw.split("/")
        if len(parts) > 2 or (len(parts) == 2 and parts[1] not in _TREE_VIEWS):
            return _error(404, "no such resource")
        try:
            tree_id = urllib.parse.unquote(parts[0], errors="strict")
        except UnicodeDecodeError:
            if bad_escapes.ready():
                logger.warning("monitoring page: {} ({!r}; {} more since the last notice)", BAD_ESCAPE,
                               parts[0][:120], bad_escapes.declined)
                bad_escapes.declined = 0
            return _error(400, BAD_ESCAPE)
        view = parts[1] if len(parts) == 2 else ""
        # `key` (the table's name for a row) names one tree whatever the id segment says;
        # `engine` picks between trees of the same id in different engines.
        key = request.query.get("key")
        if key is not None:
            listed = sampler.tree_id_of(key)
            if listed is None:
                return _error(404, "unknown tree", key=key)
            tree_id = listed
        else:
            key = sampler.key_of(tree_id, request.query.get("engine"))
            if key is None:
                return _error(404, "unknown tree", tree_id=tree_id)
        if view == "events":
            return await tree_events(request, key)
        if view == "breakpoints":
            return await debugger.read(request)
        located = await run(sampler.locate, key)
        if located is None:
            return _error(404, "unknown tree", tree_id=tree_id)
        engine, _ = located
        try:
            if view == "xml":
                text = await run(sampler.source.tree_xml, engine, tree_id)
                return web.Response(text=text, content_type="application/xml", charset="utf-8")
            if view == "blackboard":
                return _json(plain(await run(sampler.blackboard, key, engine, tree_id)))
            snap = plain(await run(sampler.source.snapshot, engine, tree_id))
        except ValueError:
            return _error(404, "unknown tree", tree_id=tree_id)
        except RuntimeError as error:
            return _error(410, str(error), tree_id=tree_id)
        except Exception as error:  # the observation layer could not read it: say so as JSON
            return _error(500, "%s: %s" % (type(error).__name__, error), tree_id=tree_id)
        finally:
            del engine, located
        snap["key"] = key
        return _json(snap)

    async def tree_events(request: web.Request, key: str) -> web.StreamResponse:
        sampler.watch(key)
        try:
            return await _pump_grouped(request, hub.tree_streams, key)
        finally:
            sampler.unwatch(key)

    async def _pump_grouped(request: web.Request, groups: dict[Any, set[_Stream]], group_key: Any) -> web.StreamResponse:
        """Pumps a new stream that belongs to `groups[group_key]` while it is open (the
        streams that share one view or one tree get the same messages); an emptied group
        is dropped."""
        stream = _Stream()
        groups.setdefault(group_key, set()).add(stream)
        try:
            return await _pump(request, stream)
        finally:
            group = groups.get(group_key)
            if group is not None:
                group.discard(stream)
                if not group:
                    del groups[group_key]

    async def _pump(request: web.Request, stream: _Stream) -> web.StreamResponse:
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream", "X-Accel-Buffering": "no"})
        await response.prepare(request)
        await response.write(b"retry: 1000\n\n")
        while not hub.closed:
            try:
                data = await asyncio.wait_for(stream.queue.get(), _KEEPALIVE_SECONDS)
            except asyncio.TimeoutError:
                data = b": keep-alive\n\n"
            if data is None:
                break
            try:
                await response.write(data)
            except (ConnectionError, RuntimeError):
                break
        return response

    async def recording_list(request: web.Request) -> web.Response:
        if recordings is None:
            return _json({"folder": False, "recordings": []})
        return _json({"folder": True, "recordings": await run(recordings.listing)})

    async def recording(request: web.Request) -> web.Response:
        name = request.match_info["name"]
        if recordings is None:
            return _error(404, "this page serves no recordings", name=name)
        try:
            found = await run(recordings.load, name)
        except TooLarge as error:
            return _error(413, str(error), name=name)
        except (ValueError, OSError) as error:
            return _error(422, str(error), name=name)
        if found is None:
            return _error(404, "unknown recording", name=name)
        return _json(found)

    app = web.Application(middlewares=[guard], client_max_size=MAX_BODY_BYTES)
    app.on_response_prepare.append(headers)
    app.router.add_get("/", index)
    app.router.add_get("/api/trees", table)
    app.router.add_get("/api/events", table_events)
    app.router.add_get(_API_PREFIX + "{rest:.+}", tree)
    app.router.add_post(_API_PREFIX + "{rest:.+}", debugger.write)
    app.router.add_delete(_API_PREFIX + "{rest:.+}", debugger.write)
    app.router.add_get("/api/recordings", recording_list)
    app.router.add_get("/api/recordings/{name}", recording)
    return app

