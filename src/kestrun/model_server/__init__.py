"""An Ollama-compatible HTTP server over llama.cpp, serving one small language model
(``python -m kestrun.model_server``, or ``serve_model()`` from Python). Needs the
``model`` extra: ``pip install 'kestrun[model]'``."""

from .defaults import DEFAULT_MODEL

__all__ = ["DEFAULT_MODEL", "ServedModel", "serve_model"]


def __getattr__(name: str):
    # llama.cpp and numpy load only when a server is made, so importing the package (for
    # its defaults, or to say the extra is missing) stays cheap.
    if name in ("serve_model", "ServedModel"):
        from . import server

        return getattr(server, name)
    raise AttributeError(name)
