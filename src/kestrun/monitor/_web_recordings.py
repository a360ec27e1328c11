"""The recorded runs a monitoring page replays: the `.btlog` files of one folder the program named.

A name from a request is only ever looked up in the folder's listing: it is never joined into
a path, so no name reaches a file outside the folder (`..`, a link, an absolute path).
"""

from __future__ import annotations

import os
import struct
from pathlib import Path
from typing import Any

from kestrun.monitor import btlog
from kestrun.monitor._status_codes import STATUS_NAMES
from kestrun.monitor._tree_shape import nodes_of

SUFFIX = ".btlog"
# A larger file is listed but not sent: its transitions would not fit a page.
MAX_BYTES = 256 * 1024 * 1024
_HEAD = len(btlog.MAGIC) + 1 + 4


class TooLarge(Exception):
    pass


def _started_us(path: str) -> int | None:
    """The recording's start (µs since the epoch) from its header, None when it has none."""
    try:
        with open(path, "rb") as file:
            head = file.read(_HEAD)
            if len(head) < _HEAD or not head.startswith(btlog.MAGIC):
                return None
            (length,) = struct.unpack_from("<i", head, _HEAD - 4)
            if length < 0:
                return None
            file.seek(_HEAD + length)
            start = file.read(8)
    except OSError:
        return None
    return struct.unpack("<q", start)[0] if len(start) == 8 else None


class Recordings:
    """The `.btlog` files directly in `folder`."""

    def __init__(self, folder: str | os.PathLike[str]) -> None:
        path = Path(folder)
        if not path.is_dir():
            raise ValueError(f"recordings: {str(folder)!r} is not a folder")
        self.folder = str(path.resolve())

    def _entries(self) -> dict[str, os.DirEntry[str]]:
        found = {}
        with os.scandir(self.folder) as listing:
            for entry in listing:
                if entry.name.endswith(SUFFIX) and entry.is_file(follow_symlinks=False):
                    found[entry.name] = entry
        return found

    def listing(self) -> list[dict[str, Any]]:
        """[{name, size, modified, started}], by name; times in seconds since the epoch."""
        listed = []
        for name, entry in sorted(self._entries().items()):
            try:
                info = entry.stat(follow_symlinks=False)
            except OSError:
                continue
            started = _started_us(entry.path)
            listed.append({"name": name, "size": info.st_size, "modified": info.st_mtime,
                           "started": None if started is None else started / 1e6})
        return listed

    def load(self, name: str) -> dict[str, Any] | None:
        """One recording: its XML, nodes and every transition with its previous status; None
        for a name the folder does not list. ValueError for a file that is no `.btlog`."""
        entry = self._entries().get(name)
        if entry is None:
            return None
        if entry.stat(follow_symlinks=False).st_size > MAX_BYTES:
            raise TooLarge(f"{name} is larger than {MAX_BYTES // (1024 * 1024)} MiB")
        log = btlog.read(entry.path)
        current: dict[int, str] = {}
        transitions = []
        for offset_us, uid, status in log.transitions:
            now = STATUS_NAMES[int(status.value)]
            transitions.append({"time_us": offset_us, "uid": uid, "previous": current.get(uid, "IDLE"),
                                "status": now})
            current[uid] = now
        try:
            nodes = nodes_of(log.xml)
        except Exception as error:  # the XML of the file: say what is wrong with it
            raise ValueError(f"{name}: its tree XML cannot be read ({error})") from error
        return {"name": name, "start_us": log.start_us, "xml": log.xml, "nodes": nodes, "transitions": transitions}
