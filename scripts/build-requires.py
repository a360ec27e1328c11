"""Prints what building kestrun needs here, one requirement a line.

Without an argument: pyproject.toml's build-system.requires. With `--backend`: what the build
backend adds on this machine (cmake or ninja when none fit is on PATH), which it can only
tell once it is installed. Builds without pip's isolation install both beforehand.
"""

import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def main(argv):
    if argv == ["--backend"]:
        from scikit_build_core.build import get_requires_for_build_editable, get_requires_for_build_wheel

        found = set(get_requires_for_build_wheel()) | set(get_requires_for_build_editable())
    elif not argv:
        with open(ROOT / "pyproject.toml", "rb") as stream:
            found = tomllib.load(stream)["build-system"]["requires"]
    else:
        sys.exit("usage: build-requires.py [--backend]")
    print("\n".join(sorted(found)))


if __name__ == "__main__":
    main(sys.argv[1:])
