"""The model server against llama.cpp called directly, side by side in one run, on the same
GGUF file, threads and prompt (greedy, so both generate the same tokens):

  stream      tokens/s received through the server with the official ollama client (one
              stream) against Llama.generate in this process         target >= 0.9
  first       the first streamed piece against the direct first token (both include the
              prompt's evaluation)                         target <= 1.5 x direct + 5 ms
  two at once tokens/s of two clients streaming together on 2 copies against one stream
              alone                                                   target >= 1.7
  memory      resident and proportional set size of a server with 1 and with 2 copies
              (their difference: one copy more)
  start-up    `python -m kestrun.model_server` with the model cached, to its port file,
              against loading the file with Llama() in this process
  demo        the host program's wall time against the real model, against the zero-delay
              stand-in (everything but the model: interpreter, imports, engine, agno, HTTP),
              and the server's own time for the two answers

Run: taskset -c 10-13 .venv/bin/python bench/model_server.py [--threads 1] [--tokens 128] [--runs 3]
(two copies of --threads each need 2 x threads CPUs of their own)
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

os.environ.setdefault("AGNO_TELEMETRY", "false")

import llama_cpp  # noqa: E402
import ollama  # noqa: E402

from kestrun.model_server.chat_template import render_chat  # noqa: E402
from kestrun.model_server.checkpoint import resolve_model  # noqa: E402
from kestrun.model_server.defaults import DEFAULT_MODEL, DEFAULT_QUANT  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
HOST_PROGRAM = Path(sys.executable).parent / "kestrun-thread-engine-demo"


def prompt_for(run):
    # A new prompt each run, so that neither side answers from a prompt it has just seen.
    return [{"role": "user", "content": f"Write a long story about a cat named Tom, number {run}."}]


class Server:
    def __init__(self, gguf, instances, threads, extra=()):
        self.folder = tempfile.mkdtemp()
        port_file = Path(self.folder) / "port"
        started = time.perf_counter()
        self.process = subprocess.Popen(
            [sys.executable, "-m", "kestrun.model_server", "--model", str(gguf), "--port", "0", "--port-file",
             str(port_file), "--instances", str(instances), "--threads", str(threads), "--alias", "qwen3:30b",
             *extra], stdout=subprocess.DEVNULL)
        while not port_file.exists():
            if self.process.poll() is not None or time.perf_counter() - started > 120:
                raise SystemExit("the model server did not start")
            time.sleep(0.005)
        self.start_up = time.perf_counter() - started
        self.url = f"http://127.0.0.1:{int(port_file.read_text())}"

    def memory_kib(self):
        figures = {}
        with open(f"/proc/{self.process.pid}/smaps_rollup") as rollup:
            for line in rollup:
                name, _, rest = line.partition(":")
                if name in ("Rss", "Pss"):
                    figures[name] = int(rest.split()[0])
        return figures

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(30)


def direct_run(llama, template, run, tokens):
    prompt = llama.tokenize(render_chat(template, prompt_for(run)).encode(), add_bos=False, special=True)
    started = time.perf_counter()
    first = last = None
    count = 0
    for token in llama.generate(prompt, temp=0.0, top_k=40, top_p=0.9, min_p=0.0, repeat_penalty=1.1):
        now = time.perf_counter()
        if first is None:
            first = now
        if llama_cpp.llama_vocab_is_eog(llama._model.vocab, token):
            break
        llama.detokenize([token])
        last = now
        count += 1
        if count >= tokens:
            break
    return first - started, (count - 1) / (last - first)


def served_run(url, run, tokens, timings=None):
    client = ollama.Client(host=url, timeout=120)
    started = time.perf_counter()
    first = last = None
    count = 0
    for part in client.chat(model="qwen3:30b", messages=prompt_for(run), stream=True,
                            options={"temperature": 0, "num_predict": tokens, "repeat_penalty": 1.1}):
        now = time.perf_counter()
        if part.done:
            count = part.eval_count
            break
        first = first or now
        last = now
    if timings is not None:
        timings.append((started, last, count))
    return first - started, (count - 1) / (last - first)


def two_at_once(url, run, tokens):
    timings = []
    threads = [threading.Thread(target=served_run, args=(url, run * 10 + k, tokens, timings)) for k in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(300)
    begun, ended = min(t[0] for t in timings), max(t[1] for t in timings)
    return sum(t[2] for t in timings) / (ended - begun)


def one_alone(url, run, tokens):
    timings = []
    served_run(url, run, tokens, timings)
    (begun, ended, count), = timings
    return count / (ended - begun)


def host_wall_time(url):
    env = dict(os.environ, OLLAMA_HOST=url, AGNO_TELEMETRY="false")
    started = time.perf_counter()
    subprocess.run([str(HOST_PROGRAM)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=300, check=True)
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--tokens", type=int, default=128)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    gguf = resolve_model(DEFAULT_MODEL, DEFAULT_QUANT, report=lambda line: None).path
    print(f"{gguf.name}, {args.threads} thread(s) a copy, {args.tokens} tokens, {args.runs} runs, "
          f"CPUs {sorted(os.sched_getaffinity(0))}")

    loaded = time.perf_counter()
    direct = llama_cpp.Llama(str(gguf), n_ctx=2048, n_batch=512, n_threads=args.threads,
                             n_threads_batch=args.threads, verbose=False)
    direct_load = time.perf_counter() - loaded
    template = direct.metadata["tokenizer.chat_template"]
    server = Server(gguf, 2, args.threads)
    try:
        direct_run(direct, template, -1, 8)  # warm both up
        served_run(server.url, -1, 8)
        d_first, d_rate, s_first, s_rate, pair, alone = [], [], [], [], [], []
        for run in range(args.runs):
            first, rate = direct_run(direct, template, run, args.tokens)
            d_first.append(first)
            d_rate.append(rate)
            first, rate = served_run(server.url, run, args.tokens)
            s_first.append(first)
            s_rate.append(rate)
            alone.append(one_alone(server.url, 100 + run, args.tokens))
            pair.append(two_at_once(server.url, 200 + run, args.tokens))
        med = statistics.median
        print(f"stream      server {med(s_rate):.1f} tokens/s, direct {med(d_rate):.1f}: "
              f"ratio {med(s_rate) / med(d_rate):.3f} (target >= 0.9)")
        limit = 1.5 * med(d_first) + 0.005
        print(f"first       server {med(s_first) * 1e3:.1f} ms, direct {med(d_first) * 1e3:.1f} ms: "
              f"limit {limit * 1e3:.1f} ms, {'within' if med(s_first) <= limit else 'PAST'}")
        print(f"two at once {med(pair):.1f} tokens/s together, {med(alone):.1f} alone: "
              f"ratio {med(pair) / med(alone):.2f} (target >= 1.7)")
        two = server.memory_kib()
    finally:
        server.stop()
    one = Server(gguf, 1, args.threads)
    try:
        served_run(one.url, -1, 8)
        single = one.memory_kib()
        start_up = one.start_up
    finally:
        one.stop()
    print(f"memory      1 copy RSS {single['Rss'] / 1024:.0f} MiB PSS {single['Pss'] / 1024:.0f} MiB; "
          f"2 copies RSS {two['Rss'] / 1024:.0f} MiB PSS {two['Pss'] / 1024:.0f} MiB: "
          f"a copy more: PSS {(two['Pss'] - single['Pss']) / 1024:.0f} MiB (its own memory; RSS counts the "
          f"weights' shared pages once a mapping: {(two['Rss'] - single['Rss']) / 1024:.0f} MiB)")
    by_name = Server(DEFAULT_MODEL, 1, args.threads)
    by_name.stop()
    print(f"start-up    server {start_up:.2f} s to its port file from the .gguf file, {by_name.start_up:.2f} s from "
          f"the hub name (revision checked, conversion cached); Llama() here {direct_load:.2f} s")

    if HOST_PROGRAM.exists():
        from model_server_standin import start

        with start() as standin:
            host_wall_time(standin.url)
            without_model = med_of(lambda: host_wall_time(standin.url), 3)
        demo = Server(gguf, 2, args.threads)
        try:
            with_model = med_of(lambda: host_wall_time(demo.url), 3)
        finally:
            demo.stop()
        imports = med_of(import_time, 3)
        rest = max(0.0, without_model - imports)
        print(f"demo        host program {with_model:.2f} s against the model, {without_model:.2f} s against the "
              f"zero-delay stand-in: everything but the model {100 * without_model / with_model:.1f} %; "
              f"less the interpreter's start and imports ({imports:.2f} s): engine, agno and HTTP at most "
              f"{100 * rest / with_model:.2f} %")


def import_time():
    # What the host program does before its first tree: start the interpreter, import
    # the engine and agno.
    started = time.perf_counter()
    subprocess.run([sys.executable, "-c", "import kestrun.engine.thread_engine, agno.agent, agno.models.ollama"],
                   check=True, timeout=120)
    return time.perf_counter() - started


def med_of(measure, times):
    return statistics.median(measure() for _ in range(times))


if __name__ == "__main__":
    main()
