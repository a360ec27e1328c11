"""The page as a debugger, in a real headless chromium: a recorded run replayed on its timeline,
breakpoints set and continued from the page, writes another site or a page without the secret
cannot make, ports with their values, zoom to fit and search; with screenshots of a replay and
of a paused tree."""

import json
import os
import shutil

import pytest

from kestrun.core import NodeStatus
from kestrun.monitor import btlog

from .test_web_debug import Tick, breakpoints
from .web_helpers import (  # noqa: F401  (fixtures)
    READ_NODES,
    SHOWS_WITHIN,
    WAIT,
    browser,
    page,
    rows_by_id,
    trees,
    wait_until,
    write_btcpp_log,
)
from .test_web_page import open_page

pytest.importorskip("aiohttp", reason="the monitoring page needs aiohttp (the monitor extra)")

NAMES = ("IDLE", "RUNNING", "SUCCESS", "FAILURE", "SKIPPED")


def statuses_at(log, count, start=None):
    """What the file says after its first `count` transitions: each node's status and, for an
    IDLE node, what it was before (None when it never ran or was IDLE); from `start` (uid ->
    the same pair) when given."""
    now = dict(start or {})
    for _, uid, status in log.transitions[:count]:
        before = now.get(uid, ("IDLE", None))[0]
        now[uid] = ("IDLE", None if before == "IDLE" else before) if status.name == "IDLE" else (status.name, None)
    return now


def drawn(browser):
    return {n["uid"]: (n["status"], n["was"]) for n in browser.execute_script(READ_NODES)}


def keep_screenshot(browser, tmp_path_factory, name):
    """Saves a screenshot; copied into KESTRUN_MONITOR_SCREENSHOTS (a folder, e.g. docs/) when set."""
    path = tmp_path_factory.getbasetemp() / name
    assert browser.save_screenshot(str(path))
    assert path.stat().st_size > 10_000
    target = os.environ.get("KESTRUN_MONITOR_SCREENSHOTS")
    if target:
        shutil.copyfile(path, os.path.join(target, name))
    return path


def open_tree(browser, url, tree_id, count):
    rows = open_page(browser, url, tree_id)
    browser.execute_script("document.querySelector('#rows [data-key=\"%s\"]').click()" % rows[tree_id]["key"])
    wait_until(lambda: len(browser.execute_script(READ_NODES)) == count, "the tree drawn")


def click(browser, selector):
    browser.execute_script("document.querySelector(arguments[0]).dispatchEvent(new MouseEvent('click', {bubbles: true}))",
                           selector)


# ---- replay -----------------------------------------------------------------------------------


@pytest.fixture
def recorded(tmp_path, trees):
    """A folder with a run of HELD recorded by our FileLogger and a FileLogger2 file of BehaviorTree.CPP."""
    from kestrun.monitor import FileLogger

    trees.add("recorded", ticks=0)
    with FileLogger(trees.engine, "recorded", tmp_path / "ours.btlog"):
        trees.engine.tick_once("recorded")
        trees.finish("recorded", NodeStatus.FAILURE)
        trees.engine.tick_once("recorded")
        trees.finish("recorded")
    write_btcpp_log(tmp_path / "btcpp.btlog")
    return tmp_path


def open_replay(browser, server, name, count):
    browser.get(server.url)
    wait_until(lambda: browser.execute_script("return !document.getElementById('rec-open').hidden"),
               "the recordings button")
    click(browser, "#rec-open")
    wait_until(lambda: browser.execute_script("return !!document.querySelector('[data-recording=\"%s\"]')" % name),
               "the recording listed")
    click(browser, '[data-recording="%s"]' % name)
    wait_until(lambda: len(browser.execute_script(READ_NODES)) == count, "the recorded tree drawn")


@pytest.mark.parametrize("name, count", [("ours.btlog", 4), ("btcpp.btlog", 4)])
def test_a_recording_replays_the_statuses_the_file_holds_at_each_time(browser, page, recorded, name, count):
    log = btlog.read(recorded / name)
    server = page(recordings=recorded)
    open_replay(browser, server, name, count)
    everyone = {uid: ("IDLE", None) for uid in range(1, count + 1)}
    assert drawn(browser) == everyone  # at the start: nothing has happened yet
    # scrubbed to each time the file has a record for, and to just before it
    times = [at for at, _, _ in log.transitions]
    for k, at in enumerate(times):
        for when in (at - 1, at):
            browser.execute_script("""const r = document.getElementById('tl-range');
                r.value = arguments[0]; r.dispatchEvent(new Event('input'));""", when)
            upto = sum(1 for t in times if t <= when)
            assert drawn(browser) == {**everyone, **statuses_at(log, upto)}, (when, upto)
    # stepped one transition at a time from the start
    browser.execute_script("""const r = document.getElementById('tl-range');
        r.value = 0; r.dispatchEvent(new Event('input'));""")
    start = sum(1 for t in times if t <= 0)
    for k in range(start + 1, min(len(times), start + 4) + 1):
        click(browser, "#tl-next")
        assert drawn(browser) == {**everyone, **statuses_at(log, k)}
    lines = browser.execute_script("return document.querySelectorAll('#d-trans .tr-line').length")
    assert lines == min(len(times), start + 4)  # the transitions list follows the time shown
    # played to the end at speed
    browser.execute_script("document.getElementById('tl-speed').value = '100'")
    click(browser, "#tl-play")
    wait_until(lambda: drawn(browser) == {**everyone, **statuses_at(log, len(times))}, "the end played")


def scrub(browser, when):
    browser.execute_script("""const r = document.getElementById('tl-range');
        r.value = arguments[0]; r.dispatchEvent(new Event('input'));""", when)


@pytest.mark.parametrize("limit", [None, 6])
def test_a_live_tree_recorded_from_the_page_replays_what_happened(browser, trees, page, tmp_path, limit):
    """With a `limit`, the oldest transitions go: the replay begins where the ones kept begin."""
    from kestrun.monitor import FileLogger

    trees.add("taped")  # one tick: held RUNNING in "hold"
    server = page(interval=0.05)  # a page that only watches: recording writes nothing
    open_tree(browser, server.url, "taped", 4)
    wait_until(lambda: drawn(browser)[1] == ("RUNNING", None), "the running tree drawn")
    start = drawn(browser)
    browser.execute_script("document.body.dataset.recordLimit = arguments[0]", str(limit or ""))
    with FileLogger(trees.engine, "taped", tmp_path / "truth.btlog"):  # what happened, as the tree tells it
        click(browser, "#d-record")
        trees.finish("taped", NodeStatus.FAILURE)
        trees.engine.tick_once("taped")
        trees.finish("taped")
    log = btlog.read(tmp_path / "truth.btlog")
    count = len(log.transitions)
    assert count >= 10
    wait_until(lambda: browser.execute_script("return document.getElementById('d-record').dataset.recorded")
               == str(count), "every transition recorded", timeout=SHOWS_WITHIN)
    click(browser, "#d-record")  # stop: the replay opens
    assert browser.execute_script("return document.body.classList.contains('replay')")
    kept = int(browser.execute_script("return document.getElementById('tl-time').textContent").rsplit("/", 1)[1])
    dropped = count - kept
    assert dropped == 0 if limit is None else 0 < kept <= limit
    if dropped:
        assert "the %d oldest dropped" % dropped in browser.execute_script(
            "return document.getElementById('tickline').textContent")
    # the statuses when the recording (what is left of it) began
    assert drawn(browser) == statuses_at(log, dropped, start)
    times = []  # each transition's time on the timeline
    for k in range(dropped + 1, count + 1):
        click(browser, "#tl-next")
        assert drawn(browser) == statuses_at(log, k, start), k
        times.append(browser.execute_script("return Number(document.getElementById('tl-range').value)"))
    # scrubbed to chosen times: the start, each time a transition has and just before it
    for when in [0] + [t + d for t in sorted(set(times)) for d in (-1, 0)]:
        scrub(browser, when)
        assert drawn(browser) == statuses_at(log, dropped + sum(1 for t in times if t <= when), start), when


def test_screenshot_of_a_replayed_demonstration_run(browser, page, tmp_path, tmp_path_factory):
    import threading
    import time

    from kestrun.monitor import FileLogger
    from kestrun.monitor.__main__ import _drive, _make_engine

    engine, ids = _make_engine(1)
    stop = threading.Event()
    driver = threading.Thread(target=_drive, args=(engine, ids[0], stop), daemon=True)
    try:
        with FileLogger(engine, ids[0], tmp_path / "patrol.btlog"):
            driver.start()
            time.sleep(4)  # a few seconds of the tree at work, whatever it does in them
            stop.set()
            driver.join(WAIT)
    finally:
        stop.set()
        done = threading.Event()
        threading.Thread(target=lambda: (engine.stop_all_trees(), done.set()), daemon=True).start()
        assert done.wait(WAIT)
    log = btlog.read(tmp_path / "patrol.btlog")
    assert log.transitions
    server = page(recordings=tmp_path)
    count = len({int(uid) for uid in __import__("re").findall(r'_uid="(\d+)"', log.xml)})
    open_replay(browser, server, "patrol.btlog", count)
    # the moment with the most nodes at work, for a picture worth looking at
    busiest = max(range(1, len(log.transitions) + 1),
                  key=lambda k: sum(s == "RUNNING" for s, _ in statuses_at(log, k).values()))
    at = log.transitions[busiest - 1].offset_us
    browser.execute_script("""const r = document.getElementById('tl-range');
        r.value = arguments[0]; r.dispatchEvent(new Event('input'));""", at)
    upto = sum(1 for t in log.transitions if t.offset_us <= at)
    everyone = {uid: ("IDLE", None) for uid in range(1, count + 1)}
    assert drawn(browser) == {**everyone, **statuses_at(log, upto)}
    keep_screenshot(browser, tmp_path_factory, "monitor-replay.png")


# ---- breakpoints --------------------------------------------------------------------------------


def test_a_breakpoint_set_from_the_page_pauses_the_tree_and_continue_releases_it(browser, trees, page,
                                                                                 tmp_path_factory):
    trees.add("debugged", ticks=0)
    server = page(interval=0.05, allow_debug=True)
    open_tree(browser, server.url, "debugged", 4)
    click(browser, '#canvas g[data-uid="3"]')
    wait_until(lambda: browser.execute_script("return !document.getElementById('bp-pre').disabled"),
               "the breakpoint buttons for the chosen node")
    click(browser, "#bp-pre")
    wait_until(lambda: breakpoints(server, "debugged") == [{"uid": 3, "position": "pre", "paused": False}],
               "the breakpoint set")
    tick = Tick(trees.engine, "debugged")
    wait_until(lambda: rows_by_id(browser)["debugged"]["paused"] == "3", "the row saying it is paused",
               timeout=SHOWS_WITHIN)
    wait_until(lambda: browser.execute_script(
        "return !!document.querySelector('#canvas g[data-uid=\"3\"][data-paused]') && "
        "!document.getElementById('bp-go').disabled"), "the paused node on the drawn tree", timeout=SHOWS_WITHIN)
    assert "paused" in rows_by_id(browser)["debugged"]["path"]
    assert tick.thread.is_alive()
    keep_screenshot(browser, tmp_path_factory, "monitor-paused.png")
    click(browser, "#bp-go")
    assert tick.join() is NodeStatus.RUNNING  # its own tick: Hold runs on
    wait_until(lambda: rows_by_id(browser)["debugged"]["paused"] is None, "the row no longer paused",
               timeout=SHOWS_WITHIN)
    # the breakpoint stays until removed from the page
    click(browser, "#bp-pre")
    wait_until(lambda: breakpoints(server, "debugged") == [], "the breakpoint removed")


def test_a_breakpoint_set_through_groot2_shows_as_paused_in_the_table_and_on_the_drawn_node(browser, trees, page):
    from kestrun.monitor.groot2 import Groot2Publisher

    from .groot2_monitor import Monitor

    trees.add("groot-held", ticks=0)
    server = page(interval=0.05)  # a page that only watches
    open_tree(browser, server.url, "groot-held", 4)
    with Groot2Publisher(trees.engine, "groot-held", port=0) as publisher, Monitor(publisher.port) as monitor:
        monitor.insert_hook(3)  # before "hold"
        tick = Tick(trees.engine, "groot-held")
        wait_until(lambda: rows_by_id(browser)["groot-held"]["paused"] == "3", "the row saying it is paused",
                   timeout=SHOWS_WITHIN)
        wait_until(lambda: browser.execute_script(
            "return !!document.querySelector('#canvas g[data-uid=\"3\"][data-paused]')"), "the paused node drawn",
            timeout=SHOWS_WITHIN)
        assert "paused at hold" in rows_by_id(browser)["groot-held"]["path"]
        monitor.unlock(3, "FAILURE")
        assert tick.join() is NodeStatus.FAILURE
        wait_until(lambda: rows_by_id(browser)["groot-held"]["paused"] is None and not browser.execute_script(
            "return !!document.querySelector('#canvas g[data-paused]')"), "no longer paused", timeout=SHOWS_WITHIN)


FETCH = """const done = arguments[arguments.length - 1];
fetch(arguments[0], {method: 'POST', headers: arguments[1], body: JSON.stringify({uid: 3, position: 'pre'})})
  .then(r => done(r.status), e => done('blocked'));"""


def test_writes_from_another_site_or_without_the_secret_are_refused_and_change_nothing(browser, trees, page):
    trees.add("target", ticks=0)
    server = page(allow_debug=True)
    other = page()  # another origin: the same host, another port
    wait_until(lambda: json.loads(__import__("urllib.request").request.urlopen(server.url + "api/trees", timeout=WAIT)
                                  .read())["trees"], "the tree listed")
    target = server.url + "api/trees/target/breakpoints"
    browser.get(other.url)
    browser.set_script_timeout(WAIT)
    # a request a page may send anywhere without asking: refused by its Origin
    assert browser.execute_async_script(FETCH, target, {"Content-Type": "text/plain"}) == "blocked"  # CORS hides it
    # with the secret's header the browser asks first, and the server lets no other site in
    assert browser.execute_async_script(FETCH, target, {"X-Kestrun-Debug": server.debug_secret}) == "blocked"
    assert breakpoints(server, "target") == []
    # the page itself without the header
    browser.get(server.url)
    assert browser.execute_async_script(FETCH, target, {"Content-Type": "application/json"}) == 403
    assert breakpoints(server, "target") == []
    # and with it: the page's own origin, accepted
    assert browser.execute_async_script(FETCH, target, {"X-Kestrun-Debug": server.debug_secret}) == 200
    assert breakpoints(server, "target") == [{"uid": 3, "position": "pre", "paused": False}]


def test_a_page_not_allowed_to_debug_shows_no_controls_and_every_write_is_refused(browser, trees, page):
    trees.add("watched", ticks=0)
    server = page()
    open_tree(browser, server.url, "watched", 4)
    assert browser.execute_script("return getComputedStyle(document.getElementById('debugbar')).display") == "none"
    assert browser.execute_script("return document.querySelector('meta[name=kestrun-debug]').content") == ""
    target = server.url + "api/trees/watched/breakpoints"
    assert browser.execute_async_script(FETCH, target, {"X-Kestrun-Debug": server.debug_secret}) == 403
    assert breakpoints(server, "watched") == []


# ---- nodes: ports, fit, search ------------------------------------------------------------------

REMAPPED = """<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <Sequence name="top">
      <Script name="set" code="goal := 'dock'"/>
      <SubTree ID="Go" name="go" where="{goal}"/>
    </Sequence>
  </BehaviorTree>
  <BehaviorTree ID="Go"><Drive name="drive" to="{where}"/></BehaviorTree>
</root>"""


def deep(levels, fan):
    """A tree deeper and taller than the window: `levels` nested Sequences, `fan` leaves on each."""
    inner = ""
    for level in reversed(range(levels)):
        leaves = "".join('<AlwaysSuccess name="leaf-%d-%d"/>' % (level, k) for k in range(fan))
        inner = '<Sequence name="level-%d">%s%s</Sequence>' % (level, leaves, inner)
    return '<root BTCPP_format="4"><BehaviorTree ID="Deep">%s</BehaviorTree></root>' % inner


def test_a_node_shows_its_ports_with_the_values_they_name(browser, trees, page):
    trees.engine.register_action_behavior("Drive", trees.hold, [
        {"name": "to", "type": "string", "direction": "input", "description": ""}])
    trees.engine.create_tree_from_text(REMAPPED, "remapped")
    trees.engine.tick_once("remapped")
    server = page(interval=0.05)
    open_tree(browser, server.url, "remapped", 4)
    title = "return document.querySelector('#canvas g[data-uid=\"%d\"] title').textContent"
    # the subtree's port read through its remapping, to the main tree's entry
    wait_until(lambda: "to: {where} = dock" in browser.execute_script(title % 4), "the remapped value")
    assert "uid 4" in browser.execute_script(title % 4)
    assert "where: {goal} = dock" in browser.execute_script(title % 3)
    click(browser, '#canvas g[data-uid="4"]')
    panel = browser.execute_script("return document.getElementById('d-node').textContent")
    assert "{where} = dock" in panel and "Drive" in panel


VISIBLE = """const box = document.getElementById('canvas').getBoundingClientRect();
return Array.from(document.querySelectorAll('#canvas g[data-uid]')).filter(g => {
  const r = g.querySelector('rect').getBoundingClientRect();
  return r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
}).map(g => Number(g.dataset.uid));"""


def test_fit_keeps_every_node_in_view_and_search_brings_a_node_into_it(browser, trees, page):
    trees.engine.create_tree_from_text(deep(12, 4), "deep")
    server = page()
    count = 12 * 5
    open_tree(browser, server.url, "deep", count)
    assert len(browser.execute_script(VISIBLE)) < count  # deeper and taller than the window
    click(browser, "#d-fit")
    assert sorted(browser.execute_script(VISIBLE)) == list(range(1, count + 1))
    click(browser, "#d-zoom-in")
    click(browser, "#d-zoom-in")
    click(browser, "#d-zoom-in")
    browser.execute_script("""const s = document.getElementById('d-search');
        s.value = 'leaf-11-3'; s.dispatchEvent(new Event('input'));""")
    found = browser.execute_script("return Array.from(document.querySelectorAll('#canvas g.match')).map(g => Number(g.dataset.uid))")
    assert found == [count]
    assert count in browser.execute_script(VISIBLE)
