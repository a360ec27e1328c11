"""The stand-in against the real ``ollama`` client and agno 1.x, as the demonstration drives them."""

import pytest

from model_server_standin import reply_chunks, reply_text

QUESTION = "中国上海的新闻"
DESCRIPTION = "You are an enthusiastic news reporter with a flair for storytelling!"


@pytest.fixture
def client_env(monkeypatch):
    monkeypatch.setenv("AGNO_TELEMETRY", "false")
    monkeypatch.delenv("AGNO_MONITOR", raising=False)

    def point_at(handle):
        monkeypatch.setenv("OLLAMA_HOST", handle.url)
        return handle

    return point_at


def test_ollama_client_streams_every_piece_and_reports_errors(standin):
    ollama = pytest.importorskip("ollama")
    handle = standin()
    client = ollama.Client(host=handle.url, timeout=10)
    parts = list(client.chat(model="qwen3:30b", stream=True,
                             messages=[{"role": "user", "content": QUESTION}]))
    assert [p.message.content for p in parts[:-1]] == reply_chunks(QUESTION)
    assert parts[-1].done and parts[-1].done_reason == "stop" and parts[-1].eval_count > 0
    with pytest.raises(ollama.ResponseError) as unknown:
        list(client.chat(model="nope:1b", stream=True, messages=[{"role": "user", "content": "x"}]))
    assert unknown.value.status_code == 404
    assert unknown.value.error == 'model "nope:1b" not found, try pulling it first'


def run_agent(question):
    from agno.agent import Agent
    from agno.models.ollama import Ollama

    agent = Agent(model=Ollama(id="qwen3:30b", timeout=10), description=DESCRIPTION, markdown=True)
    return agent.run(question, stream=True)


def test_agno_stream_is_lazy_and_yields_the_reply_without_empty_pieces(standin, client_env):
    pytest.importorskip("agno")
    handle = client_env(standin())
    stream = run_agent(QUESTION)
    assert handle.requests == []  # nothing is sent until the stream is read
    contents = [chunk.content for chunk in stream]
    assert contents == [piece for piece in reply_chunks(QUESTION) if piece]
    assert "".join(contents) == reply_text(QUESTION)
    (logged,) = handle.requests
    assert (logged["path"], logged["model"], logged["last_user_message"]) == ("/api/chat", "qwen3:30b", QUESTION)


@pytest.mark.parametrize("options, error", [
    ({"models": ("other:7b",)}, "ollama.ResponseError"),
    ({"refuse": True}, "httpx.ConnectError"),
    ({"fail_mid_stream": True}, "ollama.ResponseError"),
])
def test_agno_surfaces_server_failures_while_the_stream_is_read(standin, client_env, options, error):
    pytest.importorskip("agno")
    module_name, class_name = error.split(".")
    expected = getattr(pytest.importorskip(module_name), class_name)
    client_env(standin(**options))
    stream = run_agent(QUESTION)
    seen = []
    with pytest.raises(expected):
        for chunk in stream:
            seen.append(chunk.content)
    assert seen == ([reply_chunks(QUESTION)[0]] if options.get("fail_mid_stream") else [])
