"""KESTRUN_BENCH_ENGINE=path/to/thread_engine*.so: another build of the engine module stands in
for the installed one, so that two builds are measured on the same machine, before and after."""

import importlib.util
import os
import sys

ENGINE_MODULE = "kestrun.engine.thread_engine"


def load_other_build():
    """Puts the build KESTRUN_BENCH_ENGINE names in place of the engine module; a no-op without it.
    Called before anything imports the engine module, which then finds this one."""
    path = os.environ.get("KESTRUN_BENCH_ENGINE")
    if not path:
        return
    import kestrun.engine  # noqa: F401  the package the stand-in module belongs to

    spec = importlib.util.spec_from_file_location(ENGINE_MODULE, path)
    sys.modules[ENGINE_MODULE] = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(sys.modules[ENGINE_MODULE])
