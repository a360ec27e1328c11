"""Groot2's wire format (protocol 2): headers, error texts, request bodies, transition records.

Pure functions and constants, no sockets: the publisher's loop calls these to read a request
and build its reply, so what goes on the wire can be checked without a tree or a socket.
"""

from __future__ import annotations

import json
import os
import struct
import uuid
from collections.abc import Sequence
from typing import Any, NamedTuple

from kestrun.monitor._status_codes import STATUS_NAMES

PROTOCOL = 2
REQUEST_HEADER_SIZE = 6

FULLTREE = ord("T")
STATUS = ord("S")
BLACKBOARD = ord("B")
HOOK_INSERT = ord("I")
HOOK_REMOVE = ord("R")
BREAKPOINT_REACHED = ord("N")
BREAKPOINT_UNLOCK = ord("U")
HOOKS_DUMP = ord("D")
REMOVE_ALL_HOOKS = ord("A")
DISABLE_ALL_HOOKS = ord("X")
TOGGLE_RECORDING = ord("r")
GET_TRANSITIONS = ord("t")

# Requests whose body travels in a second frame.
WITH_BODY = frozenset({BLACKBOARD, HOOK_INSERT, HOOK_REMOVE, BREAKPOINT_UNLOCK, TOGGLE_RECORDING})

# The monitor shows these texts to its user; they are the ones Groot2 knows.
WRONG_HEADER = "wrong request header"
NOT_RECOGNIZED = "Request not recognized"
TWO_PARTS = "must be 2 parts message"
NODE_NOT_FOUND = "Node ID not found"

# Not one of Groot2's texts: no publisher of its own ever refuses a size.
TOO_LARGE = "request body too large"

# The largest frame a publisher takes: ZMQ_MAXMSGSIZE on its REP socket, so that libzmq drops
# the connection of a peer announcing a bigger one before it keeps any of it. Groot2 sends
# one hook (about 110 bytes of JSON), an unlock or a few blackboard names at a time; 4 MiB
# still holds a scripted array setting both hooks of every node of a 16,000-node tree.
MAX_FRAME_BYTES = 4 << 20
# A body is also measured against its tree before it is decoded or split, since decoding
# multiplies it (a JSON array of empty objects takes some twenty times its bytes): room for
# two hooks a node (before and after its tick), and never less than the minimum.
BODY_BYTES_A_NODE = 256
MIN_BODY_LIMIT = 64 << 10

# A BLACKBOARD reply that names no known blackboard: MessagePack's nil.
MSGPACK_NIL = b"\xc0"

# Groot2 keeps this many transitions between two GET_TRANSITIONS requests.
MAX_TRANSITIONS = 1000

_HEADER = struct.Struct("<BBI")
_US_MASK = (1 << 48) - 1


class RequestError(Exception):
    """A request that gets the two-frame error reply; the message is its second frame."""


def tree_uuid() -> bytes:
    """A random version-4 UUID, the 16 bytes a publisher puts in every reply."""
    return uuid.uuid4().bytes


def parse_header(frame: bytes) -> tuple[int, int]:
    """(type, request id) of a request's first frame; the protocol byte is not checked."""
    if len(frame) != REQUEST_HEADER_SIZE:
        raise RequestError(WRONG_HEADER)
    _protocol, kind, request_id = _HEADER.unpack(frame)
    return kind, request_id


def body_limit(node_count: int) -> int:
    """The most bytes a request body may have for a tree of `node_count` nodes."""
    return min(MAX_FRAME_BYTES, max(MIN_BODY_LIMIT, BODY_BYTES_A_NODE * node_count))


def check_body_size(body: bytes, node_count: int) -> None:
    """Refuses a body too large for the tree, before anything decodes it."""
    limit = body_limit(node_count)
    if len(body) > limit:
        raise RequestError(f"{TOO_LARGE}: {len(body)} bytes, at most {limit} for this tree")


def reply_header(kind: int, request_id: int, tree_id: bytes) -> bytes:
    return _HEADER.pack(PROTOCOL, kind, request_id) + tree_id


def breakpoint_notice(uid: int) -> list[bytes]:
    """The PUB message announcing that node `uid` reached a breakpoint."""
    request_id = int.from_bytes(os.urandom(4), "little")
    return [_HEADER.pack(PROTOCOL, BREAKPOINT_REACHED, request_id), str(uid).encode()]


def error_reply(message: str) -> list[bytes]:
    return [b"error", message.encode()]


def blackboard_names(body: bytes) -> list[str]:
    """The `;`-separated names of a BLACKBOARD request (empty pieces dropped)."""
    return [name for name in body.decode("utf-8", "replace").split(";") if name]


def encode_transitions(records: Sequence[tuple[int, int, Any]]) -> bytes:
    """9 bytes a record: 6 bytes of µs since the recording began, u16 uid, u8 status (a
    NodeStatus or its number)."""
    out = bytearray()
    for micros, uid, status in records:
        out += (micros & _US_MASK).to_bytes(6, "little")
        out += struct.pack("<HB", uid, int(getattr(status, "value", status)))
    return bytes(out)


# --- JSON bodies ---------------------------------------------------------------------------
# Messages follow the JSON library BehaviorTree.CPP uses, so a monitor that shows them reads
# the same kind of text from either publisher.


def parse_json(body: bytes) -> Any:
    try:
        return json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise RequestError(f"parse error: {exc}") from None


def _field(obj: Any, key: str, kind: type) -> Any:
    if not isinstance(obj, dict):
        raise RequestError(f"cannot use at() with {_json_type(obj)}")
    if key not in obj:
        raise RequestError(f"key '{key}' not found")
    value = obj[key]
    ok = isinstance(value, kind) and not (kind is int and isinstance(value, bool))
    if not ok:
        raise RequestError(f"type must be {_json_name(kind)}, but is {_json_type(value)}")
    return value


def _json_name(kind: type) -> str:
    return {int: "number", bool: "boolean", str: "string"}[kind]


def _json_type(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "string"
    if isinstance(value, list):
        return "array"
    return "object"


def _uid(obj: Any, uids: frozenset[int]) -> int:
    uid: int = _field(obj, "uid", int)
    if uid not in uids:
        raise RequestError(NODE_NOT_FOUND)
    return uid


def _choice(obj: Any, key: str) -> int:
    value: int = _field(obj, key, int)
    if value not in (0, 1):
        raise RequestError(f"{key} must be 0 or 1, not {value}")
    return value


def status_from_name(name: str) -> int:
    """A status name as a hook's JSON writes it (`SUCCESS`, ...) to its number."""
    try:
        return STATUS_NAMES.index(name)
    except ValueError:
        raise RequestError(f'Cannot convert this to NodeStatus: "{name}"') from None


class Hook(NamedTuple):
    uid: int
    position: int
    mode: int
    once: bool
    desired_status: int
    enabled: bool


def parse_hooks(body: bytes, uids: frozenset[int]) -> list[Hook]:
    """The hooks of a HOOK_INSERT body (one JSON object or an array of them), all checked
    before any is applied."""
    data = parse_json(body)
    items = data if isinstance(data, list) else [data]
    return [
        Hook(
            uid=_uid(item, uids),
            position=_choice(item, "position"),
            mode=_choice(item, "mode"),
            once=_field(item, "once", bool),
            desired_status=status_from_name(_field(item, "desired_status", str)),
            enabled=_field(item, "enabled", bool),
        )
        for item in items
    ]


def parse_hook_key(body: bytes, uids: frozenset[int]) -> tuple[int, int]:
    """(uid, position) of a HOOK_REMOVE body."""
    data = parse_json(body)
    return _uid(data, uids), _choice(data, "position")


def parse_unlock(body: bytes, uids: frozenset[int]) -> tuple[int, int, int, bool]:
    """(uid, position, desired status, remove) of a BREAKPOINT_UNLOCK body. Groot2 sends
    SUCCESS or FAILURE; anything else lets the node go as SKIPPED."""
    data = parse_json(body)
    uid = _uid(data, uids)
    name = _field(data, "desired_status", str)
    position = _choice(data, "position")
    remove = _field(data, "remove_when_done", bool)
    status = {"SUCCESS": 2, "FAILURE": 3}.get(name, 4)
    return uid, position, status, remove


def dump_hooks(hooks: list[dict[str, Any]]) -> bytes:
    """HOOKS_DUMP's reply: a JSON array, keys sorted and no spaces, as Groot2 gets it."""
    out = []
    for hook in hooks:
        status = hook["desired_status"]
        out.append(
            {
                "enabled": bool(hook["enabled"]),
                "uid": int(hook["uid"]),
                "mode": int(hook["mode"]),
                "once": bool(hook["once"]),
                "desired_status": getattr(status, "name", status),
                "position": int(hook["position"]),
            }
        )
    return json.dumps(out, sort_keys=True, separators=(",", ":")).encode()
