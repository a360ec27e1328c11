#!/usr/bin/env bash
# Runs the demonstration: against OLLAMA_HOST when set (an Ollama server serving qwen3:30b),
# otherwise against our own model server (kestrun.model_server: a small real model, served
# as qwen3:30b) on a free loopback port, stopped again however the run ends.
# KESTRUN_DEMO_STANDIN=1 runs it against the offline stand-in instead (canned echoes, not a
# language model), as the tests that check exact replies do.
set -uo pipefail
cd "$(dirname "$0")/.."
# KESTRUN_VENV: the virtual environment whose host program and Python to run (default .venv).
VENV="${KESTRUN_VENV:-.venv}"
VPY="$VENV/bin/python"
HOST_PROGRAM="$VENV/bin/kestrun-thread-engine-demo"
DEMO_MODEL_NAME="qwen3:30b"  # the name the demonstration's trees ask for
export AGNO_TELEMETRY="${AGNO_TELEMETRY:-false}"
# A first run downloads and converts the model: allow for a slow network.
SERVER_START_LIMIT_S=600

if [ ! -x "$HOST_PROGRAM" ]; then
    echo "run-demo: no $HOST_PROGRAM: run 'make demo' (wheels leave the host program out)" >&2
    exit 1
fi

server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null
        # It stops within a few seconds of SIGTERM; one that does not is killed.
        for _ in $(seq 1 100); do
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    [ -n "${port_file:-}" ] && rm -f "$port_file"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts "$@" in the background and waits for the port it writes to $port_file.
start_server() {
    local what="$1" limit="$2"
    shift 2
    port_file="$(mktemp)"
    rm -f "$port_file"
    "$@" --port 0 --port-file "$port_file" &
    server_pid=$!
    local deadline=$((SECONDS + limit))
    while [ ! -s "$port_file" ]; do
        if ! kill -0 "$server_pid" 2>/dev/null; then
            echo "run-demo: $what did not start" >&2
            exit 1
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "run-demo: $what did not report its port within $limit s" >&2
            exit 1
        fi
        sleep 0.1
    done
    export OLLAMA_HOST="http://127.0.0.1:$(cat "$port_file")"
}

if [ -z "${OLLAMA_HOST:-}" ]; then
    if [ "${KESTRUN_DEMO_STANDIN:-}" = 1 ]; then
        PYTHONPATH="tools${PYTHONPATH:+:$PYTHONPATH}" start_server "the model-server stand-in" 10 \
            "$VPY" -m model_server_standin >&2
    else
        if ! "$VPY" -c 'import llama_cpp' 2>/dev/null; then
            echo "run-demo: $VENV has no llama_cpp (the model extra): run 'make demo', or set OLLAMA_HOST" >&2
            exit 1
        fi
        model="$("$VPY" -c 'from kestrun.model_server.defaults import DEFAULT_MODEL, DEFAULT_QUANT; print(DEFAULT_MODEL, DEFAULT_QUANT)')"
        # Its start-up line (on standard output) would name the model a second time; its
        # first-run notes and errors go to standard error.
        start_server "the model server" "$SERVER_START_LIMIT_S" \
            "$VPY" -m kestrun.model_server --alias "$DEMO_MODEL_NAME" >/dev/null
        echo "$DEMO_MODEL_NAME is served here by ${model% *} (${model#* }); set OLLAMA_HOST to use an Ollama server" >&2
    fi
fi

"$HOST_PROGRAM"
