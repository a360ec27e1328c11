"""Trees and registrations the tests of kestrun.testing share."""

from kestrun._core import NodeStatus

STRING_IN = [{"name": "message", "direction": "input", "type": "string"}]


def tree(body, *subtrees):
    """A description whose main tree is `body`, with the <BehaviorTree> elements given."""
    return (f'<root BTCPP_format="4" main_tree_to_execute="MainTree">'
            f'<BehaviorTree ID="MainTree">{body}</BehaviorTree>{"".join(subtrees)}</root>')


class Calls:
    """Tick functors that note each call (node name, message) and succeed."""

    def __init__(self):
        self.seen = []

    def action(self, tag):
        def tick(node):
            try:
                message = node.getInput("message")
            except RuntimeError:
                message = None
            self.seen.append((tag, node.name, message))
            return NodeStatus.SUCCESS
        return tick


# BehaviorTree.CPP's mocking tutorial (its t11): a tree with a subtree, then rules that
# replace "talk", every action of "mysub" and "last_action".
TUTORIAL_XML = tree(
    '<Sequence>'
    '<SaySomething name="talk" message="hello world"/>'
    '<Fallback><AlwaysFailure name="failing_action"/><SubTree ID="MySub" name="mysub"/></Fallback>'
    '<SaySomething message="before last_action"/>'
    "<Script code=\"msg:='after last_action'\"/>"
    '<AlwaysSuccess name="last_action"/>'
    '<SaySomething message="{msg}"/>'
    '</Sequence>',
    '<BehaviorTree ID="MySub"><Sequence>'
    '<AlwaysSuccess name="action_subA"/><AlwaysSuccess name="action_subB"/>'
    '</Sequence></BehaviorTree>')

TUTORIAL_JSON = """{
  "TestNodeConfigs": {
    "MyTest": {"async_delay": 2000, "return_status": "SUCCESS", "post_script": "msg ='message SUBSTITUED'"}
  },
  "SubstitutionRules": {
    "mysub/action_*": "TestAction",
    "talk": "TestSaySomething",
    "last_action": "MyTest"
  }
}"""

# What the tutorial prints, in the order it prints it.
TUTORIAL_SAID = [
    ("test", "talk", "hello world"),
    ("action", "action_subA", None),
    ("action", "action_subB", None),
    ("say", "SaySomething", "before last_action"),
    ("say", "SaySomething", "message SUBSTITUED"),
]


def register_tutorial(engine, calls):
    engine.register_action_behavior("SaySomething", calls.action("say"), STRING_IN)
    engine.register_action_behavior("TestSaySomething", calls.action("test"), STRING_IN)
    engine.register_action_behavior("TestAction", calls.action("action"), [])
