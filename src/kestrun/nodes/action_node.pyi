from kestrun._standin_core import SimpleActionNode as SimpleActionNode

__all__ = ["SimpleActionNode"]
