"""Fake agno modules for running the demonstration and its action classes without a model server.

Every construction and run is recorded with its positional arguments and its
keyword arguments in the order they were passed, because the action classes
must call the framework with keywords only, in a fixed order.
"""

import threading
import types
from typing import Any, NamedTuple

AGNO_MODULES = ("agno", "agno.models", "agno.models.ollama", "agno.agent")


class Call(NamedTuple):
    what: str            # "Ollama", "Agent" or "run"
    obj: Any             # the object made, or the agent that was run
    args: tuple
    kwargs: list         # (name, value) pairs in passing order
    result: Any = None   # what run returned


class FakeChunk:
    def __init__(self, content):
        self.content = content


def answer_pieces(text):
    # An empty piece must print as nothing; a piece that is no text prints as its str().
    return ["Fake answer to ", "", text, "; length ", len(text)]


def expected_answer(text):
    return "".join(str(piece) for piece in answer_pieces(text))


class FakeStream:
    """What a fake run returns; it counts how often it has been iterated."""

    def __init__(self, text):
        self.text = text
        self.iterations = 0

    def __iter__(self):
        self.iterations += 1
        return iter([FakeChunk(piece) for piece in answer_pieces(self.text)])


class FakeAgno:
    def __init__(self):
        self.calls = []
        self._lock = threading.Lock()
        self.Ollama, self.Agent, self.RunResponse = self._make_classes()

    def record(self, call):
        with self._lock:
            self.calls.append(call)

    def of(self, what):
        with self._lock:
            return [call for call in self.calls if call.what == what]

    def kinds(self):
        with self._lock:
            return [call.what for call in self.calls]

    def _make_classes(fake):
        class Ollama:
            def __init__(self, *args, **kwargs):
                fake.record(Call("Ollama", self, args, list(kwargs.items())))

        class Agent:
            def __init__(self, *args, **kwargs):
                fake.record(Call("Agent", self, args, list(kwargs.items())))

            def run(self, *args, **kwargs):
                stream = FakeStream(args[0] if args else None)
                fake.record(Call("run", self, args, list(kwargs.items()), stream))
                return stream

        class RunResponse:
            pass

        return Ollama, Agent, RunResponse

    def modules(self):
        agno = types.ModuleType("agno")
        models = types.ModuleType("agno.models")
        ollama = types.ModuleType("agno.models.ollama")
        agent = types.ModuleType("agno.agent")
        agno.__path__ = []
        models.__path__ = []
        agno.models, agno.agent, models.ollama = models, agent, ollama
        ollama.Ollama = self.Ollama
        agent.Agent, agent.RunResponse = self.Agent, self.RunResponse
        return {"agno": agno, "agno.models": models, "agno.models.ollama": ollama, "agno.agent": agent}


class FakeDemoRun(NamedTuple):
    module: Any          # the module object the demonstration ran in
    fakes: FakeAgno
    stdout: str          # what the demonstration printed
    calls: list          # the framework calls it made, in order
    log: list            # its log messages, in order
