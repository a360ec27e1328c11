"""The real model server through the official `ollama` client: Ollama's endpoints, options,
errors, and two streams at once."""

import http.client
import json
import threading

import pytest

from .real_server import TIMEOUT_S, checkpoint_chat_template, require_model_extra

require_model_extra()
import ollama  # noqa: E402

pytestmark = pytest.mark.timeout(TIMEOUT_S)

OWN_NAME = "HuggingFaceTB/SmolLM2-135M-Instruct"
QUESTION = [{"role": "user", "content": "What is the capital of France?"}]
GREEDY = {"temperature": 0, "seed": 7, "num_predict": 24}
COUNTERS = ("total_duration", "load_duration", "prompt_eval_count", "prompt_eval_duration",
            "eval_count", "eval_duration")


def raw_request(server, method, path, body=b""):
    conn = http.client.HTTPConnection(server.host, server.port, timeout=60)
    try:
        conn.request(method, path, body=body, headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def test_chat_streams_pieces_then_a_done_line_and_agrees_with_the_single_answer(client):
    parts = list(client.chat(model="qwen3:30b", messages=QUESTION, stream=True, options=GREEDY))
    *pieces, last = parts
    assert pieces and all(not p.done and p.message.role == "assistant" for p in pieces)
    streamed = "".join(p.message.content for p in pieces)
    assert streamed.strip()
    assert last.done and last.done_reason in ("stop", "length") and last.message.content == ""
    assert all(isinstance(getattr(last, name), int) for name in COUNTERS)
    assert last.prompt_eval_count > 0 and 0 < last.eval_count <= GREEDY["num_predict"]
    assert last.total_duration >= last.prompt_eval_duration + last.eval_duration
    # One piece a token, none of them empty.
    assert len(pieces) <= last.eval_count and all(p.message.content for p in pieces)

    single = client.chat(model="qwen3:30b", messages=QUESTION, stream=False, options=GREEDY)
    assert single.done and single.message.content == streamed
    assert single.eval_count == last.eval_count


def test_same_seed_at_temperature_0_gives_the_same_text_and_num_predict_ends_with_length(client):
    options = {"temperature": 0, "seed": 42, "num_predict": 6}
    first, second = (client.chat(model=OWN_NAME, messages=QUESTION, options=options) for _ in range(2))
    assert first.message.content == second.message.content != ""
    assert (first.done_reason, first.eval_count) == ("length", 6)


def test_a_stop_string_ends_the_answer_before_it(client):
    free = client.chat(model="qwen3:30b", messages=QUESTION, options=GREEDY).message.content
    words = free.split()
    assert len(words) > 3, free
    stop = words[2]
    stopped = client.chat(model="qwen3:30b", messages=QUESTION, options={**GREEDY, "stop": [stop]})
    assert stopped.message.content == free[:free.index(stop)]
    assert stopped.done_reason == "stop"


def test_generate_streamed_and_not(client):
    options = {"temperature": 0, "num_predict": 8}
    parts = list(client.generate(model="qwen3:30b", prompt="Name a colour.", stream=True, options=options))
    assert parts[-1].done and parts[-1].eval_count > 0
    text = "".join(p.response for p in parts)
    assert text.strip()
    single = client.generate(model="qwen3:30b", prompt="Name a colour.", options=options)
    assert single.response == text
    raw = client.generate(model="qwen3:30b", prompt="The capital of France is", raw=True, options=options)
    assert raw.response.strip() and raw.prompt_eval_count < single.prompt_eval_count


def test_tags_show_and_ps_say_what_is_served(client):
    listed = {m.model: m for m in client.list().models}
    assert set(listed) == {OWN_NAME + ":latest", "qwen3:30b"}
    for entry in listed.values():
        details = entry.details
        assert (details.format, details.family, details.quantization_level) == ("gguf", "llama", "Q8_0")
        assert details.parameter_size == "134.52M"
        assert entry.size > 100_000_000 and len(entry.digest) == 64

    shown = client.show("qwen3:30b")
    assert shown.details.family == "llama" and shown.details.quantization_level == "Q8_0"
    assert shown.modelinfo["general.architecture"] == "llama"
    assert shown.modelinfo["general.parameter_count"] == 134_515_008
    # The checkpoint's own template, as its tokenizer_config.json has it.
    assert shown.template == checkpoint_chat_template(OWN_NAME)

    (loaded,) = client.ps().models
    assert loaded.model == OWN_NAME + ":latest" and loaded.details.family == "llama"


def test_root_version_and_head(model_server):
    # The client has no call for these; Ollama's command line and libraries probe them.
    assert raw_request(model_server, "GET", "/") == (200, b"Ollama is running")
    assert raw_request(model_server, "HEAD", "/") == (200, b"")
    status, version = raw_request(model_server, "GET", "/api/version")
    assert status == 200 and json.loads(version)["version"]


def test_unknown_model_is_404_with_ollamas_text(client):
    with pytest.raises(ollama.ResponseError) as refused:
        client.chat(model="nope:7b", messages=QUESTION)
    assert refused.value.status_code == 404
    assert refused.value.error == 'model "nope:7b" not found, try pulling it first'


@pytest.mark.parametrize("body, error", [
    (b'{"model": "qwen3:30b", "messages": [', "invalid JSON"),
    (b'["qwen3:30b"]', "must be a JSON object"),
    (b'{"messages": []}', "model is required"),
    (b'{"model": 7}', "model must be a string"),
    (b'{"model": "qwen3:30b", "messages": "hi"}', "messages must be a list"),
    (b'{"model": "qwen3:30b", "messages": [{"role": "user", "content": 3}]}', "content must be a string"),
    (b'{"model": "qwen3:30b", "messages": [{"role": "robot", "content": "hi"}]}', "role must be one of"),
    (b'{"model": "qwen3:30b", "stream": "yes", "messages": []}', "stream must be true or false"),
    (b'{"model": "qwen3:30b", "messages": [{"role": "user", "content": "hi"}], "options": {"temperature": "hot"}}',
     'option "temperature" must be a number'),
    (b'{"model": "qwen3:30b", "messages": [{"role": "user", "content": "hi"}], "options": {"num_predict": 1.5}}',
     'option "num_predict" must be an integer'),
    (b'{"model": "qwen3:30b", "messages": [{"role": "user", "content": "hi"}], "tools": [{"type": "function"}]}',
     "tools are not supported"),
])
def test_bad_chat_requests_are_400_and_the_server_serves_on(model_server, client, body, error):
    status, answer = raw_request(model_server, "POST", "/api/chat", body)
    assert status == 400
    assert error in json.loads(answer)["error"]
    assert client.chat(model="qwen3:30b", messages=QUESTION, options={"num_predict": 1}).done


def test_an_oversized_body_is_refused_and_the_server_serves_on(client):
    huge = [{"role": "user", "content": "x" * (2 << 20)}]
    with pytest.raises(ollama.ResponseError) as refused:
        client.chat(model="qwen3:30b", messages=huge)
    assert refused.value.status_code == 413
    assert client.chat(model="qwen3:30b", messages=QUESTION, options={"num_predict": 1}).done


def test_a_prompt_past_the_context_is_a_400(client):
    with pytest.raises(ollama.ResponseError) as refused:
        client.chat(model="qwen3:30b", messages=QUESTION, options={"num_ctx": 8})
    assert refused.value.status_code == 400 and "context of 8 tokens" in refused.value.error


def test_two_streams_run_at_once_on_the_two_copies(model_server):
    # The second is sent once the first is streaming; both are long enough that, served one
    # after the other, the second's first piece would come after the first's last line.
    import ollama

    first_streaming = threading.Event()
    received = {}

    def stream(key, wait_for=None):
        if wait_for is not None:
            assert wait_for.wait(60)
        client = ollama.Client(host=model_server.url, timeout=60)
        parts = []
        for part in client.chat(model="qwen3:30b", messages=QUESTION, stream=True,
                                options={"num_predict": 200, "temperature": 0, "stop": ["\u0000"]}):
            parts.append(part)
            first_streaming.set()
        received[key] = parts

    threads = [threading.Thread(target=stream, args=("a",)),
               threading.Thread(target=stream, args=("b", first_streaming))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert set(received) == {"a", "b"}
    a, b = received["a"], received["b"]
    assert b[0].created_at < a[-1].created_at and a[0].created_at < b[-1].created_at
