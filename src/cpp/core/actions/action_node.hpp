#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "actions/action_behavior.hpp"
#include "nodes/blackboard.hpp"
#include "nodes/node.hpp"
#include "status_objects.hpp"
#include "tick_context.hpp"

namespace kestrun::core {

namespace py = pybind11;

class ActionNode;

// The object a tick functor receives (Python name: TreeNode). One per action
// node, made at load time and passed on every tick. It may outlive its tree (a
// functor can keep it); once the tree is replaced or gone, its calls raise, all but
// emit_wake_up, which any thread may call at any time.
class TreeNodeHandle {
public:
    explicit TreeNodeHandle(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    py::object get_input(const std::string& port) const;
    py::object get_input_object(const std::string& port) const;
    py::object get_input_string(const std::string& port) const;
    void set_output(const std::string& port, py::object value) const;
    NodeStatus status() const;
    // BehaviorTree.CPP's emitWakeUpSignal: a tick loop sleeping on this tree ticks
    // again at once, and a tick_once in progress ticks the tree again before it returns.
    void emit_wake_up() const {
        if (wake_up_) {
            wake_up_->emit();
        }
    }

    void attach(ActionNode* node) { node_ = node; }
    void detach() { node_ = nullptr; }
    void set_wake_up(std::shared_ptr<WakeUpSignal> wake_up) { wake_up_ = std::move(wake_up); }

private:
    ActionNode& node() const;

    std::string name_;
    ActionNode* node_ = nullptr;
    std::shared_ptr<WakeUpSignal> wake_up_;
};

// How one declared port is set in the tree description.
struct PortBinding {
    enum class Kind { UNSET, LITERAL, REFERENCE };

    const PortDescriptor* port = nullptr;  // owned by the node's ActionBehavior
    Kind kind = Kind::UNSET;
    std::string text;           // the literal, or the key of a reference
    bool from_default = false;  // the attribute is absent: the port's declared default stands in
    py::object literal;         // the literal as a Python object, made once at load time (make_python_objects)
    py::object typed;           // the literal as the port's type, made with `literal`
    std::string location;       // where a registered type's literal is written, for its converter's failure
    EntryPtr entry;             // the blackboard entry of a reference
};

// An element named by a registered action id: ticking it calls the Python functor.
class ActionNode : public Node {
public:
    // `bindings` has one element per declared port, in declaration order.
    ActionNode(std::string name, ActionBehaviorPtr behavior, std::vector<PortBinding> bindings);
    ~ActionNode() override;

    // The TreeNode handle, and each literal as a Python object.
    void make_python_objects() override;

    // These four are called from Python, with the GIL held.
    py::object input(const std::string& port) const;
    py::object input_object(const std::string& port) const;
    py::object input_string(const std::string& port) const;
    void set_output(const std::string& port, py::object value);

    bool needs_python() const override { return true; }
    void attach(TickContext& context) override;

protected:
    // A functor that returns an awaitable (an async def function) leaves the node RUNNING
    // until the awaitable has ended on the event loop thread (awaited_actions.hpp), which
    // wakes the tree; the tick after that returns what it returned, or raises what it raised.
    NodeStatus on_tick() override;
    // A halted RUNNING action cancels what it awaits (waiting, bounded, for it to end),
    // then tells its behaviour's halt callable, if there is one.
    void on_halt() override;
    // Forgetting the node's state forgets what it awaits too (cancelled, not waited for).
    void on_reset() override;

private:
    const PortBinding* find_binding(const std::string& port) const;
    const PortBinding& input_binding(const std::string& port) const;
    py::object read(const PortBinding& binding) const;
    // A functor's (or an awaitable's) result as this node's status.
    NodeStatus checked_status(const py::object& result, const char* what) const;
    void stop_awaiting(bool wait);
    // functor(node), or through the tree's action call wrapper while one is set: a new
    // reference, or null with the exception set.
    PyObject* call(PyObject* functor) const {
        if (__builtin_expect((observation().extra_work() & TreeObservation::kActionCalls) != 0, 0)) {
            return call_wrapped(functor);
        }
        return PyObject_CallOneArg(functor, handle_object_.ptr());
    }
    PyObject* call_wrapped(PyObject* functor) const;
    // The GIL held: a literal as its port's type (a TreeLoadError when it does not convert).
    py::object typed_literal_of(const PortBinding& binding, bool given_object) const;
    ActionBehaviorPtr behavior_;
    std::vector<PortBinding> bindings_;
    py::object handle_object_;
    py::object awaited_;  // what the RUNNING node awaits, null when nothing
    TreeNodeHandle* handle_ = nullptr;
    const StatusObjects& statuses_;
};

}  // namespace kestrun::core
