"""An offline stand-in for an Ollama server, for demos and tests. NOT a language model."""

from .server import DEFAULT_MODELS, StandinHandle, reply_chunks, reply_text, serving, start

__all__ = ["DEFAULT_MODELS", "StandinHandle", "reply_chunks", "reply_text", "serving", "start"]
