"""What the server says about its model in /api/tags, /api/show and /api/ps, read from the
GGUF file and the loaded copy, so that it is true of whatever file is served."""

from __future__ import annotations

import hashlib
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path

import gguf
import llama_cpp

from .chat_template import CHATML_TEMPLATE
from .times import iso_time


@dataclass
class ModelFacts:
    names: tuple[str, ...]  # its own name first, then the aliases
    path: Path
    architecture: str
    parameter_count: int
    quantization: str
    size: int
    digest: str
    modified_at: str
    chat_template: str
    template_is_own: bool
    bos_token: str
    eos_token: str
    context_length: int  # what the checkpoint was trained for
    metadata: dict[str, str]

    @property
    def parameter_size(self) -> str:
        count = self.parameter_count
        return f"{count / 1e9:.2f}B" if count >= 1e9 else f"{count / 1e6:.2f}M"

    def details(self) -> dict:
        return {
            "parent_model": "",
            "format": "gguf",
            "family": self.architecture,
            "families": [self.architecture],
            "parameter_size": self.parameter_size,
            "quantization_level": self.quantization,
        }


def read_facts(path: Path, llama: llama_cpp.Llama, names: tuple[str, ...]) -> ModelFacts:
    metadata = dict(llama.metadata)
    file_type = int(metadata.get("general.file_type", -1))
    try:
        quantization = gguf.LlamaFileType(file_type).name.removeprefix("MOSTLY_").removeprefix("ALL_")
    except ValueError:
        quantization = "unknown"
    template = metadata.get("tokenizer.chat_template")
    stat = path.stat()
    return ModelFacts(
        names=names,
        path=path,
        architecture=metadata.get("general.architecture", "unknown"),
        parameter_count=int(llama._model.n_params()),
        quantization=quantization,
        size=stat.st_size,
        digest=_sha256(path),
        modified_at=iso_time(datetime.fromtimestamp(stat.st_mtime, timezone.utc)),
        chat_template=template or CHATML_TEMPLATE,
        template_is_own=template is not None,
        bos_token=_token_text(llama, llama.token_bos()),
        eos_token=_token_text(llama, llama.token_eos()),
        context_length=int(llama._model.n_ctx_train()),
        metadata=metadata,
    )


def _token_text(llama: llama_cpp.Llama, token: int) -> str:
    if token < 0:
        return ""
    return llama.detokenize([token], special=True).decode("utf-8", errors="replace")


def _sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        while block := stream.read(1 << 20):
            digest.update(block)
    return digest.hexdigest()
