"""Ollama's HTTP API over the model copies, as the official ``ollama`` client and agno use it.

Streams are NDJSON over HTTP/1.1 chunked transfer, one line per generated token, closed by a
line with done, done_reason and the counters. Errors are JSON {"error": ...} with Ollama's
statuses; a bad request never ends the server.
"""

from __future__ import annotations

import json
import select
import socket
import time
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler
from typing import Callable, Iterator

from .. import __version__
from .chat_template import TemplateError, render_chat
from .defaults import MAX_BODY_BYTES
from .generation import Outcome, TokenStream
from .instances import ModelCopies
from .json_answers import JSON_CONTENT_TYPE, json_body, stream_ndjson
from .options import (BadRequest, chat_messages, optional_text, refuse_unsupported, required_model,
                      sampling_from, stream_flag)
from .served_model import ModelFacts
from .times import iso_time, now_iso

# Ollama's endpoints this server does not provide, and why (it serves one model, loaded at
# start-up, for text generation): answered 501 with that reason instead of a bare 404.
NOT_PROVIDED = {
    "/api/pull": "models are chosen with --model when the server starts",
    "/api/push": "models are chosen with --model when the server starts",
    "/api/create": "models are chosen with --model when the server starts",
    "/api/copy": "names are given with --alias when the server starts",
    "/api/delete": "models are chosen with --model when the server starts",
    "/api/embed": "embeddings are not computed by this server",
    "/api/embeddings": "embeddings are not computed by this server",
}
# A body this much past the bound is not even read: the connection is closed instead.
_DRAIN_LIMIT = 16 * MAX_BODY_BYTES


def canonical_name(name: str) -> str:
    # Ollama treats a bare name as its ":latest" tag.
    return name if ":" in name.rsplit("/", 1)[-1] else name + ":latest"


@dataclass
class ApiState:
    facts: ModelFacts
    copies: ModelCopies
    num_predict: int  # the cap when a request names none


class ApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # kept-alive connections, chunked streams, as Ollama
    server_version = "kestrun-model-server"
    timeout = 60  # a client silent this long while sending or reading is let go
    state: ApiState  # set on the per-server subclass

    def log_message(self, format: str, *args: object) -> None:
        pass  # standard output carries the start-up line only

    # -- routing ------------------------------------------------------------------------
    def do_HEAD(self) -> None:
        self._guarded(lambda: self._get(head_only=True))

    def do_GET(self) -> None:
        self._guarded(lambda: self._get(head_only=False))

    def do_POST(self) -> None:
        self._guarded(self._post)

    def do_DELETE(self) -> None:
        self._guarded(self._post)

    def _guarded(self, action: Callable[[], None]) -> None:
        try:
            action()
        except (BrokenPipeError, ConnectionResetError, TimeoutError):
            self.close_connection = True  # the client went away; nothing left to tell it

    def _get(self, head_only: bool) -> None:
        path = self.path.split("?", 1)[0]
        if path == "/":
            self._send(200, b"Ollama is running", "text/plain; charset=utf-8", head_only)
        elif path == "/api/version":
            self._send_json(200, {"version": __version__}, head_only)
        elif path == "/api/tags":
            self._send_json(200, {"models": [self._listing(name) for name in self.state.facts.names]}, head_only)
        elif path == "/api/ps":
            self._send_json(200, {"models": [self._loaded()]}, head_only)
        else:
            self._send(404, b"404 page not found", "text/plain", head_only)

    def _post(self) -> None:
        path = self.path.split("?", 1)[0]
        routes = {"/api/chat": self._chat, "/api/generate": self._generate, "/api/show": self._show}
        if path in NOT_PROVIDED:
            self._discard_body()
            self._send_json(501, {"error": f"{path} is not provided by this server: {NOT_PROVIDED[path]}"})
            return
        if path not in routes or self.command != "POST":
            self._discard_body()
            self._send(404, b"404 page not found", "text/plain")
            return
        body = self._read_body()
        if body is None:
            return
        try:
            routes[path](body)
        except BadRequest as exc:
            self._send_json(400, {"error": str(exc)})

    # -- request bodies -----------------------------------------------------------------
    def _content_length(self) -> int | None:
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            return None
        return length if length >= 0 else None

    def _discard_body(self) -> None:
        length = self._content_length()
        if length is None or length > _DRAIN_LIMIT:
            self.close_connection = True
            return
        while length > 0:
            chunk = self.rfile.read(min(length, 1 << 16))
            if not chunk:
                break
            length -= len(chunk)

    def _read_body(self) -> dict | None:
        """The JSON object sent, or None once an error has been answered."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            self.close_connection = True
            self._send_json(411, {"error": "a request body needs a Content-Length"})
            return None
        length = self._content_length()
        if length is None:
            self.close_connection = True
            self._send_json(400, {"error": "invalid Content-Length"})
            return None
        if length > MAX_BODY_BYTES:
            # Read (and drop) a moderately large body, so the client sees the answer rather
            # than a reset; past that, hang up after answering.
            self._discard_body()
            self._send_json(413, {"error": f"request body of {length} bytes is past the limit of "
                                           f"{MAX_BODY_BYTES} bytes"})
            return None
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw.decode("utf-8")) if raw else {}
        except (ValueError, UnicodeDecodeError) as exc:
            self._send_json(400, {"error": f"invalid JSON in the request body: {exc}"})
            return None
        if not isinstance(body, dict):
            self._send_json(400, {"error": "the request body must be a JSON object"})
            return None
        return body

    # -- answers --------------------------------------------------------------------------
    def _send(self, status: int, data: bytes, content_type: str, head_only: bool = False) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if not head_only:
            self.wfile.write(data)

    def _send_json(self, status: int, body: object, head_only: bool = False) -> None:
        self._send(status, json_body(body), JSON_CONTENT_TYPE, head_only)

    # -- models -------------------------------------------------------------------------
    def _served_name(self, body: dict) -> str | None:
        """The model named, if served; otherwise answers 404 itself."""
        model = required_model(body)
        wanted = canonical_name(model)
        if any(canonical_name(name) == wanted for name in self.state.facts.names):
            return model
        self._send_json(404, {"error": f'model "{model}" not found, try pulling it first'})
        return None

    def _listing(self, name: str) -> dict:
        facts = self.state.facts
        return {"name": canonical_name(name), "model": canonical_name(name), "modified_at": facts.modified_at,
                "size": facts.size, "digest": facts.digest, "details": facts.details()}

    def _loaded(self) -> dict:
        facts, copies = self.state.facts, self.state.copies
        # The copies stay loaded for the server's life.
        never = datetime.now(timezone.utc) + timedelta(days=365 * 100)
        return {**self._listing(facts.names[0]), "expires_at": iso_time(never), "size_vram": 0,
                "context_length": copies.context}

    def _show(self, body: dict) -> None:
        if self._served_name(body) is None:
            return
        facts, copies = self.state.facts, self.state.copies
        parameters = [f"num_ctx {copies.context}", f"num_predict {self.state.num_predict}"]
        model_info = {key: _typed(value) for key, value in facts.metadata.items()
                      if not key.startswith("tokenizer.ggml.") and key != "tokenizer.chat_template"}
        model_info["general.parameter_count"] = facts.parameter_count
        self._send_json(200, {
            "license": "",
            "modelfile": f"# served by kestrun.model_server, {copies.threads} thread(s) a copy, "
                         f"{len(copies.copies)} copies\nFROM {facts.path}\n",
            "parameters": "\n".join(parameters),
            "template": facts.chat_template,
            "details": facts.details(),
            "model_info": model_info,
            "capabilities": ["completion"],
            "modified_at": facts.modified_at,
        })

    # -- generation ---------------------------------------------------------------------
    def _chat(self, body: dict) -> None:
        model = self._served_name(body)
        if model is None:
            return
        refuse_unsupported(body)
        messages, sampling, stream = chat_messages(body), sampling_from(body.get("options")), stream_flag(body)
        facts = self.state.facts
        if not messages:
            # Ollama answers a chat with no messages by loading the model.
            self._send_json(200, {"model": model, "created_at": now_iso(),
                                  "message": {"role": "assistant", "content": ""}, "done": True,
                                  "done_reason": "load"})
            return
        try:
            prompt = render_chat(facts.chat_template, messages, facts.bos_token, facts.eos_token)
        except TemplateError as exc:
            raise BadRequest(str(exc)) from exc
        self._run(model, prompt, sampling, stream,
                  lambda text: {"message": {"role": "assistant", "content": text}})

    def _generate(self, body: dict) -> None:
        model = self._served_name(body)
        if model is None:
            return
        refuse_unsupported(body)
        prompt, system = optional_text(body, "prompt"), optional_text(body, "system")
        raw = body.get("raw", False)
        if not isinstance(raw, bool):
            raise BadRequest("raw must be true or false")
        sampling, stream = sampling_from(body.get("options")), stream_flag(body)
        if not prompt and not system:
            self._send_json(200, {"model": model, "created_at": now_iso(), "response": "", "done": True,
                                  "done_reason": "load"})
            return
        if not raw:
            facts = self.state.facts
            messages = ([{"role": "system", "content": system}] if system else []) + [
                {"role": "user", "content": prompt}]
            try:
                prompt = render_chat(facts.chat_template, messages, facts.bos_token, facts.eos_token)
            except TemplateError as exc:
                raise BadRequest(str(exc)) from exc
        self._run(model, prompt, sampling, stream, lambda text: {"response": text})

    def _run(self, model: str, prompt: str, sampling, stream: bool, content: Callable[[str], dict]) -> None:
        arrived = time.monotonic_ns()
        copies = self.state.copies
        tokens = copies.any_copy.tokenize(prompt.encode("utf-8"), add_bos=False, special=True)
        context = min(copies.context, sampling.num_ctx or copies.context)
        room = context - len(tokens)
        if room <= 0:
            raise BadRequest(f"the prompt is {len(tokens)} tokens, which leaves no room in the "
                             f"context of {context} tokens")
        wanted = self.state.num_predict if sampling.num_predict is None else sampling.num_predict
        max_tokens = room if wanted < 0 else min(wanted, room)

        gone = self._client_gone
        copy = copies.borrow(gone)
        if copy is None:
            self.close_connection = True
            if not copies.closing:
                return  # the client left while queued
            self._send_json(503, {"error": "the server is shutting down"})
            return
        loaded = time.monotonic_ns()
        generation = TokenStream(copy, tokens, sampling, max_tokens, lambda: copies.closing or gone())
        pieces = generation.__iter__()  # a generator: closed below however the answer ends
        try:
            def final(text: str) -> dict:
                return {"model": model, "created_at": now_iso(), **content(text), "done": True,
                        **_counters(generation.outcome, arrived, loaded)}

            if stream:
                def lines() -> Iterator[dict]:
                    try:
                        for piece in pieces:
                            yield {"model": model, "created_at": now_iso(), **content(piece), "done": False}
                    except Exception as exc:  # llama.cpp failed mid-answer: said on the stream, as Ollama does
                        yield {"error": f"generation failed: {exc}"}
                        return
                    if generation.outcome.cancelled:
                        self.close_connection = True
                        return
                    yield final("")
                stream_ndjson(self, lines())
            else:
                try:
                    text = "".join(pieces)
                except Exception as exc:
                    self._send_json(500, {"error": f"generation failed: {exc}"})
                    return
                if generation.outcome.cancelled:
                    self.close_connection = True
                    return
                self._send_json(200, final(text))
        finally:
            # The generation ends before its copy is lent again, also when the client's
            # connection broke mid-answer.
            pieces.close()
            copies.give_back(copy)

    def _client_gone(self) -> bool:
        """Whether the client has closed its end: readable with nothing to read. A client
        that sent its next request early is still there."""
        sock = self.connection
        try:
            readable, _, _ = select.select([sock], [], [], 0)
            if not readable:
                return False
            return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except (OSError, ValueError):
            return True


def _counters(outcome: Outcome, arrived: int, loaded: int) -> dict:
    # load_duration: from the request's arrival until a copy was free (the copies are
    # loaded at start-up, so this is the time spent queued).
    return {
        "done_reason": outcome.done_reason,
        "total_duration": time.monotonic_ns() - arrived,
        "load_duration": loaded - arrived,
        "prompt_eval_count": outcome.prompt_eval_count,
        "prompt_eval_duration": outcome.prompt_eval_duration,
        "eval_count": outcome.eval_count,
        "eval_duration": outcome.eval_duration,
    }


def _typed(value: str) -> object:
    # llama.cpp hands metadata over as text; numbers go back out as numbers.
    for kind in (int, float):
        try:
            return kind(value)
        except ValueError:
            pass
    return value
