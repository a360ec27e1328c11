"""Command line: ``python -m model_server_standin [--port N] [--models a,b] ...``."""

from __future__ import annotations

import argparse
import sys

from kestrun.model_server.listening import announce_and_wait, stop_on_signals

from .server import DEFAULT_MODELS, start


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m model_server_standin",
        description="Offline stand-in for an Ollama server on 127.0.0.1. It is NOT a language model: "
        "every reply is a canned echo of the last user message.",
    )
    parser.add_argument("--port", type=int, default=0, help="port to bind on 127.0.0.1 (0 = a free port; default 0)")
    parser.add_argument("--port-file", help="write the port number here once the server is ready")
    parser.add_argument("--models", default=",".join(DEFAULT_MODELS),
                        help="comma-separated model names to serve (default %(default)s)")
    parser.add_argument("--chunk-delay", type=float, default=0.0, metavar="SECONDS",
                        help="sleep this long between streamed chunks (default 0)")
    parser.add_argument("--fail-mid-stream", action="store_true",
                        help="after the first chunk, send an error line and end the stream")
    parser.add_argument("--refuse", action="store_true",
                        help="hold the port but accept no connections (clients get connection refused)")
    parser.add_argument("--request-log", metavar="FILE", help="append one JSON line per request to FILE")
    args = parser.parse_args(argv)
    args.models = tuple(name.strip() for name in args.models.split(",") if name.strip())
    if not args.models:
        parser.error("--models needs at least one name")
    if args.chunk_delay < 0:
        parser.error("--chunk-delay must not be negative")
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    stop_requested = stop_on_signals()
    handle = start(port=args.port, models=args.models, chunk_delay=args.chunk_delay,
                   fail_mid_stream=args.fail_mid_stream, refuse=args.refuse, request_log=args.request_log)
    try:
        state = "refusing connections on" if handle.refusing else "listening on"
        announce_and_wait(f"model-server stand-in (not a language model) {state} {handle.url}",
                          handle.port, args.port_file, stop_requested)
    finally:
        handle.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
