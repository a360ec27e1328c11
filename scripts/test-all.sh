#!/usr/bin/env bash
# The whole suite on every supported CPython found here (the classifiers in pyproject.toml),
# each in a virtual environment of its own: .venv-3.X, or DEFAULT_VENV for the version of
# DEFAULT_PYTHON, so that `make test` and this share that build. Versions not found are
# named and skipped; the run fails if any version fails or none is found.
set -uo pipefail
cd "$(dirname "$0")/.."
default_python="${1:-python3}"
default_venv="${2:-.venv}"

default_version="$("$default_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)"
versions="$(sed -n 's/.*"Programming Language :: Python :: \(3\.[0-9]*\)".*/\1/p' pyproject.toml)"

passed=() failed=() missing=()
for version in $versions; do
    if ! python="$(bash scripts/find-python.sh "$version")"; then
        missing+=("$version")
        continue
    fi
    venv=".venv-$version"
    [ "$version" = "$default_version" ] && venv="$default_venv"
    echo "== Python $version: $python, $venv"
    if make --no-print-directory test PYTHON="$python" VENV="$venv"; then
        passed+=("$version")
    else
        failed+=("$version")
    fi
done

echo "== passed: ${passed[*]:-none}; failed: ${failed[*]:-none}; not found: ${missing[*]:-none}"
[ ${#failed[@]} -eq 0 ] && [ ${#passed[@]} -gt 0 ]
