#!/usr/bin/env bash
# Runs observer tests against the core (kestrun._core) built with AddressSanitizer, which
# catches a read of freed memory that a normal build may pass over silently. Slow to
# build (a tree of its own, build/asan), so not part of CI: run it by hand.
#   tools/asan_observer_reads.sh [pytest arguments]   (default: the observer tests)
# The installed package is copied beside the build with its _core replaced; the other
# native modules stay as built. Leaks are not reported (the interpreter keeps its own).
# Tests that cap the address space (RLIMIT_AS) cannot run so: the sanitizer's shadow
# memory does not fit ("Failed to mmap").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-$root/.venv/bin/python}
build=$root/build/asan
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUN_DEMO_HOST=OFF \
  -DPython_EXECUTABLE="$python" -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" --target _core

installed=$("$python" -c 'import kestrun, os; print(os.path.dirname(kestrun.__file__))')
site=$build/site
rm -rf "$site" && mkdir -p "$site"
cp -r "$installed" "$site/kestrun"
ln -s "$(dirname "$installed")/cmeel.prefix" "$site/cmeel.prefix"  # the _core's RPATH finds TinyXML-2 there
rm -f "$site"/kestrun/_core*.so
cp "$(find "$build" -name '_core*.so' -not -path "$site/*" | head -n 1)" "$site/kestrun/"

cd "$root"
[ $# -gt 0 ] || set -- tests/core/test_observation.py
# Reports go to files (pytest captures stderr, and an abort loses what it captured).
rm -f "$build"/report.*
status=0
PYTHONPATH=$site LD_PRELOAD=$(${CXX:-g++} -print-file-name=libasan.so):$(${CXX:-g++} -print-file-name=libubsan.so) \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$build/report UBSAN_OPTIONS=print_stacktrace=1:log_path=$build/report \
  "$python" -m pytest -q -p no:cacheprovider "$@" || status=$?
for report in "$build"/report.*; do
  [ -e "$report" ] && { echo "--- $report"; cat "$report"; status=1; }
done
exit $status
