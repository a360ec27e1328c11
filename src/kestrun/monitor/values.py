"""How the monitoring page shows a blackboard value: as JSON when it is JSON-able, through an
encoder the program registered for its type, else as its repr."""

from __future__ import annotations

import enum
import math
import threading
from typing import Any, Callable

__all__ = ["register_value_encoder", "shown"]

# Longest repr shown; longer ones are cut.
REPR_LIMIT = 400
# How deep a value is followed; deeper parts are shown as reprs.
_DEPTH = 32

_encoders: dict[type, Callable[[Any], Any]] = {}
_lock = threading.Lock()


def register_value_encoder(kind: type, encode: Callable[[Any], Any]) -> None:
    """Shows values of `kind` (and its subclasses) as `encode(value)`, which should return
    something JSON-able (dicts, lists, text, numbers); an encoder that raises or returns an
    object of its own type leaves the value shown as its repr."""
    if not isinstance(kind, type):
        raise TypeError(f"register_value_encoder needs a type, not {kind!r}")
    if not callable(encode):
        raise TypeError(f"register_value_encoder needs a callable encoder, not {encode!r}")
    with _lock:
        _encoders[kind] = encode


def _encoder(kind: type) -> Callable[[Any], Any] | None:
    if not _encoders:
        return None
    for base in kind.__mro__:
        found = _encoders.get(base)
        if found is not None:
            return found
    return None


def _repr(value: Any) -> str:
    try:
        text = repr(value)
    except Exception:
        text = "<unprintable %s>" % type(value).__name__
    return text if len(text) <= REPR_LIMIT else text[: REPR_LIMIT - 1] + "…"


def shown(value: Any, depth: int = 0) -> Any:
    """`value` as JSON can carry it. NaN and infinities, which JSON has no word for, are text."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int) and not isinstance(value, enum.Enum):
        return int(value)
    if isinstance(value, float):
        return float(value) if math.isfinite(value) else repr(value)
    encode = _encoder(type(value))
    if encode is not None:
        try:
            encoded = encode(value)
        except Exception:
            return _repr(value)
        if type(encoded) is type(value):  # an encoder that hands the value back would recurse
            return _repr(value)
        return shown(encoded, depth + 1) if depth < _DEPTH else _repr(encoded)
    if depth >= _DEPTH:
        return _repr(value)
    try:
        if isinstance(value, dict):
            return {str(k): shown(v, depth + 1) for k, v in list(value.items())}
        if isinstance(value, (list, tuple)):
            return [shown(v, depth + 1) for v in list(value)]
    except RuntimeError:  # changed by the tree's thread while it was read
        return _repr(value)
    if isinstance(value, enum.Enum):
        return value.name
    return _repr(value)
