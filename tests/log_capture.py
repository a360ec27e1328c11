"""A loguru sink that keeps each line's level and text, for tests that check what an engine logged."""


class LogCapture:
    def __init__(self):
        self.lines = []

    def sink(self, message):
        self.lines.append((message.record["level"].name, message.record["message"]))

    def clear(self):
        self.lines.clear()

    def errors(self):
        return [text for level, text in self.lines if level == "ERROR"]

    def infos(self):
        return [text for level, text in self.lines if level == "INFO"]
