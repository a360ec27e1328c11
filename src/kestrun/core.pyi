from kestrun._standin_core import (
    BehaviorTreeFactory as BehaviorTreeFactory,
    NodeStatus as NodeStatus,
    TreeLoadError as TreeLoadError,
    TreeNode as TreeNode,
)

__all__ = ["BehaviorTreeFactory", "NodeStatus", "TreeLoadError", "TreeNode"]
