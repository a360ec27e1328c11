"""Trees written to hurt: a tick that would never end, scripts that would hold the GIL or
all memory for ever, includes of what is no file, character references the text check
could miss. Each ends, is refused clearly, or lets other threads run; never a hang."""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

from kestrun.core import NodeStatus, TreeLoadError

from .core_helpers import tree_xml

CHILD_TIMEOUT = 45


def run_child(code, memory_limit=None):
    """Runs `code` in a child interpreter, killed past CHILD_TIMEOUT: what it printed.

    `memory_limit` (bytes) caps the child's address space, so that a fault that eats
    memory fails in the child instead of on the machine.
    """
    prelude = ""
    if memory_limit:
        prelude = f"import resource; resource.setrlimit(resource.RLIMIT_AS, ({memory_limit}, {memory_limit}))\n"
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT)
    assert done.returncode == 0, done.stderr
    return done.stdout


def another_thread_probes(call, probe, refused):
    """Runs `call` while another thread calls `probe` over and over; whether a probe
    was `refused` (raised RuntimeError saying so), which it can only be while `call` is
    in progress: proof that the GIL was handed over in the middle of `call`."""
    done = threading.Event()
    seen = []

    def probing():
        while not done.is_set() and not seen:
            try:
                probe()
            except RuntimeError as error:
                if refused in str(error):
                    seen.append(error)
            except Exception:
                pass

    prober = threading.Thread(target=probing, daemon=True)
    prober.start()
    try:
        result = call()
    finally:
        done.set()
        prober.join(10)
    assert not prober.is_alive()
    return result, bool(seen)


# ---------------------------------------------------------------- re-ticks without end

ENDLESS_WAKE_UPS = {
    "Repeat": '<Repeat num_cycles="-1"><Repeat num_cycles="2">{leaf}</Repeat></Repeat>',
    "RetryUntilSuccessful": '<RetryUntilSuccessful num_attempts="-1"><RetryUntilSuccessful num_attempts="2">'
                            "{leaf}</RetryUntilSuccessful></RetryUntilSuccessful>",
}
ENDLESS_CHILD = """
    import threading
    from kestrun.engine.sequential_engine import SequentialEngine
    engine = SequentialEngine()
    engine.create_tree_from_text({xml!r})
    print(engine.tick_once().name, [status.name for status in engine.tick_n_times(3)])
    threading.Timer(0.2, engine.interrupt).start()
    try:
        engine.tick_until_{until}()
    except Exception as error:
        print(type(error).__name__)
    engine.clear_interrupt()
    {gil_check}
"""
GIL_CHECK = """
    done = []
    def probing():
        while not done:
            try:
                engine.reset_tree()
            except RuntimeError as error:
                done.append(str(error))
    prober = threading.Thread(target=probing, daemon=True)
    prober.start()
    engine.tick_once()
    done.append("")
    prober.join(10)
    print(done[0])
"""


@pytest.mark.parametrize("decorator", ENDLESS_WAKE_UPS)
def test_a_tree_that_asks_for_re_ticks_for_ever_ends_each_call_and_can_be_stopped(decorator):
    leaf = "<AlwaysSuccess/>" if decorator == "Repeat" else "<AlwaysFailure/>"
    # A Sequence of some length makes each re-tick cost something: a tick_once lasts
    # long enough for the probing thread to be waiting for the GIL.
    body = ENDLESS_WAKE_UPS[decorator].format(leaf=f"<Sequence>{'<AlwaysSuccess/>' * 30}{leaf}</Sequence>")
    until = "failure" if decorator == "Repeat" else "success"
    out = run_child(ENDLESS_CHILD.format(xml=tree_xml(body), until=until, gil_check=GIL_CHECK.strip()))
    assert out.splitlines() == [
        "RUNNING ['RUNNING', 'RUNNING', 'RUNNING']",
        "TreeInterrupted",
        "reset_tree: the tree is being ticked",  # another thread ran inside the tick
    ]


def test_a_bounded_repeat_still_finishes_within_one_tick(engine):
    engine.create_tree_from_text(tree_xml('<Repeat num_cycles="100000"><AlwaysSuccess/></Repeat>'))
    assert engine.tick_once() is NodeStatus.SUCCESS


# ---------------------------------------------------------------- long native work and the GIL

EIGHT_MIB = "s := 'x'; " + "s := s .. s; " * 23  # 2**23 bytes


def test_a_long_script_hands_the_gil_over(engine):
    engine.create_tree_from_text(tree_xml(f'<Script code="{EIGHT_MIB + "t := s .. s; " * 120}"/>'))
    status, others_ran = another_thread_probes(engine.tick_once, engine.reset_tree, "the tree is being ticked")
    assert status is NodeStatus.SUCCESS and others_ran


def test_the_status_of_a_huge_tree_hands_the_gil_over(engine):
    engine.create_tree_from_text(tree_xml(f"<Sequence>{'<AlwaysSuccess/>' * 150000}</Sequence>"))
    engine.tick_once()
    status, others_ran = another_thread_probes(
        engine.get_tree_status, lambda: engine.create_tree_from_text("<not a tree"), "status is being read")
    assert len(status["nodes"]) == 150001 and others_ran
    engine.create_tree_from_text(tree_xml("<AlwaysFailure/>"))  # loads again once it is done
    assert engine.tick_once() is NodeStatus.FAILURE


# ---------------------------------------------------------------- memory

DOUBLING = {
    "'..' in one script": (f'<Script code="s := \'x\'; {"s := s .. s; " * 40}"/>', "'..' would make a string of"),
    "'+' in one script": (f'<Script code="s := \'x\'; {"s := s + s; " * 40}"/>', "'+' would make a string of"),
    "'+=' once per tick": ('<Sequence><Script code="s := \'x\'"/><Repeat num_cycles="40">'
                           '<Script code="s += s"/></Repeat></Sequence>', "'+=' would make a string of"),
}
MEMORY_CHILD = """
    from kestrun.core import NodeStatus
    from kestrun.engine.sequential_engine import SequentialEngine
    engine = SequentialEngine()
    engine.create_tree_from_text({xml!r})
    try:
        engine.tick_once()
    except BaseException as error:
        print(type(error).__name__, str(error)[-200:])
    engine.create_tree_from_text({small!r})
    print(engine.tick_once().name)
"""
GIB = 1024 ** 3


@pytest.mark.parametrize("body, message", DOUBLING.values(), ids=DOUBLING.keys())
def test_a_script_cannot_make_a_string_beyond_the_bound(body, message):
    out = run_child(MEMORY_CHILD.format(xml=tree_xml(body), small=tree_xml("<AlwaysSuccess/>")), memory_limit=4 * GIB)
    error, after = out.splitlines()
    assert error.startswith("RuntimeError ") and message in error, error
    assert "a script makes strings of at most 16777216 bytes" in error
    assert after == "SUCCESS"


def test_running_out_of_memory_is_a_memory_error_for_that_command_only():
    many = "".join(f"k{i} := s .. s; " for i in range(200))  # 200 strings of 16 MiB: beyond 2 GiB
    out = run_child(MEMORY_CHILD.format(xml=tree_xml(f'<Script code="{EIGHT_MIB + many}"/>'),
                                        small=tree_xml("<AlwaysSuccess/>")), memory_limit=2 * GIB)
    error, after = out.splitlines()
    assert error.startswith("MemoryError") and after == "SUCCESS"


# ---------------------------------------------------------------- files that are no description

NOT_A_DESCRIPTION = {
    "a FIFO nobody writes": ("fifo", "not a regular file (a FIFO)"),
    "a device without end": ("/dev/zero", "not a regular file (a character device)"),
    "a directory": (".", "not a regular file (a directory)"),
    "a huge sparse file": ("sparse.xml", "larger than a description file may be (2147483648 bytes; at most 67108864"),
}
FILES_CHILD = """
    from kestrun.engine.sequential_engine import SequentialEngine
    engine = SequentialEngine()
    for load in (lambda: engine.create_tree_from_text({include!r}), lambda: engine.create_tree_from_file({path!r})):
        try:
            load()
        except Exception as error:
            print(type(error).__name__, error)
"""


@pytest.mark.parametrize("name, reason", NOT_A_DESCRIPTION.values(), ids=NOT_A_DESCRIPTION.keys())
def test_an_include_or_file_that_is_no_regular_file_is_refused_without_reading_it(tmp_path, name, reason):
    os.mkfifo(tmp_path / "fifo")
    with open(tmp_path / "sparse.xml", "wb") as sparse:
        sparse.truncate(2 * 1024 ** 3)
    path = str(tmp_path / name)
    include = f'<root BTCPP_format="4"><include path="{path}"/><BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree></root>'
    included, opened = run_child(FILES_CHILD.format(include=include, path=path)).splitlines()
    assert included.startswith(f'TreeLoadError line 1: <include>: cannot read "{path}": {reason}')
    assert opened.startswith(f"RuntimeError create_tree_from_file: cannot read '{path}': {reason}")


# ---------------------------------------------------------------- references the parser reads its own way

NOT_ALLOWED = "is a character XML 1.0 does not allow"
# The parser reads a reference backwards from its ';' to the nearest '#' or 'x': these
# stand for a lone surrogate or NUL (which cut the value short) there.
READ_BACKWARDS = {
    "a surrogate behind a second x": ('value="a&#x#xD800;b"', "attribute 'value': &#x#xD800;"),
    "NUL behind a second x": ('value="a&#xx0;b"', "attribute 'value': &#xx0;"),
    "NUL behind '#x' twice": ('value="a&#x#x0;b"', "attribute 'value': &#x#x0;"),
    "NUL without digits": ('value="a&#;b"', "attribute 'value': &#;"),
    "NUL without hex digits": ('value="a&#x;b"', "attribute 'value': &#x;"),
}


@pytest.mark.parametrize("value, message", READ_BACKWARDS.values(), ids=READ_BACKWARDS.keys())
def test_references_are_checked_as_the_parser_reads_them(engine, value, message):
    engine.create_tree_from_text(tree_xml("<AlwaysFailure/>"))
    with pytest.raises(TreeLoadError) as raised:
        engine.create_tree_from_text(tree_xml(f'<SetBlackboard output_key="k" {value}/>'))
    assert message in str(raised.value) and NOT_ALLOWED in str(raised.value)
    assert engine.get_tree_status()["nodes"][0]["type"] == "AlwaysFailure"  # the previous tree stays


@pytest.mark.parametrize("declaration", ['<!DOCTYPE root "unmatched>', "<!x 'unmatched>"], ids=["double", "single"])
@pytest.mark.parametrize("node", ['<SetBlackboard output_key="k" value="a&#0;b"/>', '<AlwaysSuccess name="&#xD800;"/>'],
                         ids=["NUL", "surrogate"])
def test_a_declaration_with_an_unmatched_quote_hides_no_reference(engine, declaration, node):
    with pytest.raises(TreeLoadError, match=NOT_ALLOWED):
        engine.create_tree_from_text(declaration + tree_xml(node))


def test_references_the_parser_keeps_as_text_or_reads_whole_load(engine):
    engine.create_tree_from_text(tree_xml('<SetBlackboard output_key="k" value="&#X41;|&#5#65;|&#&#66;"/>'))
    engine.tick_once()
    assert engine.get_blackboard_data("k") == "&#X41;|A|B"
