"""The texts the Python side of the engines logs and raises, each spelt here once.

"{}" marks an inserted value, filled with `str.format`. The texts the thread engine also
shows are named as the native engine's own table names them, and a test holds the two equal:
a program that moves between ThreadEngine and RayEngine sees the same lines and errors.
"""

# Shared with the native engine's table.
ENGINE_MADE = "初始化线程引擎"
ACTION_REGISTERED = "注册动作节点: {}"
NOT_AN_ACTION_CLASS = "节点类 {} 必须继承自SimpleActionNode"
TREE_CREATED = "创建行为树: {}"
TREE_HELD = "行为树ID {} 已存在"
COMMAND_FAILED = "行为树 {} 执行命令 {} 失败: {}"
TREE_NOT_HELD = "行为树ID {} 不存在"
TREE_STOPPED = "停止行为树: {}"
ALL_TREES_STOPPED = "停止所有行为树"
WRONG_ARGUMENT = "Argument '{}' has incorrect type (expected {}, got {})"
WRONG_RESULT = "Expected {}, got {}"

# RayEngine's own: what crossing to a host process can add.
RAY_ONLY = frozenset({
    "REGISTRATION_FAILED", "ACTION_UNSENDABLE", "CREATION_FAILED", "STOP_FAILED", "TREE_GONE",
    "COMMAND_UNSENDABLE", "VALUE_OF_KEY", "PARAMETERS_OF", "RESULT_UNSENDABLE", "CLOSED", "NO_NODE_FITS",
})
REGISTRATION_FAILED = "注册动作节点 {} 失败"
ACTION_UNSENDABLE = "动作节点 {} 的 {} 无法发送到行为树: {}"
CREATION_FAILED = "创建行为树 {} 失败: {}"
STOP_FAILED = "停止行为树 {} 失败: {}"
TREE_GONE = "行为树 {} 已停止: {}"
COMMAND_UNSENDABLE = "行为树 {} 的{}无法发送: {}"
VALUE_OF_KEY = "键 {} 的值"
PARAMETERS_OF = "命令 {} 的参数"
RESULT_UNSENDABLE = "行为树 {} 命令 {} 的结果无法发送: "
CLOSED = "本进程与Ray集群的连接已关闭"
NO_NODE_FITS = "集群中没有节点能提供所需的资源: {}"
