"""agno 1.x streams real text from the model server, as the demonstration's trees drive it."""

import pytest

from model_server_standin.server import REPLY_PREFIX

from .real_server import TIMEOUT_S, require_model_extra

require_model_extra()

pytestmark = pytest.mark.timeout(TIMEOUT_S)


def test_agent_run_streams_the_models_text(model_server, monkeypatch):
    monkeypatch.setenv("AGNO_TELEMETRY", "false")
    from agno.agent import Agent
    from agno.models.ollama import Ollama

    agent = Agent(model=Ollama(id="qwen3:30b", host=model_server.url, timeout=60),
                  description="You are a helpful assistant.", markdown=True)
    pieces = [chunk.content for chunk in agent.run("Name three fruits.", stream=True)]
    text = "".join(piece for piece in pieces if piece)
    assert len(pieces) > 3 and text.strip()
    assert REPLY_PREFIX not in text
