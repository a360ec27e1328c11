"""Node classes that Python code derives its actions from."""
