"""Two stops racing for the tree "t", as the tests of both engines run them: one of them stops
the tree, the other finds it gone and fails as a caller of a tree that does not exist does."""

# (the first stop, the second one, begun while the first is under way)
RACES = [("stop_tree", "stop_tree"), ("stop_tree", "stop_all_trees"), ("stop_all_trees", "stop_tree")]


def assert_one_stop_won(calls, log):
    """Waits for both stops (bounded.BackgroundCall) and checks what each came to, and that
    the tree's stop was logged once."""
    outcomes = [call.outcome() for call in calls]
    for kind, value in outcomes:
        if kind == "error":
            assert type(value) is ValueError and str(value) == "行为树ID t 不存在"
    assert sorted(kind for kind, _ in outcomes) == ["error", "value"]
    assert log.infos().count("停止行为树: t") == 1
