#!/usr/bin/env bash
# The whole suite on every supported CPython found here (the classifiers in pyproject.toml),
# each in a virtual environment of its own: .venv-3.X, or DEFAULT_VENV for the version of
# DEFAULT_PYTHON, so that `make test` and this share that build. Versions not found are
# named and skipped; the run fails if any version fails or none is found.
#
#   test-all.sh [DEFAULT_PYTHON] [DEFAULT_VENV] [all|versioned]
#
# versioned (what CI runs after `make test`): the default version is not run again, the
# newest runs every suite, and the others the suites whose code paths differ between
# Pythons: the native core and engine (GIL hand-over, finalization, sub-interpreters), the
# typing checks, the monitor and the demo host program (it embeds that libpython). Ray, the
# model-server stand-in and the metadata are pure Python and the same on every version; so is
# the model server, whose tests need the model extra and run in the default version's
# `make test` only (elsewhere they skip, saying so).
set -uo pipefail
cd "$(dirname "$0")/.."
default_python="${1:-python3}"
default_venv="${2:-.venv}"
suites="${3:-all}"
versioned_suites="tests/core tests/engine tests/typing tests/monitor tests/demo"

default_version="$("$default_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)"
versions="$(sed -n 's/.*"Programming Language :: Python :: \(3\.[0-9]*\)".*/\1/p' pyproject.toml)"

newest="$(printf '%s\n' $versions | sort -V | tail -n 1)"

passed=() failed=() missing=() left=()
for version in $versions; do
    tests=""
    if [ "$suites" = versioned ]; then
        if [ "$version" = "$default_version" ]; then
            left+=("$version")
            continue
        fi
        if [ "$version" != "$newest" ]; then
            for suite in $versioned_suites; do [ -d "$suite" ] && tests="$tests $suite"; done
        fi
    fi
    if ! python="$(bash scripts/find-python.sh "$version")"; then
        missing+=("$version")
        continue
    fi
    venv=".venv-$version"
    [ "$version" = "$default_version" ] && venv="$default_venv"
    echo "== Python $version: $python, $venv, ${tests:-every suite}"
    if make --no-print-directory test PYTHON="$python" VENV="$venv" TESTS="$tests"; then
        passed+=("$version")
    else
        failed+=("$version")
    fi
done

echo "== passed: ${passed[*]:-none}; failed: ${failed[*]:-none}; not found: ${missing[*]:-none}${left:+; left to make test: ${left[*]}}"
[ ${#failed[@]} -eq 0 ] && [ ${#passed[@]} -gt 0 ]
