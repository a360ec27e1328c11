"""Creating trees from files."""

import os
import pathlib

import pytest

from .helpers import XML, call_with_timeout


def open_descriptors():
    return len(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else None


def loaded_text(engine, fake_core, tree_id):
    call_with_timeout(engine.get_tree_status, tree_id)
    (call,) = [c for c in fake_core.calls_of("create_tree_from_text")
               if c.thread == engine.trees[tree_id]["thread"].ident]
    return call.args[0]


@pytest.mark.parametrize(
    "content, text",
    [
        (XML.encode(), XML),
        ("<root>中文 ü</root>".encode("utf-8"), "<root>中文 ü</root>"),
        (b"<a>\r\n<b/>\r\n</a>\r\n", "<a>\n<b/>\n</a>\n"),
        (b"<a>\r<b/>\r</a>", "<a>\n<b/>\n</a>"),
        (b"\xef\xbb\xbf<root/>", "\ufeff<root/>"),
        (b"", ""),
    ],
    ids=["ascii", "utf-8", "crlf", "lone-cr", "bom-kept", "empty"],
)
def test_file_text_reaches_the_worker(engine, fake_core, log, tmp_path, content, text):
    path = tmp_path / "tree.xml"
    path.write_bytes(content)
    assert engine.create_tree_from_file(str(path)) == "tree_0"
    assert loaded_text(engine, fake_core, "tree_0") == text
    assert log.lines == [("INFO", "创建行为树: tree_0")]


def test_file_with_given_id(engine, fake_core, tmp_path):
    path = tmp_path / "tree.xml"
    path.write_text(XML)
    assert engine.create_tree_from_file(str(path), "mine") == "mine"
    assert engine.create_tree_from_file(file_path=str(path), tree_id=None) == "tree_1"
    assert engine.get_tree_ids() == ["mine", "tree_1"]


def test_file_with_an_id_already_held(engine, log, tmp_path):
    path = tmp_path / "tree.xml"
    path.write_text(XML)
    engine.create_tree_from_file(str(path), "t")
    log.clear()
    with pytest.raises(ValueError) as info:
        engine.create_tree_from_file(str(path), "t")
    assert str(info.value) == "行为树ID t 已存在"
    assert log.lines == [("ERROR", "行为树ID t 已存在")]
    assert list(engine.trees) == ["t"]


def not_utf8(directory):
    path = directory / "bad.xml"
    path.write_bytes(b"<root>\xff\xfe</root>")
    return path


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda d: d / "missing.xml", FileNotFoundError),
        (lambda d: d, IsADirectoryError),
        (not_utf8, UnicodeDecodeError),
    ],
    ids=["missing", "directory", "not-utf-8"],
)
def test_unreadable_files_fail_with_the_hosts_error(engine, fake_core, log, tmp_path, make, error):
    path = make(tmp_path)
    before = open_descriptors()
    with pytest.raises(error):
        engine.create_tree_from_file(str(path))
    assert open_descriptors() == before
    assert engine.trees == {} and log.lines == [] and fake_core.calls == []


@pytest.mark.parametrize(
    "args, message",
    [
        ((1,), "Argument 'file_path' has incorrect type (expected str, got int)"),
        ((None,), "Argument 'file_path' has incorrect type (expected str, got NoneType)"),
        ((pathlib.Path("tree.xml"),), "Argument 'file_path' has incorrect type (expected str, got PosixPath)"),
        (("tree.xml", 3), "Argument 'tree_id' has incorrect type (expected str, got int)"),
    ],
)
def test_file_argument_checks(engine, log, args, message):
    with pytest.raises(TypeError) as info:
        engine.create_tree_from_file(*args)
    assert str(info.value) == message
    assert engine.trees == {} and log.lines == []
