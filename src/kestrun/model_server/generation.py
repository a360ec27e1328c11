"""One generation on one model copy: prompt tokens in, text pieces out, one per token,
with the counters and times Ollama reports on its last line.

Text is decoded incrementally (a token may end inside a UTF-8 character) and held back
while it could still be the start of a stop string, so that no stop string is ever sent.
"""

from __future__ import annotations

import codecs
import random
import time
from dataclasses import dataclass
from typing import Callable, Generator

import llama_cpp

from .options import Sampling


@dataclass
class Outcome:
    done_reason: str = "stop"  # "stop": end of turn or a stop string; "length": the token cap
    prompt_eval_count: int = 0
    prompt_eval_duration: int = 0  # ns, up to the first sampled token
    eval_count: int = 0
    eval_duration: int = 0  # ns, from the first sampled token on
    cancelled: bool = False


class TokenStream:
    """Iterate for the text pieces; ``outcome`` is complete once iteration has ended."""

    def __init__(self, llama: llama_cpp.Llama, prompt: list[int], sampling: Sampling, max_tokens: int,
                 cancelled: Callable[[], bool]) -> None:
        self._llama = llama
        self._prompt = prompt
        self._sampling = sampling
        self._max_tokens = max_tokens
        self._cancelled = cancelled
        self.outcome = Outcome(prompt_eval_count=len(prompt))

    def __iter__(self) -> Generator[str, None, None]:
        llama, sampling, outcome = self._llama, self._sampling, self.outcome
        if self._max_tokens <= 0:
            outcome.done_reason = "length"
            return
        # Ollama picks a fresh seed for every request that names none.
        llama.set_seed(sampling.seed if sampling.seed is not None else random.getrandbits(31))
        decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        held = ""
        started = time.monotonic_ns()
        first_token_at = started
        tokens = llama.generate(
            self._prompt, temp=float(sampling.temperature), top_k=sampling.top_k, top_p=float(sampling.top_p),
            min_p=float(sampling.min_p), typical_p=1.0, repeat_penalty=float(sampling.repeat_penalty))
        try:
            for token in tokens:
                now = time.monotonic_ns()
                if outcome.eval_count == 0:
                    first_token_at = now
                    outcome.prompt_eval_duration = now - started
                if llama_cpp.llama_vocab_is_eog(llama._model.vocab, token):
                    break
                outcome.eval_count += 1
                held += decoder.decode(llama.detokenize([token]))
                piece, held, stopped = _split_at_stop(held, sampling.stop)
                if piece:
                    yield piece
                if stopped:
                    held = ""
                    break
                if self._cancelled():
                    outcome.cancelled = True
                    return
                if outcome.eval_count >= self._max_tokens:
                    outcome.done_reason = "length"
                    break
        finally:
            tokens.close()
            outcome.eval_duration = time.monotonic_ns() - first_token_at
        rest = held + decoder.decode(b"", final=True)
        if rest:
            yield rest


def _split_at_stop(text: str, stops: list[str]) -> tuple[str, str, bool]:
    """(text safe to send, text held back, whether a stop string was reached)."""
    if not stops:
        return text, "", False
    found = [index for index in (text.find(stop) for stop in stops) if index >= 0]
    if found:
        return text[:min(found)], "", True
    keep = 0
    for stop in stops:
        for length in range(min(len(stop) - 1, len(text)), keep, -1):
            if text.endswith(stop[:length]):
                keep = length
                break
    return text[:len(text) - keep], text[len(text) - keep:], False
