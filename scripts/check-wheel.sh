#!/usr/bin/env bash
# The wheel as a user gets it: dist's wheel for PYTHON, installed into a fresh virtual
# environment with no build tools, its contents checked, the suite run against it.
set -euo pipefail
cd "$(dirname "$0")/.."
python="${1:-python3}"

tag="$("$python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
wheel="$(ls -t dist/kestrun-*-"$tag"-"$tag"-manylinux*.whl 2>/dev/null | head -n 1 || true)"
[ -n "$wheel" ] || { echo "check-wheel: no manylinux $tag wheel in dist/: run 'make wheel'" >&2; exit 1; }
echo "check-wheel: $wheel"

# The package and what it stands on, nothing of its build: no sources, headers, linker
# scripts, CMake files or static libraries.
"$python" - "$wheel" <<'PY'
import re, sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
build_only = re.compile(r"(\.(c|cc|cpp|h|hpp|map|cmake|a|o)$)|(^|/)CMakeLists\.txt$|(^|/)cmake/")
found = [n for n in names if build_only.search(n)]
if found:
    sys.exit("check-wheel: build files in the wheel: " + ", ".join(found))
# The library is inside the wheel, with its licence notice; nothing of its build package.
wheel = zipfile.ZipFile(sys.argv[1])
metadata = next(wheel.read(n).decode() for n in names if n.endswith(".dist-info/METADATA"))
if re.search(r"^Requires-Dist: cmeel", metadata, re.MULTILINE | re.IGNORECASE):
    sys.exit("check-wheel: the wheel still depends on the package TinyXML-2 was built from")
if not any(re.match(r"kestrun\.libs/libtinyxml2", n) for n in names):
    sys.exit("check-wheel: TinyXML-2 is not bundled in kestrun.libs/")
if not any(n.endswith(".dist-info/licenses/TinyXML-2.txt") for n in names):
    sys.exit("check-wheel: TinyXML-2's licence notice is missing")
PY
# auditwheel's verdict on the finished wheel: a manylinux tag, no library needed from outside.
shown="$(.venv/bin/python -m auditwheel show "$wheel")"
echo "$shown" | grep -q 'platform tag.*manylinux' || { echo "check-wheel: auditwheel: $shown" >&2; exit 1; }
if echo "$shown" | grep -qi 'external shared libraries are required'; then
    echo "check-wheel: auditwheel: $shown" >&2
    exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$python" -m venv "$work/venv"
vpy="$work/venv/bin/python"
"$vpy" -m pip install --quiet --upgrade pip
"$vpy" -m pip install --quiet "$wheel[demo,test,scale,monitor,trace]"
# Installing the wheel must not pull the package TinyXML-2 was built from.
if "$vpy" -m pip show --quiet cmeel-tinyxml2 >/dev/null 2>&1; then
    echo "check-wheel: installing the wheel pulled cmeel-tinyxml2" >&2
    exit 1
fi
# The modules come from the fresh environment, not from the source tree.
(cd "$work" && "$vpy" -c '
import sys, kestrun, kestrun.core, kestrun.engine.thread_engine as engine
for module in (kestrun, kestrun.core, engine):
    assert module.__file__.startswith(sys.prefix), module.__file__
print("check-wheel: kestrun", kestrun.__version__, "from", sys.prefix)
')
KESTRUN_NO_HOST_PROGRAM=1 KESTRUN_VENV="$work/venv" AGNO_TELEMETRY="${AGNO_TELEMETRY:-false}" "$vpy" -m pytest -q -p no:cacheprovider
