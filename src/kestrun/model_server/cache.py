"""Where converted models are kept: a folder of ours, outside the package and the hub cache."""

from __future__ import annotations

import os
from pathlib import Path


def models_folder() -> Path:
    """``$KESTRUN_MODEL_CACHE``, else ``$XDG_CACHE_HOME/kestrun/models``, else ``~/.cache/kestrun/models``."""
    explicit = os.environ.get("KESTRUN_MODEL_CACHE")
    if explicit:
        return Path(explicit)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "kestrun" / "models"
