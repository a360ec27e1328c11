"""A request's JSON checked field by field, so that a wrong type is a 400 naming the field
rather than a failure half way through a generation."""

from __future__ import annotations

from dataclasses import dataclass, field

from .defaults import SAMPLING_DEFAULTS


class BadRequest(ValueError):
    pass


# Option name -> the JSON types it takes (bool is not a number here, as in Go's decoder).
_OPTION_TYPES = {
    "num_predict": (int,),
    "temperature": (int, float),
    "top_p": (int, float),
    "top_k": (int,),
    "min_p": (int, float),
    "seed": (int,),
    "num_ctx": (int,),
    "repeat_penalty": (int, float),
    "stop": (list, str),
}
ROLES = ("system", "user", "assistant", "tool")


@dataclass
class Sampling:
    temperature: float = SAMPLING_DEFAULTS["temperature"]
    top_k: int = int(SAMPLING_DEFAULTS["top_k"])
    top_p: float = SAMPLING_DEFAULTS["top_p"]
    min_p: float = SAMPLING_DEFAULTS["min_p"]
    repeat_penalty: float = SAMPLING_DEFAULTS["repeat_penalty"]
    seed: int | None = None
    stop: list[str] = field(default_factory=list)
    num_predict: int | None = None
    num_ctx: int | None = None


def _is(value: object, types: tuple[type, ...]) -> bool:
    return isinstance(value, types) and not isinstance(value, bool)


def sampling_from(options: object) -> Sampling:
    if options is None:
        return Sampling()
    if not isinstance(options, dict):
        raise BadRequest("options must be an object")
    sampling = Sampling()
    for name, value in options.items():
        types = _OPTION_TYPES.get(name)
        if types is None or value is None:
            continue  # Ollama too ignores options it does not know
        if not _is(value, types):
            wanted = "a list of strings" if name == "stop" else ("an integer" if types == (int,) else "a number")
            raise BadRequest(f'option "{name}" must be {wanted}, not {type(value).__name__}')
        if name == "stop":
            stops = [value] if isinstance(value, str) else value
            if not all(isinstance(s, str) for s in stops):
                raise BadRequest('option "stop" must be a list of strings')
            sampling.stop = [s for s in stops if s]
        else:
            setattr(sampling, name, value)
    if sampling.num_ctx is not None and sampling.num_ctx < 1:
        raise BadRequest('option "num_ctx" must be positive')
    return sampling


def required_model(body: dict) -> str:
    # "name" is what older clients send (Ollama still takes it).
    model = body.get("model") if body.get("model") is not None else body.get("name")
    if model is None or model == "":
        raise BadRequest("model is required")
    if not isinstance(model, str):
        raise BadRequest("model must be a string")
    return model


def stream_flag(body: dict) -> bool:
    stream = body.get("stream", True)  # Ollama streams unless told otherwise
    if stream is None:
        return True
    if not isinstance(stream, bool):
        raise BadRequest("stream must be true or false")
    return stream


def optional_text(body: dict, name: str) -> str:
    value = body.get(name)
    if value is None:
        return ""
    if not isinstance(value, str):
        raise BadRequest(f"{name} must be a string")
    return value


def chat_messages(body: dict) -> list[dict]:
    messages = body.get("messages")
    if messages is None:
        return []
    if not isinstance(messages, list):
        raise BadRequest("messages must be a list")
    checked = []
    for index, message in enumerate(messages):
        if not isinstance(message, dict):
            raise BadRequest(f"messages[{index}] must be an object")
        role = message.get("role")
        if role not in ROLES:
            raise BadRequest(f"messages[{index}].role must be one of {', '.join(ROLES)}")
        content = message.get("content") or ""
        if not isinstance(content, str):
            raise BadRequest(f"messages[{index}].content must be a string")
        if message.get("images"):
            raise BadRequest("images are not supported: this server runs text models only")
        if message.get("tool_calls"):
            raise BadRequest("tool calls are not supported by this server")
        checked.append({"role": role, "content": content})
    return checked


def refuse_unsupported(body: dict) -> None:
    """Fields whose meaning this server cannot honour; refused rather than ignored."""
    if body.get("tools"):
        raise BadRequest("tools are not supported by this server")
    if body.get("format") not in (None, ""):
        raise BadRequest("format (structured output) is not supported by this server")
    if body.get("images"):
        raise BadRequest("images are not supported: this server runs text models only")
    for name in ("suffix", "template"):
        if body.get(name):
            raise BadRequest(f"{name} is not supported by this server")
