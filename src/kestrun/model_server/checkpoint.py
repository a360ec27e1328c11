"""What --model names, made into one GGUF file: a hub name (downloaded once into the
Hugging Face cache), a local checkpoint folder, or a ready .gguf file. Conversions are
kept in our cache folder, keyed by the hub revision (or the folder's files) and the
quantization, so each is made once."""

from __future__ import annotations

import hashlib
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from .cache import models_folder
from .convert import check_supported, convert_checkpoint

# Files of a checkpoint the conversion reads; the rest of a hub repository is not fetched.
CHECKPOINT_FILES = ["*.json", "*.safetensors", "merges.txt", "vocab.json"]


class ModelNotAvailable(RuntimeError):
    pass


@dataclass
class ModelFile:
    path: Path  # the GGUF file served
    name: str  # the name it is served under, besides its aliases
    source: str  # as given to --model


def resolve_model(spec: str, quant: str, report: Callable[[str], None]) -> ModelFile:
    given = Path(spec).expanduser()
    if spec.endswith(".gguf"):
        if not given.is_file():
            raise ModelNotAvailable(f"{spec}: no such file")
        return ModelFile(given.resolve(), given.stem, spec)
    if given.is_dir():
        folder = given.resolve()
        check_supported(folder)
        key = _folder_key(folder)
        target = models_folder() / "local" / f"{folder.name}-{key}-{quant}.gguf"
        return ModelFile(_converted(folder, target, quant, folder.name, report), folder.name, spec)
    if spec.count("/") != 1:
        raise ModelNotAvailable(f"{spec}: neither a .gguf file, a checkpoint folder nor a hub name (owner/name)")
    folder = _hub_snapshot(spec, report)
    target = models_folder() / spec.replace("/", "--") / f"{folder.name}-{quant}.gguf"
    return ModelFile(_converted(folder, target, quant, spec.split("/")[1], report), spec, spec)


def _converted(folder: Path, target: Path, quant: str, name: str, report: Callable[[str], None]) -> Path:
    if target.is_file():
        return target
    target.parent.mkdir(parents=True, exist_ok=True)
    report(f"first run: converting to GGUF ({quant}) once, into {target}")
    convert_checkpoint(folder, target, quant, name, report)
    return target


def _hub_snapshot(repo_id: str, report: Callable[[str], None]) -> Path:
    """The snapshot folder of repo_id's main revision; its name is that revision's commit."""
    import huggingface_hub
    from huggingface_hub.errors import HfHubHTTPError, LocalEntryNotFoundError

    cached = huggingface_hub.try_to_load_from_cache(repo_id, "config.json")
    try:
        if isinstance(cached, str):
            # Already downloaded: the hub client only confirms the revision, quietly.
            huggingface_hub.utils.disable_progress_bars()
        else:
            report(f"first run: downloading {repo_id} from the Hugging Face hub into its cache")
        # The architecture is checked before the weights are fetched.
        config = huggingface_hub.hf_hub_download(repo_id, "config.json")
        check_supported(Path(config).parent)
        return Path(huggingface_hub.snapshot_download(repo_id, allow_patterns=CHECKPOINT_FILES))
    except (HfHubHTTPError, LocalEntryNotFoundError, OSError) as exc:
        if isinstance(cached, str):
            # Offline, or the hub unreachable: the revision downloaded before will do.
            return Path(huggingface_hub.snapshot_download(repo_id, allow_patterns=CHECKPOINT_FILES,
                                                          local_files_only=True))
        raise ModelNotAvailable(f"{repo_id}: not available from the Hugging Face hub ({exc})") from exc


def _folder_key(folder: Path) -> str:
    """Changes whenever a file of the folder does (name, size or modification time)."""
    digest = hashlib.sha256(str(folder).encode())
    for path in sorted(folder.iterdir()):
        if path.is_file():
            stat = path.stat()
            digest.update(f"{path.name}\0{stat.st_size}\0{stat.st_mtime_ns}\n".encode())
    return digest.hexdigest()[:16]
