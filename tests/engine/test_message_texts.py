"""The Python engines' texts against the native engine's table of messages."""

import re
from pathlib import Path

from kestrun.engine import _messages

NATIVE_TABLE = Path(__file__).resolve().parents[2] / "src" / "cpp" / "engine" / "messages.hpp"
# X(name, Level::level, "text") inside the table's X-macro
_ENTRY = re.compile(r'X\(\s*(\w+)\s*,\s*Level::\w+\s*,\s*"((?:[^"\\]|\\.)*)"\s*\)')


def native_texts() -> dict[str, str]:
    found = {name: text for name, text in _ENTRY.findall(NATIVE_TABLE.read_text(encoding="utf-8"))}
    assert len(found) >= 20, f"the table in {NATIVE_TABLE} no longer reads as X(name, level, text)"
    return found


def python_texts() -> dict[str, str]:
    return {name: value for name, value in vars(_messages).items() if name.isupper() and isinstance(value, str)}


def test_shared_texts_are_the_native_ones():
    native = native_texts()
    shared = {name: text for name, text in python_texts().items() if name not in _messages.RAY_ONLY}
    assert shared, "no shared texts found"
    assert {name: native.get(name.lower()) for name in shared} == shared


def test_ray_only_texts_are_not_in_the_native_table():
    native = native_texts()
    texts = python_texts()
    assert _messages.RAY_ONLY <= set(texts)
    assert not {name.lower() for name in _messages.RAY_ONLY} & set(native)
    assert not {texts[name] for name in _messages.RAY_ONLY} & set(native.values())
