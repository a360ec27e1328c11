"""An offline stand-in for an Ollama server. It is NOT a language model.

It answers the few Ollama HTTP endpoints that the ``ollama`` Python client
uses for a chat, with a canned reply built from the last user message, so
that the demonstration and its tests run where no Ollama server or model
weights exist. Standard library and the listening server and JSON writers of kestrun.model_server only; loopback only.
"""

from __future__ import annotations

import ipaddress
import json
import socket
import threading
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler
from typing import Iterator, Sequence

from kestrun.model_server.json_answers import JSON_CONTENT_TYPE, json_body, stream_ndjson
from kestrun.model_server.listening import ClosableHttpServer

DEFAULT_MODELS = ("qwen3:30b",)
REPLY_PREFIX = "[stand-in reply, not a language model]"
MID_STREAM_ERROR = "stand-in told to fail mid-stream (not a language model)"
VERSION = "0.0.0-standin"
# How often the serving loop looks for a stop request; stop() waits up to this long.
_POLL_INTERVAL = 0.05


def reply_chunks(user_text: str) -> list[str]:
    """The pieces streamed for ``user_text``; always several, one of them empty.

    The empty piece is there because real servers send such chunks and a
    client must not let them show up as output.
    """
    half = len(user_text) // 2
    return [REPLY_PREFIX, "", " You asked: ", user_text[:half], user_text[half:]]


def reply_text(user_text: str) -> str:
    return "".join(reply_chunks(user_text))


def last_user_message(messages: object) -> str:
    if not isinstance(messages, list):
        return ""
    for message in reversed(messages):
        if isinstance(message, dict) and message.get("role") == "user":
            content = message.get("content")
            return content if isinstance(content, str) else ""
    return ""


def _canonical_model(name: str) -> str:
    # Ollama treats a bare name as its ":latest" tag.
    return name if ":" in name else name + ":latest"


def _now_iso() -> str:
    return datetime.now(timezone.utc).isoformat().replace("+00:00", "Z")


@dataclass
class _Behaviour:
    models: tuple[str, ...]
    chunk_delay: float
    fail_mid_stream: bool
    request_log: str | None
    requests: list[dict] = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)

    def serves(self, model: str) -> bool:
        wanted = _canonical_model(model)
        return any(_canonical_model(m) == wanted for m in self.models)

    def record(self, entry: dict) -> None:
        with self.lock:
            entry = dict(entry)
            self.requests.append(entry)
            if self.request_log:
                with open(self.request_log, "a", encoding="utf-8") as log:
                    log.write(json.dumps(entry, ensure_ascii=False) + "\n")


class _Handler(BaseHTTPRequestHandler):
    # HTTP/1.1 with chunked streams, as Ollama does, so the client keeps
    # its connection alive between requests.
    protocol_version = "HTTP/1.1"
    server_version = "model-server-standin"
    behaviour: _Behaviour  # set on the per-server subclass

    def log_message(self, format: str, *args: object) -> None:
        # Standard output carries only the start-up line; the request log
        # is the record of traffic.
        pass

    def _begin(self) -> None:
        self._entry = {
            "arrived": time.monotonic(),
            "finished": None,
            "method": self.command,
            "path": self.path,
            "model": None,
            "last_user_message": None,
            "status": None,
        }

    def _finish(self) -> None:
        # Called just before the response's last bytes go out, so a client
        # that has read a response to its end always finds it logged.
        if self._entry["finished"] is None:
            self._entry["finished"] = time.monotonic()
            self.behaviour.record(self._entry)

    def _read_json(self) -> object:
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        return json.loads(raw.decode("utf-8")) if raw else {}

    def _send_json(self, status: int, body: object, head_only: bool = False) -> None:
        self._send_bytes(status, json_body(body), JSON_CONTENT_TYPE, head_only)

    def _send_bytes(self, status: int, data: bytes, content_type: str, head_only: bool = False) -> None:
        self._entry["status"] = status
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self._finish()
        self.end_headers()
        if not head_only:
            self.wfile.write(data)

    def _send_not_found(self) -> None:
        self._send_bytes(404, b"404 page not found", "text/plain")

    def _handle(self, action) -> None:
        self._begin()
        try:
            action()
        except (BrokenPipeError, ConnectionResetError):
            # The client went away mid-response; nothing left to tell it.
            self.close_connection = True
            if self._entry["finished"] is None:
                self._entry["status"] = 499  # nginx's "client closed request"
        finally:
            self._finish()

    def do_HEAD(self) -> None:
        self._handle(lambda: self._route_get(head_only=True))

    def do_GET(self) -> None:
        self._handle(lambda: self._route_get(head_only=False))

    def do_POST(self) -> None:
        self._handle(self._route_post)

    def _route_get(self, head_only: bool) -> None:
        if self.path == "/":
            self._send_bytes(200, b"Ollama is running", "text/plain; charset=utf-8", head_only)
        elif self.path == "/api/version":
            self._send_json(200, {"version": VERSION}, head_only)
        elif self.path == "/api/tags":
            self._send_json(200, {"models": [self._model_entry(m) for m in self.behaviour.models]}, head_only)
        else:
            self._send_not_found()

    def _route_post(self) -> None:
        try:
            body = self._read_json()
        except (ValueError, UnicodeDecodeError) as exc:
            self._send_json(400, {"error": f"invalid JSON body: {exc}"})
            return
        if not isinstance(body, dict):
            self._send_json(400, {"error": "request body must be a JSON object"})
            return
        if self.path == "/api/chat":
            self._chat(body)
        elif self.path == "/api/show":
            self._show(body)
        else:
            self._send_not_found()

    def _model_entry(self, name: str) -> dict:
        return {
            "name": name,
            "model": name,
            "modified_at": "1970-01-01T00:00:00Z",
            "size": 0,
            "digest": "0" * 64,
            "details": {"format": "stand-in", "family": "stand-in",
                        "parameter_size": "0", "quantization_level": "none"},
        }

    def _known_model(self, body: dict) -> str | None:
        """The requested model name if served; otherwise answers the error itself."""
        model = body.get("model")
        self._entry["model"] = model
        if not isinstance(model, str) or not model:
            self._send_json(400, {"error": "model is required"})
            return None
        if not self.behaviour.serves(model):
            self._send_json(404, {"error": f'model "{model}" not found, try pulling it first'})
            return None
        return model

    def _show(self, body: dict) -> None:
        if self._known_model(body) is None:
            return
        self._send_json(
            200,
            {
                "modelfile": "# model-server stand-in: not a language model",
                "parameters": "",
                "template": "",
                "details": self._model_entry("")["details"],
                "model_info": {},
                "capabilities": ["completion"],
            },
        )

    def _chat(self, body: dict) -> None:
        user_text = last_user_message(body.get("messages"))
        self._entry["last_user_message"] = user_text
        model = self._known_model(body)
        if model is None:
            return
        started = time.monotonic_ns()
        chunks = reply_chunks(user_text)
        prompt_chars = sum(
            len(m.get("content") or "") for m in body.get("messages") or [] if isinstance(m, dict)
        )

        def final(content: str) -> dict:
            elapsed = max(time.monotonic_ns() - started, 1)
            return {
                "model": model,
                "created_at": _now_iso(),
                "message": {"role": "assistant", "content": content},
                "done": True,
                "done_reason": "stop",
                "total_duration": elapsed,
                "load_duration": 0,
                "prompt_eval_count": prompt_chars,
                "prompt_eval_duration": 0,
                "eval_count": len(chunks),
                "eval_duration": elapsed,
            }

        # Ollama streams unless told otherwise.
        if body.get("stream", True) is False:
            if self.behaviour.fail_mid_stream:
                self._send_json(500, {"error": MID_STREAM_ERROR})
            else:
                self._send_json(200, final("".join(chunks)))
            return
        self._stream(self._stream_lines(model, chunks, final))

    def _stream_lines(self, model: str, chunks: Sequence[str], final) -> Iterator[dict]:
        for index, piece in enumerate(chunks):
            if index:
                self._pause()
            yield {
                "model": model,
                "created_at": _now_iso(),
                "message": {"role": "assistant", "content": piece},
                "done": False,
            }
            if self.behaviour.fail_mid_stream:
                yield {"error": MID_STREAM_ERROR}
                return
        self._pause()
        yield final("")

    def _pause(self) -> None:
        if self.behaviour.chunk_delay > 0:
            time.sleep(self.behaviour.chunk_delay)

    def _stream(self, lines: Iterator[dict]) -> None:
        self._entry["status"] = 200
        stream_ndjson(self, lines, before_end=self._finish)


class StandinHandle:
    """A running stand-in: its address, the requests it has answered, and stop()."""

    def __init__(self, behaviour: _Behaviour, host: str, port: int,
                 server: ClosableHttpServer | None, bound_only: socket.socket | None) -> None:
        self._behaviour = behaviour
        self._server = server
        self._bound_only = bound_only
        self._thread: threading.Thread | None = None
        self.host = host
        self.port = port
        self.url = f"http://{host}:{port}"
        self.refusing = server is None
        if server is not None:
            self._thread = threading.Thread(target=server.serve_forever, args=(_POLL_INTERVAL,),
                                            name="model-server-standin", daemon=True)
            self._thread.start()

    @property
    def requests(self) -> list[dict]:
        with self._behaviour.lock:
            return [dict(entry) for entry in self._behaviour.requests]

    def stop(self, timeout: float = 5.0) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.drop_connections()
            self._server.server_close()
            if self._thread is not None:
                self._thread.join(timeout)
            self._server = None
        if self._bound_only is not None:
            self._bound_only.close()
            self._bound_only = None

    def __enter__(self) -> "StandinHandle":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()


def start(host: str = "127.0.0.1", port: int = 0, models: Sequence[str] = DEFAULT_MODELS,
          chunk_delay: float = 0.0, fail_mid_stream: bool = False, refuse: bool = False,
          request_log: str | None = None) -> StandinHandle:
    """Start a stand-in in a background thread; use the result as a context manager or call stop()."""
    try:
        address = ipaddress.IPv4Address(host)
    except ValueError:
        address = None
    if address is None or not address.is_loopback:
        raise ValueError(f"the stand-in binds IPv4 loopback addresses only, not {host!r}")
    if not models:
        raise ValueError("at least one model name is needed")
    behaviour = _Behaviour(tuple(models), float(chunk_delay), bool(fail_mid_stream), request_log)
    if refuse:
        # Bound but never listening: the port stays ours, and the kernel
        # answers every connection attempt with a reset (connection refused).
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((host, port))
        return StandinHandle(behaviour, host, sock.getsockname()[1], None, sock)
    handler = type("Handler", (_Handler,), {"behaviour": behaviour})
    server = ClosableHttpServer((host, port), handler)
    return StandinHandle(behaviour, host, server.server_address[1], server, None)


serving = start  # reads better in ``with serving(...) as standin:``
