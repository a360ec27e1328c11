"""The installed typing files against the installed modules.

stubtest compares every name and every signature Python can introspect. It cannot
read the signatures of the native core's methods (pybind11 gives them none, only a
first docstring line) nor enum values, so those are compared here.
"""

import ast
import enum
import importlib.metadata
from pathlib import Path

import pytest

import kestrun._standin_core as core
from typing_checkers import REPO, is_editable_install, stubbed_modules, stubtest

ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")
STUB = Path(core.__file__).with_name("_standin_core.pyi")


def test_stubtest_finds_no_difference(tmp_path):
    modules = stubbed_modules()
    assert "kestrun.engine.thread_engine" in modules and "kestrun._standin_core" in modules
    out = stubtest(modules, ALLOWLIST, tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def stub_classes() -> dict[str, ast.ClassDef]:
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def shape(arguments: ast.arguments) -> dict[str, object]:
    """What a caller can rely on, without the first parameter (self)."""
    positional = [(a.arg, "positional-only") for a in arguments.posonlyargs]
    positional += [(a.arg, "positional-or-keyword") for a in arguments.args]
    return {
        "parameters": positional[1:] + [(a.arg, "keyword-only") for a in arguments.kwonlyargs],
        "defaults": len(arguments.defaults) + sum(d is not None for d in arguments.kw_defaults),
        "*args": arguments.vararg is not None,
        "**kwargs": arguments.kwarg is not None,
    }


def native_methods():
    """(class name, method name, the method) for every method pybind11 documents a signature of."""
    found = []
    for cls_name, cls in vars(core).items():
        if not isinstance(cls, type) or issubclass(cls, (enum.Enum, BaseException)):
            continue
        for name, member in vars(cls).items():
            doc = getattr(member, "__doc__", None)
            public = not name.startswith("_") or name == "__init__"
            if public and callable(member) and isinstance(doc, str) and doc.startswith(name + "("):
                found.append(pytest.param(cls_name, name, member, id=f"{cls_name}.{name}"))
    return found


@pytest.mark.parametrize("cls_name, name, method", native_methods())
def test_native_signature_matches_its_stub(cls_name, name, method):
    assert not method.__doc__.startswith(f"{name}(*args, **kwargs)\nOverloaded function."), \
        "an overloaded method needs @overload stubs and a check of each"
    first_line = method.__doc__.splitlines()[0]
    runtime = ast.parse(f"def {first_line}: ...").body[0]
    stubs = {node.name: node for node in stub_classes()[cls_name].body if isinstance(node, ast.FunctionDef)}
    assert name in stubs, f"{cls_name}.{name} is not in {STUB.name}"
    assert shape(stubs[name].args) == shape(runtime.args), first_line


def test_enum_values_match_the_stub():
    stub = {target.id: ast.literal_eval(node.value)
            for node in stub_classes()["NodeStatus"].body if isinstance(node, ast.Assign)
            for target in node.targets}
    assert stub == {member.name: member.value for member in core.NodeStatus}


def test_distribution_ships_every_typing_file():
    if is_editable_install():
        pytest.skip("an editable install serves the typing files from the source tree")
    source = REPO / "src"
    expected = {p.relative_to(source).as_posix() for p in source.glob("kestrun/**/*") if p.suffix == ".pyi"}
    expected.add("kestrun/py.typed")
    shipped = {f.as_posix() for f in importlib.metadata.files("kestrun") or ()}
    assert expected - shipped == set()
