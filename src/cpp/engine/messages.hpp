// The engine's own messages: composing them, logging them, raising them, and the
// declared-type checks of its operations.
#pragma once
#include <Python.h>

#include <initializer_list>

#include "engine/runtime.hpp"

namespace kestrun::engine {

enum class Level { info, error, none };

// Every text the engine shows its users, each spelt here once: X(name, level, text).
// "{}" marks an inserted value, in its string form; `none` marks a text that is only
// ever part of another message or of an exception.
#define KESTRUN_MESSAGES(X)                                                                                  \
    X(engine_made, Level::info, "初始化线程引擎")                                                            \
    X(action_registered, Level::info, "注册动作节点: {}")                                                    \
    X(not_an_action_class, Level::error, "节点类 {} 必须继承自SimpleActionNode")                             \
    X(tree_created, Level::info, "创建行为树: {}")                                                           \
    X(tree_held, Level::error, "行为树ID {} 已存在")                                                         \
    X(worker_failed, Level::error, "行为树线程 {} 发生错误: {}")                                             \
    X(command_failed, Level::error, "行为树 {} 执行命令 {} 失败: {}")                                        \
    X(unknown_command, Level::error, "未知命令类型: {}")                                                     \
    X(command_error, Level::error, "处理命令 {} 时发生错误: {}")                                             \
    X(tree_not_held, Level::error, "行为树ID {} 不存在")                                                     \
    X(tree_stopped, Level::info, "停止行为树: {}")                                                           \
    X(all_trees_stopped, Level::info, "停止所有行为树")                                                      \
    X(own_worker, Level::none, "不能在行为树自身的工作线程中向它发送命令")                                   \
    X(worker_ended, Level::none, "行为树线程 {} 已结束")                                                     \
    X(worker_in_parent, Level::none, "行为树 {} 的工作线程属于父进程 {}，子进程中没有它的工作线程")          \
    X(interpreter_exiting, Level::none, "解释器正在退出，行为树 {} 的工作线程不再运行")                      \
    X(wait_cycle, Level::none, "行为树之间的等待成环: {}")                                                   \
    X(event_loop_waits, Level::none, "不能在异步动作的事件循环线程中阻塞等待行为树 {}（它的工作线程会等这个事件循环）: 请 await kestrun.aio.AsyncEngine 的同名操作") \
    X(stopped_in_loop, Level::none, "行为树 {} 已停止，循环在本次tick之后结束")                              \
    X(wrong_argument, Level::none, "Argument '{}' has incorrect type (expected {}, got {})")                 \
    X(wrong_result, Level::none, "Expected {}, got {}")                                                      \
    X(foreign_condition, Level::none, "a tree record's 'cond' must be the condition the engine made for it") \
    X(worker_arguments, Level::none, "a tree worker takes (tree_id, xml_text)")

enum class Msg {
#define KESTRUN_MESSAGE_NAME(name, level, text) name,
    KESTRUN_MESSAGES(KESTRUN_MESSAGE_NAME)
#undef KESTRUN_MESSAGE_NAME
};

// The message's text, with each "{}" filled by the string form of the next value.
pyutil::Ref compose(Msg message, std::initializer_list<PyObject*> values = {});

// Raises `exc_type` with the message (a text of level `none`); always null.
PyObject* raise(PyObject* exc_type, Msg message, std::initializer_list<PyObject*> values = {});

// One call of logger.info / logger.error with the message; false with an error set.
bool log(RuntimeData& rt, Level level, PyObject* message);

// Composes the message and logs it at its level; false with an error set.
bool log_line(RuntimeData& rt, Msg message, std::initializer_list<PyObject*> values = {});

// Splits a sequence into exactly n items, with Python's unpacking errors; empty on error.
pyutil::Ref unpack_exactly(PyObject* sequence, Py_ssize_t n);

// Logs `message` at error level, then raises `exc_type` with the same text. Always
// returns null, for `return fail(...)`.
PyObject* fail(RuntimeData& rt, PyObject* exc_type, PyObject* message);
// The same with the message composed; a failed compose or log propagates its own error
// instead.
PyObject* fail(RuntimeData& rt, PyObject* exc_type, Msg message, std::initializer_list<PyObject*> values);

// A failure found while a tree's gate or lock is held, reported (logged, then raised)
// only once both are let go: a log sink may well call the engine.
class PendingFailure {
public:
    // The values are kept as they are and turned into text when reported.
    void set(PyObject* exc_type, Msg message, std::initializer_list<PyObject*> values, PyObject* cause = nullptr);
    explicit operator bool() const noexcept { return type_ != nullptr; }
    // Logs the message and raises it, from the cause when there is one; always null.
    PyObject* report(RuntimeData& rt);

private:
    PyObject* type_ = nullptr;
    Msg message_{};
    pyutil::Ref values_[3];
    size_t count_ = 0;
    pyutil::Ref cause_;
};

// Logs `message` at error level, then raises `exc_type` with it, its __cause__ being
// `cause` (with the cause's traceback); always null.
PyObject* fail_from(RuntimeData& rt, PyObject* exc_type, PyObject* message, PyObject* cause);

enum class Kind { str, int_, list, dict };

// Exact-kind argument check (a bool is no int, subclasses are refused); None passes
// only when none_ok. False with TypeError set.
bool check_arg(PyObject* value, const char* name, Kind kind, bool none_ok = false);
// Result check: the exact kind or None. False with TypeError set.
bool check_result(PyObject* value, Kind kind);

}  // namespace kestrun::engine
