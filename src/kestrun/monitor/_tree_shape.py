"""A tree's nodes as the XML with `_uid`s describes them (BehaviorTree.CPP's WriteTreeToXML, which
Groot2 gets and a `.btlog` file holds): what a page draws when it has no live tree to ask."""

from __future__ import annotations

import xml.etree.ElementTree as ElementTree
from typing import Any

# Attributes of a node that are not its ports.
_NOT_PORTS = frozenset(("name", "ID", "_uid", "_fullpath", "_autoremap"))
_MODEL_KINDS = ("Action", "Condition", "Control", "Decorator", "SubTree")


def _subtree_name(fullpath: str) -> str:
    """A SubTree node's name from its path of uses (`outer/inner::7` names `inner`)."""
    last = fullpath.rsplit("/", 1)[-1]
    return last.split("::", 1)[0]


def ports_of(element: ElementTree.Element) -> dict[str, str]:
    return {k: v for k, v in element.attrib.items() if k not in _NOT_PORTS}


def nodes_of(xml: str) -> list[dict[str, Any]]:
    """[{uid, name, id, kind, parent, ports, board, autoremap}] in uid order; ports as written in the XML,
    board the name of the blackboard the node reads (the main tree's ID, or the path of uses of
    the subtree it is in, as blackboards are named)."""
    root = ElementTree.fromstring(xml)
    kinds: dict[str, str] = {}
    for models in root.iter("TreeNodesModel"):
        for model in models:
            if model.tag in _MODEL_KINDS and model.get("ID"):
                kinds[model.get("ID", "")] = model.tag
    trees = root.findall("BehaviorTree")
    by_path = {}
    for tree in trees:
        by_path.setdefault(tree.get("_fullpath", ""), tree)
    main = by_path.get("") or (trees[0] if trees else None)
    nodes: dict[int, dict[str, Any]] = {}
    used: set[int] = set()

    main_board = main.get("ID", "") if main is not None else ""

    def walk(element: ElementTree.Element, parent: int | None, board: str) -> None:
        text = element.get("_uid")
        if text is None or not text.isdigit():
            for child in element:
                walk(child, parent, board)
            return
        uid = int(text)
        if uid in nodes:
            return
        tag = element.tag
        if tag == "SubTree":
            fullpath = element.get("_fullpath", "")
            node = {"uid": uid, "name": element.get("name") or _subtree_name(fullpath) or element.get("ID", tag),
                    "id": element.get("ID", tag), "kind": "SubTree"}
        else:
            node = {"uid": uid, "name": element.get("name") or tag, "id": tag, "kind": kinds.get(tag, "")}
        node["parent"] = parent
        node["ports"] = ports_of(element)
        node["board"] = board
        node["autoremap"] = element.get("_autoremap") == "true"
        nodes[uid] = node
        if tag == "SubTree":
            body = by_path.get(element.get("_fullpath", ""))
            if body is not None and id(body) not in used:
                used.add(id(body))
                for child in body:
                    walk(child, uid, element.get("_fullpath", ""))
        else:
            for child in element:
                walk(child, uid, board)

    if main is not None:
        used.add(id(main))
        for child in main:
            walk(child, None, main_board)
    return [nodes[uid] for uid in sorted(nodes)]
