"""Plain-HTTP helpers for talking to the stand-in without any Ollama client."""

import http.client
import json

TIMEOUT = 10.0


def request(handle, method, path, body=None):
    """(status, content type, raw body bytes) of one request to the stand-in."""
    conn = http.client.HTTPConnection(handle.host, handle.port, timeout=TIMEOUT)
    try:
        payload = None if body is None else json.dumps(body).encode("utf-8")
        conn.request(method, path, body=payload, headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        conn.close()


def chat(handle, text, model="qwen3:30b", stream=True):
    body = {"model": model, "stream": stream, "messages": [
        {"role": "system", "content": "be brief"},
        {"role": "user", "content": text},
    ]}
    return request(handle, "POST", "/api/chat", body)


def ndjson(raw):
    return [json.loads(line) for line in raw.decode("utf-8").splitlines() if line]
