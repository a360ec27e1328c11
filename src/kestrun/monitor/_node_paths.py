"""Each node's full path, as BehaviorTree.CPP's `TreeNode::fullPath()` gives it.

A node's path is the path of the subtree instance it is in, a slash, and its name; a node
named after its registration ID gets `::uid` after it, so that unnamed nodes stay apart
(`Leaf::3/AlwaysSuccess::5`). The tree's XML already carries the path of each subtree
instance (`_fullpath` on each `<BehaviorTree>` and `<SubTree>`), so the paths are read from it.
"""

from __future__ import annotations

import xml.etree.ElementTree as ElementTree
from collections.abc import Iterable


def node_paths(xml: str, nodes: Iterable[tuple[int, str, str, str, int | None]]) -> dict[int, str]:
    """uid -> full path, for the observer's `xml()` and `nodes()` of one tree."""
    ids = {uid: node_id for uid, _, node_id, _, _ in nodes}
    paths: dict[int, str] = {}
    for block in ElementTree.fromstring(xml).iter("BehaviorTree"):
        prefix = block.get("_fullpath") or ""
        if prefix:
            prefix += "/"
        stack = list(block)
        while stack:
            element = stack.pop()
            stack.extend(element)  # a SubTree element has no children here: its tree is a block of its own
            uid_text = element.get("_uid")
            if uid_text is None:
                continue
            uid = int(uid_text)
            given = element.get("_fullpath")
            if given is not None:
                paths[uid] = given
                continue
            name = element.get("name", "")
            paths[uid] = prefix + name + (f"::{uid}" if name == ids.get(uid) else "")
    return paths
