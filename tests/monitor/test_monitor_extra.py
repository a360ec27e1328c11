"""Without the monitor extra, what needs it says how to install it, and the demonstration ends."""

import subprocess
import sys

import pytest

WAIT = 60.0  # a child that outlives this is a fault: the run fails, it never hangs

EXTRA = ("aiohttp", "zmq", "msgpack")


def run(code, *argv, blocked=EXTRA):
    """Runs `code` in a child where `blocked` cannot be imported, as on an install without them."""
    block = "import sys\nfor name in %r: sys.modules[name] = None\n" % (blocked,)
    return subprocess.run([sys.executable, "-c", block + code, *argv], capture_output=True, text=True,
                          timeout=WAIT)


@pytest.mark.parametrize("name, package", [("serve", "aiohttp"), ("Groot2Publisher", "zmq"),
                                           ("Groot2Publisher", "msgpack")])
def test_what_needs_the_extra_raises_saying_how_to_install_it(name, package):
    done = run("""
import kestrun.monitor
try:
    getattr(kestrun.monitor, %r)
except ImportError as error:
    print(error)
else:
    print("imported")
""" % name, blocked=(package,))
    assert done.returncode == 0, done.stderr
    assert 'pip install "kestrun[monitor]"' in done.stdout
    assert package in done.stdout


def test_the_demonstration_exits_with_the_install_line():
    done = run("import runpy\nsys.argv[0] = 'kestrun.monitor'\nrunpy.run_module('kestrun.monitor', run_name='__main__')",
               "--demo", "--port", "0")
    assert done.returncode == 1
    assert done.stderr.strip().endswith('pip install "kestrun[monitor]"')
    assert "Traceback" not in done.stderr


def test_the_demonstration_ends_when_its_page_cannot_start(tmp_path):
    done = subprocess.run([sys.executable, "-m", "kestrun.monitor", "--demo", "--port", "0", "--trees", "2",
                           "--recordings", str(tmp_path / "nowhere")], capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 1
    assert "not a folder" in done.stderr and "Traceback" not in done.stderr
