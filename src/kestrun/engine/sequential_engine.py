"""One behaviour tree ticked by the calling thread (see SequentialEngine's docstring)."""

from kestrun._standin_core import SequentialEngine

__all__ = ["SequentialEngine"]
