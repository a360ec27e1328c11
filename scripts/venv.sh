#!/usr/bin/env bash
# Makes VENV a virtual environment of PYTHON that can build kestrun without pip's build
# isolation: pip, the build requirements, and what the backend wants on this machine.
# An environment of another Python version is made anew; one that is current is left alone.
# Builds then reuse one build tree (build/<wheel tag>), because the paths they compile
# against (pybind11's headers, the interpreter) stay the same from one install to the next.
set -euo pipefail
cd "$(dirname "$0")/.."
python="${1:?usage: venv.sh PYTHON VENV}"
venv="${2:?usage: venv.sh PYTHON VENV}"

fail() { echo "kestrun: $*" >&2; exit 1; }

command -v "$python" >/dev/null 2>&1 || fail "no Python '$python': install CPython 3.11, 3.12 or 3.13, or run 'make PYTHON=/path/to/python3.X ...'"
# A pyenv shim of an inactive version is on PATH but does not run.
want="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" \
    || fail "'$python' does not run: pick an interpreter with 'make PYTHON=/path/to/python3.X ...'"
supported="$(sed -n 's/.*"Programming Language :: Python :: \(3\.[0-9]*\)".*/\1/p' pyproject.toml | tr '\n' ' ')"
case " $supported" in
    *" $want "*) ;;
    *) fail "'$python' is Python $want; kestrun builds on ${supported% }: run 'make PYTHON=python3.X ...'" ;;
esac
"$python" -c 'import ensurepip, venv' 2>/dev/null \
    || fail "Python $want has no venv module: install python$want-venv (Debian) or use a full CPython build"
"$python" -c 'import os, sysconfig; os.stat(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' 2>/dev/null \
    || fail "Python $want has no C headers: install python$want-dev (Debian) or use a full CPython build"
if [ -z "${CXX:-}" ] && ! command -v c++ >/dev/null 2>&1 && ! command -v g++ >/dev/null 2>&1; then
    fail "no C++ compiler: install g++ (Debian: apt-get install g++) or set CXX"
fi

vpy="$venv/bin/python"
if [ -x "$vpy" ] && [ "$("$vpy" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" != "$want" ]; then
    echo "kestrun: $venv is not a Python $want environment; making it anew" >&2
    rm -rf "$venv"
fi
if [ ! -x "$vpy" ]; then
    "$python" -m venv "$venv"
    "$vpy" -m pip install --quiet --upgrade pip
fi

# Installed again only when the list changes (a new pyproject.toml, cmake gone from PATH).
stamp="$venv/.kestrun-build-requires"
requires="$("$vpy" scripts/build-requires.py)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$requires" ]; then
    # shellcheck disable=SC2086 # one requirement a line, none with spaces
    "$vpy" -m pip install --quiet $requires
    extra="$("$vpy" scripts/build-requires.py --backend)"
    # shellcheck disable=SC2086
    [ -z "$extra" ] || "$vpy" -m pip install --quiet $extra
    echo "$requires" > "$stamp"
fi
