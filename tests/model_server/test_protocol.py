"""The stand-in's HTTP behaviour, checked with plain HTTP (no Ollama client)."""

import http.client
import json
import socket
import time

import pytest

from model_server_standin import reply_text, start

from .standin_http import chat, ndjson, request

COUNTERS = ("total_duration", "load_duration", "prompt_eval_count",
            "prompt_eval_duration", "eval_count", "eval_duration")


@pytest.mark.parametrize("text", ["What is new in Shanghai?", "中国上海的新闻", ""])
def test_stream_is_ndjson_ending_in_a_done_line_with_integer_counters(standin, text):
    handle = standin()
    status, content_type, raw = chat(handle, text)
    assert status == 200
    assert content_type == "application/x-ndjson"
    lines = ndjson(raw)
    *pieces, last = lines
    assert len(pieces) >= 3
    assert all(p["done"] is False and p["message"]["role"] == "assistant" for p in pieces)
    contents = [p["message"]["content"] for p in pieces]
    assert "" in contents
    assert "".join(contents) == reply_text(text)
    assert "not a language model" in contents[0]
    assert last["done"] is True and last["done_reason"] == "stop"
    assert last["message"] == {"role": "assistant", "content": ""}
    assert all(type(last[name]) is int for name in COUNTERS)
    # The same question gets the same pieces, split the same way.
    assert [p["message"]["content"] for p in ndjson(chat(handle, text)[2])[:-1]] == contents


def test_reply_echoes_only_the_last_user_message(standin):
    handle = standin()
    body = {"model": "qwen3:30b", "stream": False, "messages": [
        {"role": "user", "content": "first"},
        {"role": "assistant", "content": "ignored"},
        {"role": "user", "content": "second"},
        {"role": "system", "content": "late system text"},
    ]}
    status, _, raw = request(handle, "POST", "/api/chat", body)
    assert status == 200
    answer = json.loads(raw)
    assert answer["message"]["content"] == reply_text("second")
    assert answer["done"] is True
    assert all(type(answer[name]) is int for name in COUNTERS)


def test_stream_flag_absent_means_streaming_as_ollama_does(standin):
    handle = standin()
    body = {"model": "qwen3:30b", "messages": [{"role": "user", "content": "hi"}]}
    status, content_type, raw = request(handle, "POST", "/api/chat", body)
    assert (status, content_type) == (200, "application/x-ndjson")
    assert ndjson(raw)[-1]["done"] is True


@pytest.mark.parametrize("model, served", [
    ("qwen3:30b", False), ("alpha:1b", True), ("beta", True), ("beta:latest", True),
    ("alpha", False), ("alpha:2b", False),
])
@pytest.mark.parametrize("stream", [True, False])
def test_only_configured_models_are_served(standin, model, served, stream):
    handle = standin(models=("alpha:1b", "beta"))
    status, _, raw = chat(handle, "hi", model=model, stream=stream)
    if served:
        assert status == 200
    else:
        assert status == 404
        assert json.loads(raw) == {"error": f'model "{model}" not found, try pulling it first'}


def test_tags_lists_the_served_models(standin):
    handle = standin(models=("alpha:1b", "beta"))
    status, _, raw = request(handle, "GET", "/api/tags")
    assert status == 200
    assert [m["name"] for m in json.loads(raw)["models"]] == ["alpha:1b", "beta"]


@pytest.mark.parametrize("method, path, body, expected", [
    ("POST", "/api/chat", {"messages": []}, 400),
    ("POST", "/api/chat", [1, 2], 400),
    ("POST", "/api/generate", {"model": "qwen3:30b"}, 404),
    ("GET", "/nowhere", None, 404),
])
def test_bad_requests_get_an_error_status(standin, method, path, body, expected):
    status, _, _ = request(standin(), method, path, body)
    assert status == expected


def test_fail_mid_stream_sends_one_piece_then_an_error_line(standin):
    handle = standin(fail_mid_stream=True)
    status, _, raw = chat(handle, "hi")
    assert status == 200
    first, error = ndjson(raw)
    assert first["message"]["content"] and first["done"] is False
    assert set(error) == {"error"}
    status, _, raw = chat(handle, "hi", stream=False)
    assert status == 500 and "error" in json.loads(raw)


def test_slow_chunks_still_complete_the_same_reply(standin):
    status, _, raw = chat(standin(chunk_delay=0.05), "slow 慢")
    assert status == 200
    lines = ndjson(raw)
    assert lines[-1]["done"] is True
    assert "".join(line["message"]["content"] for line in lines) == reply_text("slow 慢")


def test_refuse_mode_holds_a_port_that_refuses_connections(standin):
    handle = standin(refuse=True)
    assert handle.port > 0 and handle.refusing
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((handle.host, handle.port), timeout=5).close()


def test_request_log_file_and_handle_agree_and_keep_order(standin, tmp_path):
    log = tmp_path / "requests.jsonl"
    handle = standin(request_log=str(log))
    chat(handle, "一")
    chat(handle, "two", model="missing")
    request(handle, "GET", "/api/tags")
    logged = [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()]
    assert logged == handle.requests
    assert [(e["method"], e["path"], e["model"], e["last_user_message"], e["status"]) for e in logged] == [
        ("POST", "/api/chat", "qwen3:30b", "一", 200),
        ("POST", "/api/chat", "missing", "two", 404),
        ("GET", "/api/tags", None, None, 200),
    ]
    for earlier, later in zip(logged, logged[1:]):
        assert earlier["arrived"] <= earlier["finished"] <= later["arrived"]


@pytest.mark.parametrize("host", ["0.0.0.0", "192.168.1.10", "::1", "localhost"])
def test_binds_nothing_but_ipv4_loopback(host):
    with pytest.raises(ValueError):
        start(host=host)


def test_stop_ends_kept_alive_connections(standin):
    handle = standin()
    conn = http.client.HTTPConnection(handle.host, handle.port, timeout=5)
    try:
        conn.request("GET", "/api/version")
        assert conn.getresponse().read()
        handle.stop()
        with pytest.raises((ConnectionError, http.client.HTTPException, OSError)):
            conn.request("GET", "/api/version")
            conn.getresponse().read()
    finally:
        conn.close()


def test_client_hanging_up_mid_stream_is_logged_and_harmless(standin):
    handle = standin(chunk_delay=0.05)
    conn = http.client.HTTPConnection(handle.host, handle.port, timeout=5)
    body = json.dumps({"model": "qwen3:30b", "messages": [{"role": "user", "content": "bye"}]})
    conn.request("POST", "/api/chat", body=body)
    assert json.loads(conn.getresponse().readline())["done"] is False
    conn.close()
    deadline = time.monotonic() + 10
    while not handle.requests and time.monotonic() < deadline:
        time.sleep(0.02)
    assert [e["status"] for e in handle.requests] == [499]
    assert chat(handle, "again")[0] == 200
