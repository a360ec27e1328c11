"""A Hugging Face Llama checkpoint folder (config.json, tokenizer files, safetensors) to one
GGUF file for llama.cpp, with numpy alone (no torch, no transformers).

The file is written beside its final name and renamed into place when whole, so a run
killed half way leaves no file that a later run would take for a finished conversion.
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Callable

import gguf
import numpy as np

from .safetensors_reader import read_tensors, safetensors_files
from .vocabulary import read_vocabulary

# config.json's "architectures" entry -> the GGUF architecture it converts to.
SUPPORTED_ARCHITECTURES = {"LlamaForCausalLM": gguf.MODEL_ARCH.LLAMA}
# --quant -> (tensor type of 2-D weights, file type recorded in the header).
QUANT_TYPES = {
    "q8_0": (gguf.GGMLQuantizationType.Q8_0, gguf.LlamaFileType.MOSTLY_Q8_0),
    "f16": (gguf.GGMLQuantizationType.F16, gguf.LlamaFileType.MOSTLY_F16),
}


class UnsupportedArchitecture(ValueError):
    pass


def checkpoint_architecture(folder: Path) -> str:
    config = _read_config(folder)
    architectures = config.get("architectures") or [f"model_type {config.get('model_type')!r}"]
    return str(architectures[0])


def check_supported(folder: Path) -> dict:
    """config.json of a checkpoint this module converts; otherwise UnsupportedArchitecture."""
    config = _read_config(folder)
    architecture = checkpoint_architecture(folder)
    if architecture not in SUPPORTED_ARCHITECTURES:
        raise UnsupportedArchitecture(
            f"{folder}: architecture {architecture} is not supported; this server converts "
            f"{', '.join(SUPPORTED_ARCHITECTURES)} checkpoints, or serves a ready .gguf file of any "
            "architecture llama.cpp runs")
    scaling = config.get("rope_scaling")
    if scaling:
        raise UnsupportedArchitecture(f"{folder}: rope_scaling {json.dumps(scaling)} is not supported")
    return config


def convert_checkpoint(folder: Path, target: Path, quant: str, name: str,
                       report: Callable[[str], None] = lambda line: None) -> None:
    config = check_supported(folder)
    tensor_type, file_type = QUANT_TYPES[quant]
    layers = config["num_hidden_layers"]
    heads = config["num_attention_heads"]
    kv_heads = config.get("num_key_value_heads", heads)
    head_dim = config.get("head_dim") or config["hidden_size"] // heads
    vocabulary = read_vocabulary(folder, config["vocab_size"])

    partial = target.with_name(f"{target.name}.{os.getpid()}.partial")
    writer = gguf.GGUFWriter(partial, gguf.MODEL_ARCH_NAMES[gguf.MODEL_ARCH.LLAMA])
    writer.add_name(name)
    writer.add_context_length(config.get("max_position_embeddings", 2048))
    writer.add_embedding_length(config["hidden_size"])
    writer.add_block_count(layers)
    writer.add_feed_forward_length(config["intermediate_size"])
    writer.add_head_count(heads)
    writer.add_head_count_kv(kv_heads)
    writer.add_rope_dimension_count(head_dim)
    writer.add_key_length(head_dim)
    writer.add_value_length(head_dim)
    writer.add_rope_freq_base(float(config.get("rope_theta", 10000.0)))
    writer.add_layer_norm_rms_eps(float(config.get("rms_norm_eps", 1e-5)))
    writer.add_vocab_size(len(vocabulary.tokens))
    writer.add_file_type(file_type)
    writer.add_quantization_version(gguf.GGML_QUANT_VERSION)

    writer.add_tokenizer_model("gpt2")
    writer.add_tokenizer_pre(vocabulary.pre)
    writer.add_token_list(vocabulary.tokens)
    writer.add_token_types(vocabulary.types)
    special = gguf.SpecialVocab(folder, load_merges=True, n_vocab=len(vocabulary.tokens))
    if "bos" not in special.add_special_token:
        # Byte-level BPE tokenizers add no BOS unless their config says so.
        writer.add_add_bos_token(False)
    special.add_to_gguf(writer, quiet=True)

    names = gguf.get_tensor_name_map(gguf.MODEL_ARCH.LLAMA, layers)
    report(f"converting {folder} to GGUF ({quant}) ...")
    for hf_name, weights in read_tensors(safetensors_files(folder)):
        if hf_name.endswith("rotary_emb.inv_freq"):
            continue  # recomputed by llama.cpp from rope_theta
        gguf_name = names.get_name(hf_name, try_suffixes=(".weight", ".bias"))
        if gguf_name is None:
            raise UnsupportedArchitecture(f"{folder}: tensor {hf_name} has no place in a Llama GGUF file")
        if hf_name.endswith("q_proj.weight"):
            weights = _unpermute_rotary(weights, heads)
        elif hf_name.endswith("k_proj.weight"):
            weights = _unpermute_rotary(weights, kv_heads)
        _add_tensor(writer, gguf_name, weights, tensor_type)
    try:
        writer.write_header_to_file()
        writer.write_kv_data_to_file()
        writer.write_tensors_to_file()
        writer.close()
        os.replace(partial, target)
    finally:
        partial.unlink(missing_ok=True)


def _add_tensor(writer: gguf.GGUFWriter, name: str, weights: np.ndarray, tensor_type) -> None:
    # Norms and other 1-D tensors stay float32, as llama.cpp's own converter keeps them;
    # rows that do not fill whole quantization blocks stay float16.
    if weights.ndim < 2:
        writer.add_tensor(name, np.ascontiguousarray(weights, dtype=np.float32))
        return
    if tensor_type == gguf.GGMLQuantizationType.Q8_0 and weights.shape[-1] % 32:
        tensor_type = gguf.GGMLQuantizationType.F16
    data = gguf.quants.quantize(np.ascontiguousarray(weights), tensor_type)
    writer.add_tensor(name, data, raw_dtype=tensor_type)


def _unpermute_rotary(weights: np.ndarray, heads: int) -> np.ndarray:
    # Hugging Face stores each head's rotary halves apart ("rotate_half"); llama.cpp wants
    # them interleaved, pair by pair.
    rows = weights.shape[0]
    return (weights.reshape(heads, 2, rows // heads // 2, *weights.shape[1:])
            .swapaxes(1, 2).reshape(weights.shape))


def _read_config(folder: Path) -> dict:
    path = folder / "config.json"
    if not path.is_file():
        raise FileNotFoundError(f"{folder}: no config.json (not a Hugging Face checkpoint folder)")
    return json.loads(path.read_text(encoding="utf-8"))
