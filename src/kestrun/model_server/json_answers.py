"""How an HTTP handler of ours writes JSON, standard library only: a whole body, and NDJSON
streamed in chunked transfer, one chunk a line, as Ollama streams its answers."""

from __future__ import annotations

import json
from http.server import BaseHTTPRequestHandler
from typing import Callable, Iterable

JSON_CONTENT_TYPE = "application/json; charset=utf-8"


def json_body(value: object) -> bytes:
    # Text stays UTF-8 rather than \\u escapes, as Ollama (Go's encoding/json) writes it.
    return json.dumps(value, ensure_ascii=False).encode("utf-8")


def stream_ndjson(handler: BaseHTTPRequestHandler, lines: Iterable[dict],
                  before_end: Callable[[], None] | None = None) -> None:
    """Answers 200 with `lines`, each flushed as it comes; `before_end` runs after the last line
    and before the closing chunk."""
    handler.send_response(200)
    handler.send_header("Content-Type", "application/x-ndjson")
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    for line in lines:
        data = json_body(line) + b"\n"
        handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        handler.wfile.flush()
    if before_end is not None:
        before_end()
    handler.wfile.write(b"0\r\n\r\n")
    handler.wfile.flush()
