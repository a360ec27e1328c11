#!/usr/bin/env bash
# Runs the demonstration: against OLLAMA_HOST when set (a real Ollama serving qwen3:30b),
# otherwise against our offline model-server stand-in on a free loopback port.
set -uo pipefail
cd "$(dirname "$0")/.."
# KESTRUN_VENV: the virtual environment whose host program and Python to run (default .venv).
VENV="${KESTRUN_VENV:-.venv}"
VPY="$VENV/bin/python"
HOST_PROGRAM="$VENV/bin/kestrun-thread-engine-demo"
export AGNO_TELEMETRY="${AGNO_TELEMETRY:-false}"

if [ ! -x "$HOST_PROGRAM" ]; then
    echo "run-demo: no $HOST_PROGRAM: run 'make demo' (wheels leave the host program out)" >&2
    exit 1
fi

standin_pid=""
cleanup() {
    if [ -n "$standin_pid" ]; then
        kill "$standin_pid" 2>/dev/null
        wait "$standin_pid" 2>/dev/null
    fi
    [ -n "${port_file:-}" ] && rm -f "$port_file"
}
trap cleanup EXIT

if [ -z "${OLLAMA_HOST:-}" ]; then
    port_file="$(mktemp)"
    rm -f "$port_file"
    PYTHONPATH="tools${PYTHONPATH:+:$PYTHONPATH}" "$VPY" -m model_server_standin --port 0 --port-file "$port_file" >&2 &
    standin_pid=$!
    for _ in $(seq 1 100); do
        [ -s "$port_file" ] && break
        if ! kill -0 "$standin_pid" 2>/dev/null; then
            echo "run-demo: the model-server stand-in did not start" >&2
            exit 1
        fi
        sleep 0.1
    done
    if [ ! -s "$port_file" ]; then
        echo "run-demo: the model-server stand-in did not report its port" >&2
        exit 1
    fi
    export OLLAMA_HOST="http://127.0.0.1:$(cat "$port_file")"
fi

"$HOST_PROGRAM"
status=$?
exit $status
