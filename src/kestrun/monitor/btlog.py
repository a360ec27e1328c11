"""The `.btlog` file of BehaviorTree.CPP's FileLogger2, which Groot2 replays.

Layout, little-endian throughout:
    18 bytes   "BTCPP4-FileLogger2" (ASCII, no NUL)
    1 byte     protocol, 1
    int32      N, the length of the XML
    N bytes    the tree XML with every node's `_uid` (the text Groot2 gets for the tree)
    int64      the logger's start, µs since the epoch
    9 bytes    per transition: µs since the start (low 48 bits), u16 uid, u8 new status
               (its code in `_status_codes.STATUS_NAMES`, NodeStatus's own value)
There is no count and no footer: the records run to the end of the file.
"""

from __future__ import annotations

import struct
from collections.abc import Iterable
from pathlib import Path
from typing import NamedTuple

from kestrun._core import NodeStatus

MAGIC = b"BTCPP4-FileLogger2"
PROTOCOL = 1
RECORD_SIZE = 9

_LENGTH = struct.Struct("<i")
_START = struct.Struct("<q")
# 48-bit time as its low 32 bits and high 16 bits, then uid and status: 9 bytes
_RECORD = struct.Struct("<IHHB")
_LOW_48 = (1 << 48) - 1


class Transition(NamedTuple):
    offset_us: int  # µs since the file's start
    uid: int
    status: NodeStatus


class BtLog(NamedTuple):
    xml: str
    start_us: int
    transitions: list[Transition]


def header(xml: str, start_us: int) -> bytes:
    """Everything before the first record."""
    text = xml.encode("utf-8")
    return MAGIC + bytes((PROTOCOL,)) + _LENGTH.pack(len(text)) + text + _START.pack(start_us)


def records(transitions: Iterable[tuple[int, int, NodeStatus]]) -> bytes:
    """9 bytes per `(µs since the start, uid, new status)`."""
    pack = _RECORD.pack
    out = bytearray()
    for offset_us, uid, status in transitions:
        offset_us &= _LOW_48
        out += pack(offset_us & 0xFFFFFFFF, offset_us >> 32, uid, status.value)
    return bytes(out)


def read(path: str | Path) -> BtLog:
    """Reads a `.btlog` file back; a torn last record (a file being written) is left out."""
    data = Path(path).read_bytes()
    head = len(MAGIC) + 1 + _LENGTH.size
    if len(data) < head or not data.startswith(MAGIC):
        raise ValueError(f"{path} is not a FileLogger2 (.btlog) file")
    if data[len(MAGIC)] != PROTOCOL:
        raise ValueError(f"{path}: protocol {data[len(MAGIC)]} is not {PROTOCOL}")
    (length,) = _LENGTH.unpack_from(data, len(MAGIC) + 1)
    if length < 0 or len(data) < head + length + _START.size:
        raise ValueError(f"{path} ends inside its header")
    xml = data[head : head + length].decode("utf-8")
    (start_us,) = _START.unpack_from(data, head + length)
    body = head + length + _START.size
    transitions = []
    for at in range(body, len(data) - RECORD_SIZE + 1, RECORD_SIZE):
        low, high, uid, status = _RECORD.unpack_from(data, at)
        transitions.append(Transition(low | high << 32, uid, NodeStatus(status)))
    return BtLog(xml, start_us, transitions)
