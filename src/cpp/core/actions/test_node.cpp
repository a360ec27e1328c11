#include "actions/test_node.hpp"

#include <stdexcept>

#include "nodes/node_scripts.hpp"

namespace kestrun::core {

void TestNode::attach(TickContext& context) {
    Node::attach(context);
    context.add_timer(&timer_);
}

NodeStatus TestNode::on_tick() {
    if (status() != NodeStatus::RUNNING) {
        if (spec_->async_delay <= Clock::duration::zero()) {
            return completed();
        }
        timer_.start(spec_->async_delay);
        return NodeStatus::RUNNING;
    }
    if (timer_.armed && !timer_.expired()) {
        return NodeStatus::RUNNING;
    }
    // Due, or complete_func said RUNNING last time: it is asked again.
    timer_.cancel();
    return completed();
}

NodeStatus TestNode::completed() {
    NodeStatus status = spec_->return_status;
    if (calls_python()) {
        // The tree holds a node that needs Python, so this tick holds the GIL.
        const py::object result = spec_->complete_func();
        if (!StatusObjects::get().from_python(result, status) || status == NodeStatus::IDLE) {
            throw py::type_error(describe() + ": complete_func returned " +
                                 std::string(py::str(py::repr(result))) +
                                 ", expected NodeStatus.SUCCESS, FAILURE, RUNNING or SKIPPED");
        }
    }
    if (status == NodeStatus::RUNNING) {
        context().poll_again();  // only asking complete_func again tells when it is done
    }
    if (status == NodeStatus::SUCCESS && scripts_.success) {
        run_node_script(*this, "success_script", *scripts_.success);
    } else if (status == NodeStatus::FAILURE && scripts_.failure) {
        run_node_script(*this, "failure_script", *scripts_.failure);
    }
    if (scripts_.post) {
        run_node_script(*this, "post_script", *scripts_.post);
    }
    return status;
}

}  // namespace kestrun::core
