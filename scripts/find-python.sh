#!/usr/bin/env bash
# Prints the path of a CPython X.Y interpreter that can build kestrun (its headers present,
# the GIL build): python X.Y on PATH if it runs, else the newest pyenv X.Y.*. Fails quietly.
set -uo pipefail
want="${1:?usage: find-python.sh X.Y}"

candidates=()
if path="$(command -v "python$want" 2>/dev/null)"; then candidates+=("$path"); fi
pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
while IFS= read -r dir; do
    candidates+=("$dir/bin/python$want")
done < <(ls -d "$pyenv_root/versions/$want".* 2>/dev/null | sort -V -r)

check="
import os, sys, sysconfig
ok = (sys.implementation.name == 'cpython'
      and '%d.%d' % sys.version_info[:2] == '$want'
      and not sysconfig.get_config_var('Py_GIL_DISABLED')
      and os.path.exists(os.path.join(sysconfig.get_paths()['include'], 'Python.h')))
sys.exit(0 if ok else 1)
"
for candidate in "${candidates[@]}"; do
    # pyenv's shims exist for every version it knows but run only the active ones.
    if [ -x "$candidate" ] && "$candidate" -c "$check" >/dev/null 2>&1; then
        echo "$candidate"
        exit 0
    fi
done
exit 1
