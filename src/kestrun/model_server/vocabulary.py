"""A checkpoint's byte-level BPE vocabulary (tokenizer.json) as llama.cpp's GGUF keys want it.

llama.cpp splits text before BPE with a regex it picks by name (tokenizer.ggml.pre); the
checkpoint says the same thing as a pre_tokenizer description, so the table below maps
the descriptions we have checked token for token to llama.cpp's names.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path

from gguf import TokenType

_BYTE_LEVEL = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True}
# pre_tokenizer of tokenizer.json -> llama.cpp's name for the same split.
PRE_TOKENIZERS = (
    # SmolLM and SmolLM2: digits one by one, then GPT-2's byte-level split.
    ({"type": "Sequence", "pretokenizers": [{"type": "Digits", "individual_digits": True}, _BYTE_LEVEL]}, "smollm"),
    (_BYTE_LEVEL, "gpt2"),
)


class UnsupportedTokenizer(ValueError):
    pass


@dataclass
class Vocabulary:
    pre: str
    tokens: list[str]
    types: list[int]


def read_vocabulary(folder: Path, vocab_size: int) -> Vocabulary:
    path = folder / "tokenizer.json"
    if not path.is_file():
        raise UnsupportedTokenizer(f"{folder}: no tokenizer.json (a byte-level BPE tokenizer is needed)")
    described = json.loads(path.read_text(encoding="utf-8"))
    model = described.get("model") or {}
    if model.get("type") != "BPE" or model.get("byte_fallback"):
        raise UnsupportedTokenizer(
            f"{path}: a {model.get('type')} tokenizer{' with byte fallback' if model.get('byte_fallback') else ''}"
            " is not supported; byte-level BPE tokenizers are")
    pre = _pre_tokenizer_name(described.get("pre_tokenizer"), path)
    by_id: dict[int, str] = {index: token for token, index in model["vocab"].items()}
    added = {entry["id"]: entry for entry in described.get("added_tokens", [])}
    for index, entry in added.items():
        by_id[index] = entry["content"]
    tokens, types = [], []
    for index in range(max(vocab_size, len(by_id))):
        if index not in by_id:
            # The embedding matrix may be wider than the vocabulary.
            tokens.append(f"[PAD{index}]")
            types.append(TokenType.UNUSED)
        elif index in added:
            tokens.append(by_id[index])
            types.append(TokenType.CONTROL if added[index].get("special") else TokenType.USER_DEFINED)
        else:
            tokens.append(by_id[index])
            types.append(TokenType.NORMAL)
    return Vocabulary(pre, tokens, [int(t) for t in types])


def _pre_tokenizer_name(pre_tokenizer: object, path: Path) -> str:
    for description, name in PRE_TOKENIZERS:
        if pre_tokenizer == description:
            return name
    raise UnsupportedTokenizer(
        f"{path}: its pre_tokenizer {json.dumps(pre_tokenizer)} is not one this server knows how to convert "
        f"(known: {', '.join(name for _, name in PRE_TOKENIZERS)})")
