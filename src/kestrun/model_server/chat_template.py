"""Messages to a prompt with the checkpoint's own chat template (tokenizer_config.json's
``chat_template``, which the conversion stores as the GGUF key tokenizer.chat_template).

Rendered the way Hugging Face's tokenizers render it: a sandboxed Jinja environment with
trim_blocks and lstrip_blocks, loop controls, ``raise_exception`` and ``tojson``, the
checkpoint's BOS and EOS texts, and a generation prompt opening the assistant's turn.
"""

from __future__ import annotations

import json
from datetime import datetime
from functools import lru_cache
from typing import Sequence

import jinja2
import jinja2.ext
import jinja2.sandbox

# For a GGUF file that carries no template of its own.
CHATML_TEMPLATE = (
    "{% for message in messages %}"
    "{{'<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n'}}"
    "{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"
)


class TemplateError(ValueError):
    pass


def _raise_exception(message: str) -> None:
    raise TemplateError(message)


@lru_cache(maxsize=8)
def _compiled(template: str) -> jinja2.Template:
    environment = jinja2.sandbox.ImmutableSandboxedEnvironment(
        trim_blocks=True, lstrip_blocks=True, extensions=[jinja2.ext.loopcontrols])
    environment.filters["tojson"] = lambda value, indent=None: json.dumps(value, ensure_ascii=False, indent=indent)
    environment.globals["raise_exception"] = _raise_exception
    environment.globals["strftime_now"] = lambda fmt: datetime.now().strftime(fmt)
    return environment.from_string(template)


def render_chat(template: str, messages: Sequence[dict], bos_token: str = "", eos_token: str = "",
                add_generation_prompt: bool = True) -> str:
    try:
        return _compiled(template).render(messages=list(messages), bos_token=bos_token, eos_token=eos_token,
                                          add_generation_prompt=add_generation_prompt)
    except jinja2.TemplateError as exc:
        raise TemplateError(f"the model's chat template failed: {exc}") from exc
