"""The checkpoint converted to GGUF tokenizes as its own tokenizer.json does, and its chat
template is the one applied; other architectures are refused by name."""

import json
import subprocess
import sys

import pytest

from .real_server import ROOT, TIMEOUT_S, checkpoint_chat_template, checkpoint_folder, require_model_extra

require_model_extra()

pytestmark = pytest.mark.timeout(TIMEOUT_S)

MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"
TEXTS = [
    "<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n",  # control tokens
    "<repo_name>kestrun<file_sep>a.py<|endoftext|>",
    "0123456789 3.14159 1,000,000",  # digits are split one by one
    "中国上海的新闻，北京。",
    "emoji: 🎉👩‍👩‍👧 ❤️",
    "def f(x):\n\treturn x ** 2  # square\n",
    "a    b\n\n\n   c  ",  # runs of spaces and newlines
    " leading, trailing ",
    "Ünïcödé façade naïve",
]


@pytest.fixture(scope="module")
def converted():
    import llama_cpp
    from tokenizers import Tokenizer

    from kestrun.model_server.checkpoint import resolve_model

    found = resolve_model(MODEL, "q8_0", report=lambda line: None)
    vocab = llama_cpp.Llama(str(found.path), vocab_only=True, verbose=False)
    reference = Tokenizer.from_file(str(checkpoint_folder(MODEL) / "tokenizer.json"))
    yield vocab, reference
    vocab.close()


@pytest.mark.parametrize("text", TEXTS)
def test_token_ids_equal_tokenizer_json(converted, text):
    vocab, reference = converted
    expected = reference.encode(text, add_special_tokens=False).ids
    assert vocab.tokenize(text.encode("utf-8"), add_bos=False, special=True) == expected
    assert vocab.detokenize(expected, special=True).decode("utf-8") == text


def test_the_checkpoints_chat_template_is_stored_and_rendered_as_hugging_face_renders_it(converted):
    from kestrun.model_server.chat_template import render_chat

    vocab, reference = converted
    stored = vocab.metadata["tokenizer.chat_template"]
    assert stored == checkpoint_chat_template(MODEL)
    messages = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"},
                {"role": "assistant", "content": "Hello!"}, {"role": "user", "content": "Bye"}]
    assert render_chat(stored, messages) == (
        "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
        "<|im_start|>assistant\nHello!<|im_end|>\n<|im_start|>user\nBye<|im_end|>\n<|im_start|>assistant\n")
    # Without a system message the checkpoint's template supplies its own.
    assert render_chat(stored, messages[1:2]).startswith(
        "<|im_start|>system\nYou are a helpful AI assistant named SmolLM, trained by Hugging Face<|im_end|>\n")


def test_the_server_applies_that_template(client):
    from tokenizers import Tokenizer

    reference = Tokenizer.from_file(str(checkpoint_folder(MODEL) / "tokenizer.json"))
    prompt = ("<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
              "<|im_start|>assistant\n")
    answer = client.chat(model="qwen3:30b", options={"num_predict": 1}, messages=[
        {"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}])
    assert answer.prompt_eval_count == len(reference.encode(prompt, add_special_tokens=False).ids)


@pytest.mark.parametrize("config, named", [
    ({"architectures": ["GPT2LMHeadModel"], "model_type": "gpt2"}, "GPT2LMHeadModel"),
    ({"architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3"}, "Qwen3ForCausalLM"),
    ({"model_type": "mamba"}, "model_type 'mamba'"),
])
def test_other_architectures_are_refused_naming_theirs_and_what_is_supported(tmp_path, config, named):
    (tmp_path / "config.json").write_text(json.dumps(config), encoding="utf-8")
    done = subprocess.run([sys.executable, "-m", "kestrun.model_server", "--port", "0", "--model", str(tmp_path)],
                          capture_output=True, text=True, cwd=ROOT, timeout=60)
    assert done.returncode == 2
    assert f"architecture {named} is not supported" in done.stderr
    assert "LlamaForCausalLM" in done.stderr and "listening on" not in done.stdout
