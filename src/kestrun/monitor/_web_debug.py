"""Breakpoints from the monitoring page: the page's only writes, and what guards them.

A write is served only when the program allowed it (`serve(..., allow_debug=True)`), when it
carries the server's secret in the `X-Kestrun-Debug` header (never read from a query parameter
or a cookie, which a page of another site can make a browser send), and when its Origin, if
the browser sent one, is the page's own, on loopback too: any site a user visits can send
requests to 127.0.0.1. The custom header alone already makes a browser ask first (CORS
preflight) before another site's request, and this server answers no such question.

The breakpoints are the tree observer's Groot2 hooks: a node paused at one waits with the GIL
let go until it is continued (its own tick, or a given status) or the breakpoint is removed.
"""

from __future__ import annotations

import hmac
import json
import urllib.parse
from typing import Any, Callable

from aiohttp import web

from kestrun._core import NodeStatus
from kestrun.monitor._web_guard import BAD_ESCAPE
from kestrun.monitor._web_sampler import Sampler, to_json

HEADER = "X-Kestrun-Debug"
_PREFIX = "/api/trees/"
_BREAKPOINT = 0  # the hook's mode
POSITIONS = {"pre": 0, "post": 1}
_POSITION_NAMES = {number: name for name, number in POSITIONS.items()}
_CONTINUE_WITH = {"SUCCESS": NodeStatus.SUCCESS, "FAILURE": NodeStatus.FAILURE, None: None}
_MAX_BODY = 4096


def _error(status: int, message: str) -> web.Response:
    return web.Response(text=to_json({"error": message}), status=status, content_type="application/json")


def listing(observer: Any) -> list[dict[str, Any]]:
    return [{"uid": hook["uid"], "position": _POSITION_NAMES[hook["position"]], "paused": bool(hook.get("paused"))}
            for hook in observer.hooks() if hook["mode"] == _BREAKPOINT]


class Debugger:
    """The breakpoint API of one server."""

    def __init__(self, sampler: Sampler, secret: str, allowed: bool, run: Callable[..., Any]) -> None:
        self.sampler = sampler
        self.secret = secret
        self.allowed = allowed
        self.run = run

    # -- what guards a write ------------------------------------------------------------------
    def refusal(self, request: web.Request) -> web.Response | None:
        if not self.allowed:
            return _error(403, "this page only watches: serve(..., allow_debug=True) lets it set breakpoints")
        origin = request.headers.get("Origin")
        if origin is not None and origin != "%s://%s" % (request.scheme, request.host):
            return _error(403, "a write must come from the page's own origin")
        site = request.headers.get("Sec-Fetch-Site")
        if site is not None and site != "same-origin":
            return _error(403, "a write must come from the page's own origin")
        given = request.headers.get(HEADER, "")
        if not hmac.compare_digest(given.encode("utf-8", "replace"), self.secret.encode("utf-8")):
            return _error(403, "a write needs the server's debug secret in the %s header" % HEADER)
        return None

    # -- the requests -------------------------------------------------------------------------
    def _target(self, request: web.Request) -> tuple[str, str, str] | web.Response:
        """(table key, tree id, action) of /api/trees/{tree_id}/breakpoints[/continue]."""
        raw = request.raw_path.split("?", 1)[0][len(_PREFIX):]
        parts = raw.split("/")
        if parts[1:] not in (["breakpoints"], ["breakpoints", "continue"]):
            return _error(404, "no such resource")
        try:
            tree_id = urllib.parse.unquote(parts[0], errors="strict")
        except UnicodeDecodeError:
            return _error(400, BAD_ESCAPE)
        key = request.query.get("key")
        if key is not None:
            listed = self.sampler.tree_id_of(key)
            if listed is None:
                return _error(404, "unknown tree")
            tree_id = listed
        else:
            key = self.sampler.key_of(tree_id, request.query.get("engine"))
            if key is None:
                return _error(404, "unknown tree")
        return key, tree_id, parts[-1]

    def _observer(self, key: str) -> Any:
        located = self.sampler.locate(key)
        if located is None:
            return None
        engine, tree_id = located
        return self.sampler.source.observer(engine, tree_id)

    async def read(self, request: web.Request) -> web.Response:
        target = self._target(request)
        if isinstance(target, web.Response):
            return target
        key, tree_id, action = target
        if action != "breakpoints":
            return _error(405, "continue is a POST")

        def read() -> Any:
            observer = self._observer(key)
            return None if observer is None else listing(observer)

        try:
            found = await self.run(read)
        except (TypeError, RuntimeError, ValueError) as error:
            return _error(409, "this tree has no breakpoints: %s" % error)
        if found is None:
            return _error(404, "unknown tree")
        return web.json_response({"tree_id": tree_id, "key": key, "breakpoints": found}, dumps=to_json)

    async def write(self, request: web.Request) -> web.Response:
        refused = self.refusal(request)
        if refused is not None:
            return refused
        target = self._target(request)
        if isinstance(target, web.Response):
            return target
        key, tree_id, action = target
        if request.content_length is not None and request.content_length > _MAX_BODY:
            return _error(413, "the body is too large")
        # The whole body, read once and kept by aiohttp (the server's connection guard may have
        # read it already, within its deadline); bounded by the application's client_max_size.
        data = await request.read()
        if len(data) > _MAX_BODY:
            return _error(413, "the body is too large")
        try:
            body = json.loads(data or b"null")
        except (ValueError, UnicodeDecodeError):
            return _error(400, "the body must be JSON")
        if not isinstance(body, dict) or type(body.get("uid")) is not int:
            return _error(400, 'the body must be {"uid": N, ...}')
        uid: int = body["uid"]
        if action == "continue":
            if request.method != "POST":
                return _error(405, "continue is a POST")
            if body.get("status") not in _CONTINUE_WITH:
                return _error(400, 'status must be "SUCCESS", "FAILURE" or null')
            operation = self._continue(uid, _CONTINUE_WITH[body.get("status")], body.get("position"))
        else:
            position = POSITIONS.get(body.get("position"))  # type: ignore[arg-type]
            if position is None:
                return _error(400, 'position must be "pre" or "post"')
            operation = self._set(uid, position) if request.method == "POST" else self._remove(uid, position)

        def apply() -> Any:
            observer = self._observer(key)
            if observer is None:
                return None
            answer = operation(observer)
            self.sampler.debugged(key)
            return answer if isinstance(answer, web.Response) else listing(observer)

        try:
            done = await self.run(apply)
        except (TypeError, RuntimeError, ValueError) as error:
            return _error(409, "no breakpoint can be set on this tree: %s" % error)
        if done is None:
            return _error(404, "unknown tree")
        if isinstance(done, web.Response):
            return done
        return web.json_response({"tree_id": tree_id, "key": key, "breakpoints": done}, dumps=to_json)

    @staticmethod
    def _set(uid: int, position: int) -> Callable[[Any], Any]:
        def apply(observer: Any) -> Any:
            # IDLE: when let go, the node ticks as if no breakpoint were there.
            if not observer.set_hook(uid, position, _BREAKPOINT, False, NodeStatus.IDLE, True):
                return _error(404, "the tree has no node %d" % uid)
            return None
        return apply

    @staticmethod
    def _remove(uid: int, position: int) -> Callable[[Any], Any]:
        def apply(observer: Any) -> Any:
            # A node paused there goes on with its own tick.
            if not observer.remove_hook(uid, position):
                return _error(404, "no breakpoint %s node %d" % ("before" if position == 0 else "after", uid))
            return None
        return apply

    @staticmethod
    def _continue(uid: int, status: NodeStatus | None, position: Any) -> Callable[[Any], Any]:
        def apply(observer: Any) -> Any:
            places = [hook["position"] for hook in observer.hooks()
                      if hook["uid"] == uid and hook["mode"] == _BREAKPOINT and hook.get("paused")
                      and (position is None or hook["position"] == POSITIONS.get(position))]
            if not places:
                return _error(409, "node %d is not paused at a breakpoint" % uid)
            for place in places:
                observer.unlock_breakpoint(uid, place, status, False)
            return None
        return apply
