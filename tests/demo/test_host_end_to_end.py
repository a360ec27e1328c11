"""The host program runs the demonstration against the model-server stand-in."""

import pytest

from model_server_standin import reply_text, start

from .host_runs import INFO_LINES, QUESTIONS, errors, infos, run_host

# Slow chunks, so that a second question sent before the first stream was read
# to its end would show in the request log's times.
CHUNK_DELAY = 0.05


@pytest.fixture(scope="module")
def demo_run():
    server = start(chunk_delay=CHUNK_DELAY)
    try:
        status, stdout, stderr = run_host(server.url)
        yield status, stdout, stderr, server.requests
    finally:
        server.stop()


def test_prints_the_two_streamed_answers_and_nothing_else(demo_run):
    status, stdout, stderr, _ = demo_run
    assert status == 0, stderr
    assert stdout == reply_text(QUESTIONS[0]) + "\n" + reply_text(QUESTIONS[1]) + "\n"


def test_logs_its_eight_steps_in_order_and_no_error(demo_run):
    _, _, stderr, _ = demo_run
    logged = infos(stderr)
    assert logged[:8] == list(INFO_LINES), stderr
    # Destroying the engine at exit may add its teardown line, nothing else.
    assert logged[8:] in ([], ["停止所有行为树"])
    assert errors(stderr) == []


def test_second_question_is_sent_only_after_the_first_answer_was_read(demo_run):
    *_, requests = demo_run
    chats = [entry for entry in requests if entry["path"] == "/api/chat"]
    assert [(c["model"], c["last_user_message"], c["status"]) for c in chats] == [
        ("qwen3:30b", QUESTIONS[0], 200),
        ("qwen3:30b", QUESTIONS[1], 200),
    ]
    assert chats[1]["arrived"] >= chats[0]["finished"]
