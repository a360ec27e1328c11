"""Helpers of the monitoring page's tests: trees held in a known state, a bounded HTTP client,
an event-stream reader and a headless chromium.

Every wait is bounded, every socket has a timeout; the browser is the system's chromium
driven by selenium (never one downloaded at run time) and the tests that need it are
skipped, saying what to install, where it is missing.
"""

from __future__ import annotations

import http.client
import json
import os
import shutil
import threading
import time
import urllib.parse

import pytest

from kestrun.core import NodeStatus
from kestrun.engine.thread_engine import ThreadEngine

WAIT = 10.0  # seconds any wait of these tests may last at most
# How soon a change of a tree must show (the page promises 1 s; the bound is generous so that a
# loaded machine does not fail a working page, and a page that never updates still fails).
SHOWS_WITHIN = 5.0

# uid 1 top, 2 first, 3 hold, 4 last
HELD = """<root BTCPP_format="4">
  <BehaviorTree ID="Main">
    <Sequence name="top">
      <AlwaysSuccess name="first"/>
      <Hold name="hold"/>
      <Script name="last" code="done := true"/>
    </Sequence>
  </BehaviorTree>
</root>"""


class Hold:
    """A tick functor: RUNNING, or what `result` says (the test sets it around one tick)."""

    def __init__(self):
        self.result = NodeStatus.RUNNING

    def __call__(self, node):
        return self.result


class Trees:
    """A ThreadEngine whose trees run HELD; each tree is ticked by the test, never by the page."""

    def __init__(self):
        self.hold = Hold()
        self.engine = ThreadEngine()
        self.engine.register_action_behavior("Hold", self.hold, [])

    def add(self, tree_id, ticks=1):
        self.engine.create_tree_from_text(HELD, tree_id)
        for _ in range(ticks):
            self.engine.tick_once(tree_id)
        return tree_id

    def finish(self, tree_id, status=NodeStatus.SUCCESS):
        """One tick that lets the held node end with `status` (the test ticks: no race)."""
        self.hold.result = status
        try:
            return self.engine.tick_once(tree_id)
        finally:
            self.hold.result = NodeStatus.RUNNING

    def close(self):
        done = threading.Event()

        def stop():
            self.engine.stop_all_trees()
            done.set()

        threading.Thread(target=stop, daemon=True).start()
        assert done.wait(WAIT), "stopping the trees did not end"


@pytest.fixture
def trees():
    made = Trees()
    yield made
    made.close()


class _TheTestsOwn:
    """The observation layer without the trees alive before the test began. A page shows the
    rows in sight: the trees earlier suites leave in the process (hundreds of them, kept by
    engines those suites never freed) would push a browser test's own past its first rows."""

    def __init__(self, module, before):
        self._module = module
        self._before = before  # the engines themselves, so that no new one takes their address

    def trees(self):
        kept = {id(engine) for engine in self._before}
        return [(tree_id, engine) for tree_id, engine in self._module.trees() if id(engine) not in kept]

    def __getattr__(self, name):
        return getattr(self._module, name)


@pytest.fixture
def page(request):
    """Starts pages on demand (serve's arguments), all closed when the test ends. With the
    browser, the pages show the trees made during the test only (see _TheTestsOwn)."""
    from kestrun.monitor.web import serve

    started = []
    source = None
    if "browser" in request.fixturenames:
        import kestrun.monitor as monitor

        source = _TheTestsOwn(monitor, request.getfixturevalue("leftovers"))

    def start(*args, **kwargs):
        if source is not None:
            kwargs.setdefault("source", source)
        server = serve(*args, **kwargs)
        started.append(server)
        return server

    yield start
    for server in started:
        server.close(WAIT)


def wait_until(predicate, what, timeout=WAIT, every=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, f"{what} not seen within {timeout} s"
        time.sleep(every)


def request(url, path="", headers=None, method="GET", body=None):
    """(status, headers, body) of one request; `path` is joined to the server's URL, keeping
    its token; `body`, when given, is sent as JSON."""
    parts = urllib.parse.urlsplit(url)
    target = path or "/"
    if parts.query:
        target += ("&" if "?" in target else "?") + parts.query
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=WAIT)
    try:
        headers = dict(headers or {})
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers.setdefault("Content-Type", "application/json")
        connection.request(method, target, body=data, headers=headers)
        response = connection.getresponse()
        body = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, body
    finally:
        connection.close()


# A FileLogger2 file as BehaviorTree.CPP 4 writes it for this tree (Sequence "seq" of uid 1 with
# an AlwaysSuccess "ok" and a SubTree "sub" whose body is an AlwaysFailure): its XML carries no
# node model of ours, its SubTree body is named by `_fullpath`.
BTCPP_XML = """<?xml version="1.0" encoding="UTF-8"?>
<root BTCPP_format="4">
    <BehaviorTree ID="MainTree" _fullpath="">
        <Sequence name="seq" _uid="1">
            <AlwaysSuccess name="ok" _uid="2"/>
            <SubTree ID="Sub" _fullpath="sub" _uid="3"/>
        </Sequence>
    </BehaviorTree>
    <BehaviorTree ID="Sub" _fullpath="sub">
        <AlwaysFailure name="no" _uid="4"/>
    </BehaviorTree>
</root>
"""
# (µs since the start, uid, status code): one tick of it, IDLE written as 0
BTCPP_RECORDS = [(10, 1, 1), (25, 2, 2), (40, 4, 3), (41, 3, 3), (60, 2, 0), (61, 4, 0), (62, 3, 0), (70, 1, 3),
                 (90, 1, 0)]


def write_btcpp_log(path, start_us=1_700_000_000_000_000):
    """Writes the file byte by byte, as FileLogger2 lays it out (no code of ours involved)."""
    import struct

    xml = BTCPP_XML.encode()
    data = b"BTCPP4-FileLogger2" + b"\x01" + struct.pack("<i", len(xml)) + xml + struct.pack("<q", start_us)
    for at, uid, status in BTCPP_RECORDS:
        data += at.to_bytes(6, "little") + struct.pack("<HB", uid, status)
    path.write_bytes(data)
    return path


def get_json(url, path, expect=200):
    status, headers, body = request(url, path)
    assert status == expect, (status, body[:300])
    assert headers["content-type"].startswith("application/json")
    return json.loads(body)


class EventStream:
    """Reads one event stream: `next(name)` gives the data of the next event of that name."""

    def __init__(self, url, path):
        parts = urllib.parse.urlsplit(url)
        target = path + (("&" if "?" in path else "?") + parts.query if parts.query else "")
        self.connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=WAIT)
        self.connection.request("GET", target)
        self.response = self.connection.getresponse()
        self.status = self.response.status
        self.headers = {k.lower(): v for k, v in self.response.getheaders()}

    def events(self):
        name, data = "message", []
        while True:
            line = self.response.readline()  # bounded by the socket's timeout
            if not line:
                return
            line = line.decode("utf-8").rstrip("\n")
            if not line:
                if data:
                    yield name, json.loads("\n".join(data))
                name, data = "message", []
            elif line.startswith("event: "):
                name = line[7:]
            elif line.startswith("data: "):
                data.append(line[6:])

    def next(self, wanted, predicate=lambda data: True, timeout=WAIT):
        deadline = time.monotonic() + timeout
        for name, data in self.events():
            if name == wanted and predicate(data):
                return data
            assert time.monotonic() < deadline, f"no {wanted} event as wanted within {timeout} s"
        raise AssertionError("the stream ended")

    def close(self):
        self.connection.close()


# ---- the browser --------------------------------------------------------------------------------

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")
INSTALL = ("the page's browser tests need chromium and chromium-driver "
           "(apt-get install chromium chromium-driver, or `make test` as root) and selenium (the test extra)")


def _missing():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is not installed: " + INSTALL
    if not CHROMIUM or not CHROMEDRIVER:
        return "no chromium or chromedriver on PATH: " + INSTALL
    return None


@pytest.fixture(scope="module")
def browser():
    missing = _missing()
    if missing:
        pytest.skip(missing)
    os.environ.setdefault("SE_OFFLINE", "true")  # selenium must not look for a driver online
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1500,900", "--force-device-scale-factor=1"):
        options.add_argument(argument)
    driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER))
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    yield driver
    driver.quit()


# Reads the table in one call: elements re-rendered between two calls would go stale.
READ_ROWS = """return Array.from(document.querySelectorAll('#rows [data-tree-id]')).map(r =>
    ({id: r.dataset.treeId, status: r.dataset.status, text: r.children[0].firstChild.textContent,
      path: r.children[4].textContent, key: r.dataset.key, paused: r.dataset.paused || null}));"""
READ_NODES = """return Array.from(document.querySelectorAll('#canvas g[data-uid]')).map(g =>
    ({uid: Number(g.dataset.uid), status: g.dataset.status, was: g.dataset.was || null}));"""


def rows_by_id(driver):
    return {row["id"]: row for row in driver.execute_script(READ_ROWS)}
