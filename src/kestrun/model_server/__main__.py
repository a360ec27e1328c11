"""``python -m kestrun.model_server``: serves one model with Ollama's HTTP API until SIGTERM or SIGINT."""

from __future__ import annotations

import argparse
import sys

from .cache import models_folder
from .defaults import (DEFAULT_CONTEXT, DEFAULT_HOST, DEFAULT_INSTANCES, DEFAULT_MODEL, DEFAULT_NUM_PREDICT,
                       DEFAULT_PORT, DEFAULT_QUANT, MAX_BODY_BYTES, QUANTS)
from .listening import announce_and_wait, stop_on_signals

MISSING_EXTRA = ("kestrun.model_server needs the 'model' extra (llama-cpp-python, gguf, huggingface_hub, "
                 "numpy): pip install 'kestrun[model]'")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m kestrun.model_server",
        description="Serves one language model with Ollama's HTTP API (chat, generate, tags, show, ps, "
                    "version), run by llama.cpp on the CPU.",
        epilog=f"A request that gives no num_predict gets at most {DEFAULT_NUM_PREDICT} tokens (--num-predict); "
               f"request bodies past {MAX_BODY_BYTES} bytes are refused. Conversions to GGUF are cached in "
               f"{models_folder()} ($KESTRUN_MODEL_CACHE, else $XDG_CACHE_HOME/kestrun/models); hub "
               "downloads in the Hugging Face cache.")
    parser.add_argument("--host", default=DEFAULT_HOST, help="address to bind (default %(default)s)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="port to bind; 0 = a free port "
                        "(default %(default)s)")
    parser.add_argument("--port-file", help="write the port here (whole, by rename) once the server answers")
    parser.add_argument("--model", default=DEFAULT_MODEL, help="a Hugging Face hub name, a checkpoint folder "
                        "or a .gguf file (default %(default)s)")
    parser.add_argument("--alias", action="append", default=[], metavar="NAME",
                        help="serve the model under this name too (repeatable)")
    parser.add_argument("--instances", type=int, default=DEFAULT_INSTANCES,
                        help="copies of the model, each streaming one answer at a time; further requests "
                             "wait their turn (default %(default)s)")
    parser.add_argument("--threads", type=int, default=None,
                        help="threads a copy (default: the usable CPUs shared out between the copies, 1 to 4)")
    parser.add_argument("--quant", choices=QUANTS, default=DEFAULT_QUANT,
                        help="weights of a converted checkpoint (default %(default)s)")
    parser.add_argument("--context", type=int, default=DEFAULT_CONTEXT,
                        help="tokens a copy holds, prompt and answer together; a request's num_ctx may "
                             "lower it (default %(default)s)")
    parser.add_argument("--num-predict", type=int, default=DEFAULT_NUM_PREDICT,
                        help="tokens generated when a request names no num_predict (default %(default)s)")
    args = parser.parse_args(argv)
    for name in ("instances", "threads", "context"):
        value = getattr(args, name)
        if value is not None and value < 1:
            parser.error(f"--{name} must be at least 1")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be between 0 and 65535")
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    stop_requested = stop_on_signals()
    try:
        from .server import serve_model
        from .checkpoint import ModelNotAvailable
        from .convert import UnsupportedArchitecture
        from .vocabulary import UnsupportedTokenizer
    except ImportError as exc:
        print(f"{MISSING_EXTRA} ({exc})", file=sys.stderr)
        return 2
    try:
        handle = serve_model(args.model, host=args.host, port=args.port, aliases=args.alias,
                             instances=args.instances, threads=args.threads, quant=args.quant,
                             context=args.context, num_predict=args.num_predict)
    except (ModelNotAvailable, UnsupportedArchitecture, UnsupportedTokenizer, FileNotFoundError, OSError) as exc:
        print(f"model server: {exc}", file=sys.stderr)
        return 2
    try:
        names = ", ".join(handle.facts.names)
        announce_and_wait(f"model server: {handle.describe()} as {names}, {args.instances} copies of "
                          f"{handle.copies.threads} thread(s), listening on {handle.url}",
                          handle.port, args.port_file, stop_requested)
    finally:
        handle.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
