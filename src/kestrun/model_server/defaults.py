"""The server's defaults, in one place: the CLI's help, serve_model() and the README quote these."""

# A 135M-parameter Llama checkpoint (Apache-2.0): small enough to stream on a 2-core machine.
DEFAULT_MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"
DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 11434  # Ollama's, so that clients find it without being told
# Two copies, so that two clients (the demonstration's two trees) stream at the same time.
DEFAULT_INSTANCES = 2
DEFAULT_QUANT = "q8_0"
QUANTS = ("q8_0", "f16")
# Tokens one copy holds at once (prompt and answer together); a request's num_ctx may
# lower it, never raise it, since the copies are made once at start-up.
DEFAULT_CONTEXT = 2048
# Tokens generated when a request names no num_predict (agno never names one); Ollama's
# own default is "until the context is full", which a small model reaches by looping.
DEFAULT_NUM_PREDICT = 512
# Request bodies past this are refused with 413: a full context is a few kilobytes of text.
MAX_BODY_BYTES = 1 << 20
# What a request's options fall back to: Ollama's defaults.
SAMPLING_DEFAULTS = {
    "temperature": 0.8,
    "top_k": 40,
    "top_p": 0.9,
    "min_p": 0.0,
    "repeat_penalty": 1.1,
}
# Threads one copy uses when --threads is not given, at most: beyond this a 576-wide model
# gains little, and the remaining cores stay with the host program.
MAX_DEFAULT_THREADS = 4
