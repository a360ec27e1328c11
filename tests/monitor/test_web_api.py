"""The monitoring page's JSON API and event streams, over real ThreadEngine trees, with a plain
HTTP client."""

import gc
import json
import math
import socket
import threading
import urllib.parse

import pytest

from kestrun.core import NodeStatus

from .web_helpers import (  # noqa: F401  (fixtures)
    SHOWS_WITHIN,
    WAIT,
    EventStream,
    get_json,
    page,
    request,
    trees,
    wait_until,
)

pytest.importorskip("aiohttp", reason="the monitoring page needs aiohttp (the monitor extra)")


def core_has(method):
    from kestrun import _core

    return hasattr(_core.TreeObserver, method)


def table(url):
    return {row["tree_id"]: row for row in get_json(url, "/api/trees")["trees"]}


def listed(url, *tree_ids):
    def found():
        rows = table(url)
        return rows if all(i in rows for i in tree_ids) else None

    return wait_until(found, "trees %s in the table" % (tree_ids,))


def test_table_lists_each_tree_with_its_status_and_running_path(trees, page):
    trees.add("held")
    trees.add("done")
    trees.finish("done", NodeStatus.FAILURE)
    trees.engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree></root>', "fresh")
    server = page()
    rows = listed(server.url, "held", "done", "fresh")
    held, done, fresh = rows["held"], rows["done"], rows["fresh"]
    assert (held["status"], held["idle"], held["tick_count"]) == ("RUNNING", False, 1)
    assert held["running_path"] == ["top", "hold"]
    assert held["running_since"] is not None and held["last_tick_began"] is not None
    # a finished run leaves the root IDLE; the row says how the run ended
    assert (done["status"], done["idle"], done["tick_count"], done["running_path"]) == ("FAILURE", True, 2, [])
    assert (fresh["status"], fresh["tick_count"], fresh["last_tick_began"]) == ("IDLE", 0, None)
    assert len({held["key"], done["key"], fresh["key"]}) == 3


def test_a_tick_that_does_not_return_shows_the_node_it_is_in(trees, page):
    release = threading.Event()
    trees.engine.register_action_behavior("Block", lambda node: NodeStatus.SUCCESS if release.wait(WAIT)
                                          else NodeStatus.FAILURE, [])
    trees.engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="M"><Sequence name="top"><AlwaysSuccess/>'
        '<Block name="block"/></Sequence></BehaviorTree></root>', "blocked")
    tick = threading.Thread(target=trees.engine.tick_once, args=("blocked",), daemon=True)
    server = page(interval=0.05)
    tick.start()
    try:
        row = wait_until(lambda: (r := table(server.url).get("blocked")) and r["in_tick"] and r,
                         "the long tick in the table")
        assert (row["status"], row["running_path"], row["ticking"]) == ("RUNNING", ["top", "block"], True)
    finally:
        release.set()
        tick.join(WAIT)
    row = wait_until(lambda: (r := table(server.url)["blocked"]) and not r["ticking"] and r, "the tick's end")
    assert (row["status"], row["running_path"], row["in_tick"]) == ("SUCCESS", [], False)


def test_the_same_id_in_two_engines_gives_two_rows_told_apart_by_engine(trees, page):
    from .web_helpers import Trees

    other = Trees()
    try:
        trees.add("twin")
        other.add("twin", ticks=3)
        server = page()

        def twins():
            found = [r for r in get_json(server.url, "/api/trees")["trees"] if r["tree_id"] == "twin"]
            return found if len(found) == 2 else None

        first, second = sorted(wait_until(twins, "both twins"), key=lambda r: r["tick_count"])
        assert first["engine"] != second["engine"]
        for row in (first, second):
            snap = get_json(server.url, "/api/trees/twin?" + urllib.parse.urlencode({"engine": row["engine"]}))
            assert snap["tick_count"] == row["tick_count"]
            assert get_json(server.url, "/api/trees/_?key=" + row["key"])["tick_count"] == row["tick_count"]
    finally:
        other.close()


# ids that a careless route splits, decodes twice or shows as markup
ODD_IDS = ["a/b", "x?y#z", "100%", "<b>bold</b> & 'q'", "über baum", "a%2Fb", "..", " "]


@pytest.mark.parametrize("tree_id", ODD_IDS)
def test_any_tree_id_reaches_its_tree(trees, page, tree_id):
    trees.add(tree_id, ticks=2)
    server = page()
    row = listed(server.url, tree_id)[tree_id]
    path = "/api/trees/" + urllib.parse.quote(tree_id, safe="")
    if tree_id == "..":  # a path segment URL parsers fold away: named by its key
        path = "/api/trees/_?key=" + row["key"]
    snap = get_json(server.url, path)
    assert (snap["tree_id"], snap["tick_count"], snap["key"]) == (tree_id, 2, row["key"])
    if core_has("xml"):
        status, _, xml = request(server.url, path.replace("?", "/xml?") if "?" in path else path + "/xml")
        assert status == 200 and b'_uid="3"' in xml


@pytest.mark.parametrize("view", ["", "/xml", "/blackboard", "/events"])
def test_unknown_tree_is_a_json_404(page, view):
    server = page()
    body = get_json(server.url, "/api/trees/%3Cnope%3E" + view, expect=404)
    assert body["tree_id"] == "<nope>" and body["error"]
    assert get_json(server.url, "/api/trees/_" + view + "?key=t999999", expect=404)["key"] == "t999999"


def test_snapshot_and_xml_come_from_the_observation_layer(trees, page):
    import kestrun.monitor as monitor

    trees.add("shape")
    server = page()
    listed(server.url, "shape")
    snap = get_json(server.url, "/api/trees/shape")
    expected = monitor.snapshot(trees.engine, "shape")
    assert [(n["uid"], n["name"], n["status"], n["was"], n["parent"]) for n in snap["nodes"]] == [
        (n["uid"], n["name"], n["status"].name, n["was"] and n["was"].name, n["parent"]) for n in expected["nodes"]]
    if not core_has("xml"):
        return
    status, headers, xml = request(server.url, "/api/trees/shape/xml")
    assert status == 200 and headers["content-type"].startswith("application/xml")
    assert xml.decode() == monitor.tree_xml(trees.engine, "shape")


def test_blackboard_values_arrive_as_the_observation_layer_gives_them(trees, page):
    if not core_has("blackboards"):
        pytest.skip("this build of the core reads no blackboards")
    trees.add("board")
    for key, value in [("n", 7), ("x", 1.5), ("flag", True), ("text", "<i>hi</i>"), ("nan", math.nan),
                       ("obj", object())]:
        trees.engine.set_blackboard_data("board", key, value)
    server = page()
    listed(server.url, "board")
    boards = get_json(server.url, "/api/trees/board/blackboard")
    entries = boards["Main"]
    assert (entries["n"], entries["x"], entries["flag"], entries["text"]) == (7, 1.5, True, "<i>hi</i>")
    assert entries["nan"] == "nan"  # JSON has no NaN: sent as text, the page still parses
    assert entries["obj"].startswith("<object object")


def test_responses_carry_the_page_policy_and_the_api_is_not_cached(page):
    server = page()
    status, headers, body = request(server.url, "/")
    assert status == 200 and headers["content-type"].startswith("text/html")
    policy = headers["content-security-policy"]
    assert policy.startswith("default-src 'self'") and "'unsafe-inline'" not in policy
    assert b"<script src" not in body and b"http://" not in body.replace(b"http://www.w3.org/2000/svg", b"")
    for path in ("/api/trees", "/api/trees/none"):
        _, headers, _ = request(server.url, path)
        assert headers["cache-control"] == "no-store"
        assert headers["x-content-type-options"] == "nosniff"


@pytest.mark.parametrize("host, needs_token", [("127.0.0.1", False), ("localhost", False), ("127.0.0.2", True)])
def test_a_token_is_required_unless_bound_to_loopback_by_name(page, host, needs_token):
    server = page(host)
    assert (server.token is not None) == needs_token
    assert ("token=" in server.url) == needs_token
    assert request(server.url, "/api/trees")[0] == 200  # the URL as given works
    bare = server.url.split("?", 1)[0]
    for path in ("/", "/api/trees", "/api/events", "/api/trees/x/events", "/api/trees/x"):
        stream = EventStream(bare, path)  # reads only the head: a stream that was let in stays open
        stream.close()
        if needs_token:
            assert stream.status == 401
            # One character off (a token may end in "A" already: then "B").
            wrong = server.token[:-1] + ("B" if server.token.endswith("A") else "A")
            assert request(bare, "/api/trees?token=" + wrong)[0] == 401
        else:
            assert stream.status in (200, 404)
    if needs_token:
        assert "token" in json.loads(request(bare, "/api/trees")[2])["error"]


def test_without_a_token_a_foreign_host_name_is_refused(page):
    server = page()
    status, _, _ = request(server.url, "/api/trees", headers={"Host": "evil.example:%d" % server.port})
    assert status == 403


def test_table_stream_starts_whole_then_sends_only_changes(trees, page):
    trees.add("mover")
    trees.add("still")
    server = page(interval=0.05)
    listed(server.url, "mover", "still")
    stream = EventStream(server.url, "/api/events")
    try:
        assert stream.status == 200 and stream.headers["content-type"].startswith("text/event-stream")
        reset = stream.next("reset")
        keys = {row["tree_id"]: row["key"] for row in reset["trees"]}
        trees.finish("mover")
        diff = stream.next("diff", lambda d: any(u["key"] == keys["mover"] for u in d["upsert"]), SHOWS_WITHIN)
        change = next(u for u in diff["upsert"] if u["key"] == keys["mover"])
        assert change["status"] == "SUCCESS" and change["tick_count"] == 2
        assert "tree_id" not in change and "node_count" not in change  # only what changed
        assert keys["still"] not in {u["key"] for u in diff["upsert"]}
        trees.engine.stop_tree("mover")
        stream.next("diff", lambda d: keys["mover"] in d["remove"], SHOWS_WITHIN)
    finally:
        stream.close()


def test_blackboard_objects_arrive_as_json_or_through_their_encoder(trees, page):
    from kestrun import monitor

    class Pose:
        def __init__(self, x, y):
            self.x, self.y = x, y

    class Opaque:
        def __repr__(self):
            return "<opaque>"

    monitor.register_value_encoder(Pose, lambda pose: {"x": pose.x, "y": pose.y})
    trees.add("objects")
    values = {"robot": {"name": "unit 1", "zone": "A", "legs": [1, 2.5, None]}, "pair": (1, "two"),
              "pose": Pose(3, 4), "poses": [Pose(0, 1)], "opaque": Opaque(), "nested": {"deep": Opaque()}}
    for key, value in values.items():
        trees.engine.set_blackboard_data("objects", key, value)
    server = page(interval=0.05)
    listed(server.url, "objects")
    expected = {"robot": {"name": "unit 1", "zone": "A", "legs": [1, 2.5, None]}, "pair": [1, "two"],
                "pose": {"x": 3, "y": 4}, "poses": [{"x": 0, "y": 1}], "opaque": "<opaque>",
                "nested": {"deep": "<opaque>"}}
    entries = get_json(server.url, "/api/trees/objects/blackboard")["Main"]
    assert {k: entries[k] for k in expected} == expected
    stream = EventStream(server.url, "/api/trees/objects/events")
    try:
        board = stream.next("full")["blackboard"]["Main"]
    finally:
        stream.close()
    assert {k: board[k] for k in expected} == expected


def test_tree_stream_sends_the_tree_then_its_status_changes(trees, page):
    trees.add("watched")
    server = page(interval=0.05)
    key = listed(server.url, "watched")["watched"]["key"]
    stream = EventStream(server.url, "/api/trees/watched/events")
    try:
        full = stream.next("full")
        assert full["key"] == key
        assert [n["name"] for n in full["nodes"]] == ["top", "first", "hold", "last"]
        assert full["codes_all"] == [1, 2, 1, 0]  # RUNNING, SUCCESS, RUNNING, IDLE
        trees.finish("watched")
        diff = stream.next("diff", lambda d: "codes" in d or "codes_all" in d, SHOWS_WITHIN)
        codes = list(full["codes_all"])
        for index, code in diff.get("codes", []):
            codes[index] = code
        assert diff.get("codes_all", codes) == [12, 12, 12, 12]
        if core_has("record"):
            seen = list(diff.get("transitions", []))
            while [3, "SUCCESS"] not in [t[1:] for t in seen]:
                seen += stream.next("diff", lambda d: "transitions" in d, SHOWS_WITHIN)["transitions"]
            assert all(isinstance(at, float) and at > 1e9 for at, _, _ in seen)  # epoch seconds
        trees.engine.stop_tree("watched")
        assert stream.next("gone", timeout=SHOWS_WITHIN) == {"gone": True}
        assert list(stream.events()) == []  # and the stream ends
    finally:
        stream.close()


def test_watching_sends_no_command_to_any_tree(trees, page):
    trees.add("quiet")
    sent = []
    original = trees.engine._send_command

    def counting(*args, **kwargs):
        sent.append(args)
        return original(*args, **kwargs)

    trees.engine._send_command = counting
    server = page(interval=0.02)
    listed(server.url, "quiet")
    streams = [EventStream(server.url, "/api/events"), EventStream(server.url, "/api/trees/quiet/events")]
    try:
        streams[0].next("reset")
        streams[1].next("full")
        for path in ("/api/trees/quiet", "/api/trees/quiet/xml", "/api/trees/quiet/blackboard"):
            request(server.url, path)
        wait_until(lambda: server._runtime.sampler.samples >= 20, "twenty reads of the trees")
    finally:
        for stream in streams:
            stream.close()
    assert sent == []
    assert trees.engine.get_tree_status("quiet")["tick_count"] == 1


def test_close_ends_open_streams_and_frees_the_port(trees, page):
    trees.add("t")
    server = page()
    stream = EventStream(server.url, "/api/events")
    stream.next("reset")
    ended = threading.Event()

    def drain():
        for _ in stream.events():
            pass
        ended.set()

    threading.Thread(target=drain, daemon=True).start()
    with server:
        pass  # leaving the block closes it
    assert server.closed
    assert ended.wait(WAIT), "an open stream outlived the server"
    stream.close()
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", server.port), timeout=WAIT).close()
    server.close()  # again: nothing happens


def test_serve_checks_its_arguments(page):
    with pytest.raises(ValueError):
        page(interval=0)
    server = page()
    with pytest.raises(OSError):
        page(port=server.port)


class RemoteEngine:
    """An engine of another kind, seen through its snapshots only (as RayEngine shows its trees)."""

    def __init__(self):
        self.status = NodeStatus.RUNNING

    def _monitor_tree_ids(self):
        return ["remote"]

    def _monitor_snapshot(self, tree_id):
        if tree_id != "remote":
            raise ValueError(f"行为树ID {tree_id} 不存在")
        running = self.status == NodeStatus.RUNNING
        status, was = (NodeStatus.RUNNING, None) if running else (NodeStatus.IDLE, self.status)
        nodes = [{"uid": uid, "name": name, "id": name.title(), "kind": kind, "status": status, "was": was,
                  "parent": parent} for uid, name, kind, parent in ((1, "root", "Control", None), (2, "far", "Action", 1))]
        return {"tree_id": "remote", "status": status, "tick_count": 5, "ticking": False, "current": None,
                "last_tick_began": 1.0e9, "last_tick_seconds": 0.001, "nodes": nodes}

    def _monitor_blackboard(self, tree_id, names):
        return {"Remote": {"where": "elsewhere"}}


def test_trees_of_other_engines_are_read_through_their_snapshots(page):
    import kestrun.monitor as monitor

    remote = RemoteEngine()
    monitor.add_source(remote)
    server = page(interval=0.05)
    row = listed(server.url, "remote")["remote"]
    assert (row["status"], row["running_path"], row["tick_count"]) == ("RUNNING", ["root", "far"], 5)
    assert get_json(server.url, "/api/trees/remote/blackboard") == {"Remote": {"where": "elsewhere"}}
    assert get_json(server.url, "/api/trees/remote")["nodes"][1]["status"] == "RUNNING"
    assert "tree_xml" in get_json(server.url, "/api/trees/remote/xml", expect=500)["error"]
    remote.status = NodeStatus.FAILURE
    wait_until(lambda: table(server.url)["remote"]["status"] == "FAILURE", "the remote tree's failure")
    del remote
    gc.collect()
    wait_until(lambda: "remote" not in table(server.url), "the remote tree leaving with its engine")


def test_a_stream_that_falls_behind_is_started_over_not_queued_without_end():
    from kestrun.monitor._web_routes import Hub, _Stream
    from kestrun.monitor._web_sampler import Sample

    class Quiet:
        def want_full(self, key):
            self.asked = key

    sampler = Quiet()
    hub = Hub(sampler)
    table, tree = _Stream(), _Stream()
    tree.ready = True
    hub.table_streams.add(table)
    hub.tree_streams["t1"] = {tree}
    for n in range(100):  # nobody reads either stream
        hub.publish(Sample(float(n), '{"n":%d}' % n, [{"key": "t1", "n": n}], {"t1": ('{"d":%d}' % n, None)}))
    assert table.queue.qsize() < 40 and tree.queue.qsize() < 40
    assert b"event: reset" in table.queue.get_nowait()  # a whole table, then what followed it
    assert not tree.ready and sampler.asked == "t1"  # the tree's stream waits for a full message
