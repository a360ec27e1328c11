from kestrun._standin_core import SequentialEngine as SequentialEngine

__all__ = ["SequentialEngine"]
