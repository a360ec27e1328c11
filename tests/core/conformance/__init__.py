"""BehaviorTree.CPP's own test cases and tutorials, run through our Python API."""
