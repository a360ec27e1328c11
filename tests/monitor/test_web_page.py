"""The monitoring page in a real headless chromium: the table, live changes, one tree drawn,
markup shown as text, the token, and a screenshot of the page over the demonstration trees."""

import json
import os
import shutil
import threading
import time

import pytest

from kestrun.core import NodeStatus

from .web_helpers import (  # noqa: F401  (fixtures)
    READ_NODES,
    SHOWS_WITHIN,
    WAIT,
    browser,
    get_json,
    page,
    rows_by_id,
    trees,
    wait_until,
)

pytest.importorskip("aiohttp", reason="the monitoring page needs aiohttp (the monitor extra)")

MARKUP = '<img src=x onerror="window.injected=1">&amp;'


def open_page(browser, url, *tree_ids):
    browser.get(url)

    def shown():
        rows = rows_by_id(browser)
        return rows if all(i in rows for i in tree_ids) else None

    return wait_until(shown, "rows of %s" % (tree_ids,))


def console_errors(browser):
    return [entry["message"] for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]


def test_every_tree_is_listed_with_its_status_and_changes_show(browser, trees, page):
    trees.add("alpha")
    trees.add("beta")
    trees.add(MARKUP, ticks=0)
    server = page()
    rows = open_page(browser, server.url, "alpha", "beta", MARKUP)
    assert {i: rows[i]["status"] for i in ("alpha", "beta", MARKUP)} == {"alpha": "RUNNING", "beta": "RUNNING",
                                                                        MARKUP: "IDLE"}
    assert rows["alpha"]["path"] == "top › hold"
    # the id with markup is text: no element made from it, nothing run
    assert rows[MARKUP]["text"] == MARKUP
    assert browser.execute_script("return document.querySelectorAll('#rows img').length + (window.injected || 0)") == 0

    trees.finish("alpha", NodeStatus.FAILURE)
    wait_until(lambda: rows_by_id(browser)["alpha"]["status"] == "FAILURE", "alpha's failure on the page",
               timeout=SHOWS_WITHIN)
    assert rows_by_id(browser)["beta"]["status"] == "RUNNING"
    trees.engine.stop_tree("beta")
    wait_until(lambda: "beta" not in rows_by_id(browser), "beta leaving the page", timeout=SHOWS_WITHIN)
    assert console_errors(browser) == []  # the policy let the page's own script and style run


def test_the_table_filters_by_status_and_id_and_sorts(browser, trees, page):
    for tree_id in ("b-run", "a-run", "c-done"):
        trees.add(tree_id)
    trees.finish("c-done")
    server = page()
    open_page(browser, server.url, "b-run", "a-run", "c-done")
    # (trees other tests left in the process may be listed too: only these three are looked at)
    order = """return Array.from(document.querySelectorAll('#rows [data-tree-id]')).map(r => r.dataset.treeId)
        .filter(id => ['a-run', 'b-run', 'c-done'].includes(id))"""
    assert browser.execute_script(order) == ["a-run", "b-run", "c-done"]
    browser.execute_script("document.querySelector('.thead [data-sort=tree_id]').click()")
    wait_until(lambda: browser.execute_script(order) == ["c-done", "b-run", "a-run"], "the order reversed")
    browser.execute_script("""const s = document.getElementById('status-filter');
        s.value = 'RUNNING'; s.dispatchEvent(new Event('change'));""")
    wait_until(lambda: sorted(browser.execute_script(order)) == ["a-run", "b-run"], "only running trees")
    browser.execute_script("""const f = document.getElementById('filter');
        f.value = 'B-'; f.dispatchEvent(new Event('input'));""")
    wait_until(lambda: browser.execute_script(order) == ["b-run"], "only b-run")


def test_ids_sort_in_natural_order(browser, trees, page):
    ids = ["patrol-101", "patrol-11", "patrol-2", "Patrol-3", "patrol-11b"]
    for tree_id in ids:
        trees.add(tree_id, ticks=0)
    server = page()
    open_page(browser, server.url, *ids)
    order = """return Array.from(document.querySelectorAll('#rows [data-tree-id]')).map(r => r.dataset.treeId)
        .filter(id => %r.includes(id))""" % ids
    assert browser.execute_script(order) == ["patrol-2", "Patrol-3", "patrol-11", "patrol-11b", "patrol-101"]


# Put in front of the page's own script: every message of the table's streams, with its stream's URL.
RECORD_STREAMS = """
window.__got = [];
const NativeEventSource = window.EventSource;
window.EventSource = function (url, options) {
  const source = new NativeEventSource(url, options);
  if (String(url).includes("/api/events"))
    for (const name of ["reset", "diff"]) source.addEventListener(name, (ev) => window.__got.push([String(url), ev.data]));
  return source;
};
"""


def keys_in(message):
    return {row["key"] for row in message.get("trees", []) + message.get("upsert", [])} | set(message.get("order", []))


def test_the_table_is_sent_only_the_rows_in_its_view_and_the_others_when_the_view_changes(browser, trees, page):
    trees.add("view-near")
    trees.add("view-far")
    server = page()
    keys = {r["tree_id"]: r["key"] for r in get_json(server.url, "/api/trees")["trees"]}
    script = browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_STREAMS})
    try:
        open_page(browser, server.url, "view-near", "view-far")
        browser.execute_script("""const f = document.getElementById('filter');
            f.value = 'view-near'; f.dispatchEvent(new Event('input'));""")
        wait_until(lambda: "view-far" not in rows_by_id(browser), "the filter applied")
        trees.finish("view-far", NodeStatus.FAILURE)
        trees.finish("view-near")
        wait_until(lambda: rows_by_id(browser)["view-near"]["status"] == "SUCCESS", "view-near's success",
                   timeout=SHOWS_WITHIN)
        filtered = [json.loads(data) for url, data in browser.execute_script("return window.__got") if "q=view-near" in url]
        assert filtered and keys["view-far"] not in set().union(*map(keys_in, filtered))
        assert keys["view-near"] in set().union(*map(keys_in, filtered))
        browser.execute_script("""const f = document.getElementById('filter');
            f.value = ''; f.dispatchEvent(new Event('input'));""")
        # its row as it is now, though nothing was sent of it while it was out of the view
        wait_until(lambda: rows_by_id(browser).get("view-far", {}).get("status") == "FAILURE", "view-far back",
                   timeout=SHOWS_WITHIN)
    finally:
        browser.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", script)


def test_scrolling_the_table_brings_the_rows_that_come_into_sight(browser, trees, page):
    ids = ["scroll-%03d" % i for i in range(160)]  # more than the rows in sight and their margin
    for tree_id in ids:
        trees.add(tree_id, ticks=0)
    server = page()
    open_page(browser, server.url, ids[0])
    assert ids[-1] not in rows_by_id(browser)
    # the table is as tall as every row would make it
    assert browser.execute_script("return document.getElementById('list').scrollHeight") >= 160 * 29
    browser.execute_script("const l = document.getElementById('list'); l.scrollTop = l.scrollHeight;")
    wait_until(lambda: ids[-1] in rows_by_id(browser) and ids[0] not in rows_by_id(browser), "the last rows")
    browser.execute_script("document.getElementById('list').scrollTop = 0")
    wait_until(lambda: ids[0] in rows_by_id(browser), "the first rows again")


def test_a_selected_tree_is_drawn_coloured_by_status_and_folds(browser, trees, page):
    trees.add("drawn")
    trees.engine.set_blackboard_data("drawn", "note", "<b>not bold</b>")
    server = page()
    rows = open_page(browser, server.url, "drawn")
    browser.execute_script("document.querySelector('#rows [data-key=\"%s\"]').click()" % rows["drawn"]["key"])
    running = [{"uid": 1, "status": "RUNNING", "was": None}, {"uid": 2, "status": "SUCCESS", "was": None},
               {"uid": 3, "status": "RUNNING", "was": None}, {"uid": 4, "status": "IDLE", "was": None}]
    wait_until(lambda: browser.execute_script(READ_NODES) == running, "the drawn tree")
    # edges: one from the root to each of its three children
    assert browser.execute_script("return document.querySelectorAll('#canvas path.edge').length") == 3

    trees.finish("drawn")
    done = [{"uid": uid, "status": "IDLE", "was": "SUCCESS"} for uid in (1, 2, 3, 4)]
    wait_until(lambda: browser.execute_script(READ_NODES) == done, "the finished tree redrawn",
               timeout=SHOWS_WITHIN)
    browser.execute_script("document.querySelector('#canvas g[data-uid=\"1\"] .fold').dispatchEvent("
                           "new MouseEvent('click', {bubbles: true}))")
    wait_until(lambda: [n["uid"] for n in browser.execute_script(READ_NODES)] == [1], "the root folded")

    from kestrun import _core

    if hasattr(_core.TreeObserver, "blackboards"):
        board = "return document.getElementById('d-board').textContent"
        wait_until(lambda: "<b>not bold</b>" in browser.execute_script(board), "the blackboard as text")
        assert browser.execute_script("return document.querySelectorAll('#d-board b').length") == 0


def test_the_page_carries_its_token_to_the_api_and_refuses_without(browser, trees, page):
    trees.add("guarded")
    server = page("127.0.0.2")
    rows = open_page(browser, server.url, "guarded")
    browser.execute_script("document.querySelector('#rows [data-key=\"%s\"]').click()" % rows["guarded"]["key"])
    wait_until(lambda: len(browser.execute_script(READ_NODES)) == 4, "the tree drawn through its own stream")
    browser.get(server.url.split("?", 1)[0])
    assert "token" in browser.execute_script("return document.body.textContent")
    assert browser.execute_script("return document.querySelectorAll('#rows [data-tree-id]').length") == 0


def test_screenshot_of_the_page_over_the_demonstration_trees(browser, page, tmp_path_factory):
    from kestrun.monitor.__main__ import _drive, _make_engine

    engine, ids = _make_engine(9)
    stop = threading.Event()
    drivers = [threading.Thread(target=_drive, args=(engine, tree_id, stop), daemon=True) for tree_id in ids]
    for thread in drivers:
        thread.start()
    try:
        server = page()
        rows = open_page(browser, server.url, *ids)
        # a moment for the trees to get going, then one tree opened
        wait_until(lambda: sum(r["status"] == "RUNNING" for r in rows_by_id(browser).values()) >= 4,
                   "running demonstration trees")
        # for a picture with more than one colour, a little while for some run to end (no check)
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline and len({r["status"] for r in rows_by_id(browser).values()}) < 3:
            time.sleep(0.2)
        browser.execute_script("document.querySelector('#rows [data-key=\"%s\"]').click()" % rows["patrol-01"]["key"])
        wait_until(lambda: len(browser.execute_script(READ_NODES)) > 10, "the patrol tree drawn")
        wait_until(lambda: browser.execute_script(
            "return document.querySelector('#canvas g[data-status=RUNNING]') !== null"), "a running node")
        deadline = time.monotonic() + 4  # and some transitions to show (no check)
        while time.monotonic() < deadline and browser.execute_script(
                "return document.querySelectorAll('#d-trans .tr-line').length") < 8:
            time.sleep(0.2)
        deadline = time.monotonic() + 4  # the opened tree at work when the picture is taken
        while time.monotonic() < deadline and not browser.execute_script(
                "return document.querySelectorAll('#canvas g[data-status=RUNNING]').length >= 3"):
            time.sleep(0.05)
        path = tmp_path_factory.getbasetemp() / "monitor-page.png"
        assert browser.save_screenshot(str(path))
        assert path.stat().st_size > 10_000
        target = os.environ.get("KESTRUN_MONITOR_SCREENSHOT")  # where to copy it, e.g. docs/monitor-page.png
        if target:
            shutil.copyfile(path, target)
        print("screenshot:", path)
    finally:
        stop.set()
        for thread in drivers:
            thread.join(WAIT)
        done = threading.Event()
        threading.Thread(target=lambda: (engine.stop_all_trees(), done.set()), daemon=True).start()
        assert done.wait(WAIT)
