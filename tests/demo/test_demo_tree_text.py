"""The demonstration's embedded tree text, character for character."""

import pytest

TAB = "\t"
DESCRIPTION = "You are an enthusiastic news reporter with a flair for storytelling!"

# (leading white space, text, trailing white space) of each line, in order.
LINES = [
    ("", "", ""),
    (" " * 4, '<root BTCPP_format="4">', ""),
    (" " * 8, '<BehaviorTree ID="MainTree">', ""),
    (" " * 12, '<Sequence name="root_sequence">', ""),
    (" " * 16, f'<CreateAgentOllama model_id="qwen3:30b" agent="{{agent}}" description="{DESCRIPTION}"/>', ""),
    (" " * 20, "<KeepRunningUntilFailure>", " " * 2),
    (" " * 24, "<Sequence>", ""),
    (" " * 28, "<GetStreamResponse", " "),
    (" " * 28 + TAB, 'agent="{agent}"', " "),
    (" " * 28 + TAB, 'instructions="{instructions}"', " "),
    (" " * 28 + TAB, 'user_input="{user_input}"', " "),
    (" " * 28 + TAB, 'response_stream="{response_stream}"/>', " " * 5),
    (" " * 24, "</Sequence>", ""),
    (" " * 20, "</KeepRunningUntilFailure>", ""),
    (" " * 12, "</Sequence>", ""),
    (" " * 8, "</BehaviorTree>", ""),
    (" " * 4, "</root>", ""),
    (" " * 4, "", ""),
]


@pytest.fixture(scope="module")
def xml_text(fake_demo):
    return fake_demo.module.xml_text


def test_is_779_ascii_characters_in_18_lines_without_a_final_line_end(xml_text):
    assert isinstance(xml_text, str)
    assert len(xml_text) == 779
    assert xml_text.isascii()
    assert len(xml_text.split("\n")) == len(LINES) == 18
    assert xml_text.startswith("\n") and xml_text.endswith("</root>\n    ")


@pytest.mark.parametrize("number, leading, text, trailing",
                         [(n, *line) for n, line in enumerate(LINES, start=1)],
                         ids=[f"line{n}" for n in range(1, len(LINES) + 1)])
def test_line(xml_text, number, leading, text, trailing):
    assert xml_text.split("\n")[number - 1] == leading + text + trailing
