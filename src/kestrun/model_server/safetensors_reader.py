"""Tensors of a checkpoint's .safetensors files as float32 numpy arrays, read without torch.

The format is an 8-byte little-endian header length, a JSON header naming each tensor's
dtype, shape and byte range, then the raw data. numpy has no bfloat16, so bf16 data is
widened by hand: its 16 bits are the top half of a float32.
"""

from __future__ import annotations

import json
import struct
from pathlib import Path
from typing import Iterator

import numpy as np

_PLAIN_DTYPES = {"F32": np.float32, "F16": np.float16}


def safetensors_files(folder: Path) -> list[Path]:
    files = sorted(folder.glob("*.safetensors"))
    if not files:
        raise FileNotFoundError(f"{folder}: no .safetensors weights (other weight formats are not read)")
    return files


def read_tensors(files: list[Path]) -> Iterator[tuple[str, np.ndarray]]:
    """(name, float32 array) for every tensor, file by file, each array loaded only when reached."""
    for path in files:
        with open(path, "rb") as stream:
            (header_length,) = struct.unpack("<Q", stream.read(8))
            header = json.loads(stream.read(header_length))
        data_start = 8 + header_length
        raw = np.memmap(path, dtype=np.uint8, mode="r")
        for name, entry in header.items():
            if name == "__metadata__":
                continue
            begin, end = entry["data_offsets"]
            yield name, _as_float32(raw[data_start + begin:data_start + end], entry["dtype"], entry["shape"], name)


def _as_float32(data: np.ndarray, dtype: str, shape: list[int], name: str) -> np.ndarray:
    if dtype == "BF16":
        widened = data.view(np.uint16).astype(np.uint32) << 16
        return widened.view(np.float32).reshape(shape)
    if dtype in _PLAIN_DTYPES:
        return data.view(_PLAIN_DTYPES[dtype]).astype(np.float32).reshape(shape)
    raise ValueError(f"tensor {name}: dtype {dtype} is not read (BF16, F16 and F32 are)")
