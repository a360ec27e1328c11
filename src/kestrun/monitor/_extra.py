"""The `monitor` extra: the packages the Groot2 publisher and the web page import, and the one
error that says how to get them."""

from __future__ import annotations

import importlib
from types import ModuleType

INSTALL = 'pip install "kestrun[monitor]"'


def missing_extra(what: str, error: ImportError) -> ImportError:
    """The ImportError to raise when `what` cannot import a package of the monitor extra."""
    name = error.name or str(error)
    return ImportError(f"{what} needs {name}, part of the monitor extra: {INSTALL}", name=error.name)


def require(what: str, *modules: str) -> list[ModuleType]:
    """Imports `modules`, or raises the extra's ImportError naming `what`."""
    try:
        return [importlib.import_module(module) for module in modules]
    except ImportError as error:
        raise missing_extra(what, error) from error
