"""The page's writes (breakpoints) and its recordings, through the API with a plain HTTP client:
what a write needs, what a refused one leaves, and which files a name can reach."""

import json
import os
import threading

import pytest

from kestrun.core import NodeStatus
from kestrun.monitor import btlog

from .web_helpers import (  # noqa: F401  (fixtures)
    BTCPP_RECORDS,
    SHOWS_WITHIN,
    WAIT,
    get_json,
    page,
    request,
    trees,
    wait_until,
    write_btcpp_log,
)

pytest.importorskip("aiohttp", reason="the monitoring page needs aiohttp (the monitor extra)")

PATH = "/api/trees/%s/breakpoints"


def write(server, tree_id, body, method="POST", suffix="", headers=None, secret=True):
    sent = dict(headers or {})
    if secret:
        sent["X-Kestrun-Debug"] = server.debug_secret
    status, _, data = request(server.url, PATH % tree_id + suffix, sent, method, body)
    return status, json.loads(data)


def breakpoints(server, tree_id):
    return get_json(server.url, PATH % tree_id)["breakpoints"]


def paused_row(server, tree_id):
    for row in get_json(server.url, "/api/trees")["trees"]:
        if row["tree_id"] == tree_id:
            return row.get("paused")
    return None


class Tick:
    """One tick of a tree on a thread of its own, its result waited for with a bound."""

    def __init__(self, engine, tree_id):
        self.result = None
        self.thread = threading.Thread(target=self._run, args=(engine, tree_id), daemon=True)
        self.thread.start()

    def _run(self, engine, tree_id):
        self.result = engine.tick_once(tree_id)

    def join(self):
        self.thread.join(WAIT)
        assert not self.thread.is_alive(), "the tick did not end"
        return self.result


@pytest.mark.parametrize("how, then", [
    ({"status": "FAILURE"}, NodeStatus.FAILURE),  # the node's result given: the Sequence fails
    ({"status": None}, NodeStatus.RUNNING),       # its own tick: the held node runs on
    ("remove", NodeStatus.RUNNING),               # the breakpoint removed: its own tick too
])
def test_a_breakpoint_pauses_the_tree_until_continued_or_removed(trees, page, how, then):
    trees.add("paused", ticks=0)
    server = page(interval=0.05, allow_debug=True)
    wait_until(lambda: paused_row(server, "paused") is not None, "the tree listed")
    own = {"Origin": "http://127.0.0.1:%d" % server.port, "Sec-Fetch-Site": "same-origin"}
    status, answer = write(server, "paused", {"uid": 3, "position": "pre"}, headers=own)
    assert status == 200, answer
    assert answer["breakpoints"] == [{"uid": 3, "position": "pre", "paused": False}]
    tick = Tick(trees.engine, "paused")
    wait_until(lambda: breakpoints(server, "paused") == [{"uid": 3, "position": "pre", "paused": True}],
               "the tree paused at the breakpoint")
    wait_until(lambda: paused_row(server, "paused") == [3], "the row saying so", timeout=SHOWS_WITHIN)
    assert tick.thread.is_alive()
    if how == "remove":
        status, answer = write(server, "paused", {"uid": 3, "position": "pre"}, "DELETE")
        assert (status, answer["breakpoints"]) == (200, [])
    else:
        status, answer = write(server, "paused", {"uid": 3, **how}, suffix="/continue")
        assert status == 200, answer
    assert tick.join() is then
    wait_until(lambda: paused_row(server, "paused") == [], "the row no longer paused", timeout=SHOWS_WITHIN)


@pytest.mark.parametrize("allow, headers, secret", [
    (True, {}, False),                                             # no secret
    (True, {"X-Kestrun-Debug": "guess"}, False),                   # a wrong one
    (True, {"Origin": "http://evil.example"}, True),               # another site's page
    (True, {"Origin": "null"}, True),                              # a sandboxed or file page
    (True, {"Sec-Fetch-Site": "cross-site"}, True),                # what the browser says of it
    (True, {"Cookie": "X-Kestrun-Debug=%s"}, False),               # the secret as a cookie
    (False, {}, True),                                             # the program allowed no writes
])
def test_a_write_without_what_it_needs_is_refused_and_changes_nothing(trees, page, allow, headers, secret):
    trees.add("guarded", ticks=0)
    server = page(allow_debug=allow)
    wait_until(lambda: paused_row(server, "guarded") is not None, "the tree listed")
    headers = {k: v.replace("%s", server.debug_secret) for k, v in headers.items()}
    for method, suffix, body in [("POST", "", {"uid": 3, "position": "pre"}),
                                 ("DELETE", "", {"uid": 3, "position": "pre"}),
                                 ("POST", "/continue", {"uid": 3, "status": None}),
                                 ("POST", "?X-Kestrun-Debug=" + server.debug_secret, {"uid": 2, "position": "pre"})]:
        status, answer = write(server, "guarded", body, method, suffix, headers, secret)
        assert status == 403 and "error" in answer, (method, suffix, status, answer)
    assert breakpoints(server, "guarded") == []
    assert Tick(trees.engine, "guarded").join() is NodeStatus.RUNNING  # nothing paused it


def test_the_secret_is_handed_only_to_a_page_that_may_write(page):
    for allow in (False, True):
        server = page(allow_debug=allow)
        _, _, body = request(server.url)
        assert (server.debug_secret.encode() in body) is allow
        assert len(server.debug_secret) >= 32


@pytest.mark.parametrize("path, body, status", [
    ("/api/trees/nobody/breakpoints", {"uid": 1, "position": "pre"}, 404),
    ("/api/trees/bad/breakpoints", {"uid": 99, "position": "pre"}, 404),
    ("/api/trees/bad/breakpoints", {"uid": 1, "position": "middle"}, 400),
    ("/api/trees/bad/breakpoints", {"uid": "1", "position": "pre"}, 400),
    ("/api/trees/bad/breakpoints", ["uid", 1], 400),
    ("/api/trees/bad/breakpoints/continue", {"uid": 1, "status": "RUNNING"}, 400),
    ("/api/trees/bad/breakpoints/continue", {"uid": 1, "status": None}, 409),  # not paused
    ("/api/trees/bad/elsewhere", {"uid": 1}, 404),
    ("/api/trees/%ff/breakpoints", {"uid": 1, "position": "pre"}, 400),
    ("/api/trees/bad/breakpoints", {"uid": 1, "position": "pre", "pad": "x" * 5000}, 413),
])
def test_bad_writes_are_json_errors(trees, page, path, body, status):
    trees.add("bad", ticks=0)
    server = page(allow_debug=True)
    wait_until(lambda: paused_row(server, "bad") is not None, "the tree listed")
    got, headers, data = request(server.url, path, {"X-Kestrun-Debug": server.debug_secret}, "POST", body)
    assert got == status, data
    assert headers["content-type"].startswith("application/json") and "error" in json.loads(data)
    assert breakpoints(server, "bad") == []


# ---- recordings -------------------------------------------------------------------------------


@pytest.fixture
def folder(tmp_path, trees):
    """A folder with our own recording of a tree, a FileLogger2 file, a file of another kind, a
    broken .btlog, and (outside it) a .btlog a link points at."""
    from kestrun.monitor import FileLogger

    inside = tmp_path / "runs"
    inside.mkdir()
    trees.add("recorded", ticks=0)
    with FileLogger(trees.engine, "recorded", inside / "ours.btlog"):
        trees.engine.tick_once("recorded")
        trees.finish("recorded")
    write_btcpp_log(inside / "btcpp.btlog")
    (inside / "notes.txt").write_text("not a recording")
    (inside / "broken.btlog").write_bytes(b"BTCPP4-FileLogger2\x01\xff\xff")
    outside = tmp_path / "secret.btlog"
    write_btcpp_log(outside)
    os.symlink(outside, inside / "link.btlog")
    return inside


def test_recordings_are_the_folders_own_btlog_files(folder, page):
    server = page(recordings=folder)
    listed = get_json(server.url, "/api/recordings")["recordings"]
    assert [r["name"] for r in listed] == ["broken.btlog", "btcpp.btlog", "ours.btlog"]
    sizes = {r["name"]: r["size"] for r in listed}
    assert sizes["btcpp.btlog"] == (folder / "btcpp.btlog").stat().st_size
    started = {r["name"]: r["started"] for r in listed}
    assert started["btcpp.btlog"] == 1_700_000_000.0 and started["broken.btlog"] is None


def test_a_recording_gives_its_tree_and_every_transition(folder, page):
    server = page(recordings=folder)
    ours = get_json(server.url, "/api/recordings/ours.btlog")
    log = btlog.read(folder / "ours.btlog")
    assert (ours["xml"], ours["start_us"]) == (log.xml, log.start_us)
    assert [(t["time_us"], t["uid"], t["status"]) for t in ours["transitions"]] == [
        (at, uid, status.name) for at, uid, status in log.transitions]
    assert [n["name"] for n in ours["nodes"]] == ["top", "first", "hold", "last"]

    theirs = get_json(server.url, "/api/recordings/btcpp.btlog")
    assert [(n["uid"], n["name"], n["parent"]) for n in theirs["nodes"]] == [
        (1, "seq", None), (2, "ok", 1), (3, "sub", 1), (4, "no", 3)]
    names = ["IDLE", "RUNNING", "SUCCESS", "FAILURE", "SKIPPED"]
    assert [(t["time_us"], t["uid"], t["status"]) for t in theirs["transitions"]] == [
        (at, uid, names[code]) for at, uid, code in BTCPP_RECORDS]
    # each transition says what the node was before it
    assert [t["previous"] for t in theirs["transitions"]][:6] == ["IDLE", "IDLE", "IDLE", "IDLE", "SUCCESS",
                                                                    "FAILURE"]


@pytest.mark.parametrize("name, status", [
    ("missing.btlog", 404), ("notes.txt", 404), ("link.btlog", 404), ("..%2Fsecret.btlog", 404),
    ("%2E%2E%2Fsecret.btlog", 404), ("%2Fetc%2Fpasswd", 404), ("broken.btlog", 422),
])
def test_a_name_reaches_only_a_file_the_folder_lists(folder, page, name, status):
    server = page(recordings=folder)
    got, headers, data = request(server.url, "/api/recordings/" + name)
    assert got == status, data
    assert headers["content-type"].startswith("application/json") and "error" in json.loads(data)


def test_without_a_folder_there_are_no_recordings(page, tmp_path):
    server = page()
    assert get_json(server.url, "/api/recordings")["recordings"] == []
    get_json(server.url, "/api/recordings/any.btlog", expect=404)
    with pytest.raises(ValueError, match="not a folder"):
        page(recordings=tmp_path / "nowhere")
