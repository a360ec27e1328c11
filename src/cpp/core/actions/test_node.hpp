#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "nodes/node.hpp"
#include "script/program.hpp"
#include "status_objects.hpp"
#include "tick_context.hpp"

namespace kestrun::core {

namespace py = pybind11;

// What a test node does in place of the node a substitution rule replaced
// (BehaviorTree.CPP's TestNodeConfig; Python: kestrun.testing.TestNodeConfig).
// Made and copied with the GIL held; a rule keeps its copy alive for every tree it
// built, and trees are destroyed with the GIL held, so complete_func is never
// released without it.
struct TestNodeSpec {
    NodeStatus return_status = NodeStatus::SUCCESS;
    Clock::duration async_delay{0};
    std::string success_script;
    std::string failure_script;
    std::string post_script;
    py::object complete_func;  // null or None: return_status
};

// A leaf that returns its spec's status, at once or after async_delay (RUNNING
// meanwhile, on a timer of the tree's clock: the tick loop sleeps until it is due
// and ticks again, as a wake-up signal would make it), running the success or failure
// script and then the post script when it completes. Halting it cancels the timer.
class TestNode : public Node {
public:
    struct Scripts {
        std::optional<script::Program> success, failure, post;
    };
    TestNode(std::string name, std::string type, std::shared_ptr<const TestNodeSpec> spec, Scripts scripts)
        : Node(std::move(name), std::move(type)), spec_(std::move(spec)), scripts_(std::move(scripts)) {}
    void attach(TickContext& context) override;
    bool needs_python() const override { return calls_python(); }

protected:
    NodeStatus on_tick() override;
    void on_halt() override { timer_.cancel(); }
    void on_reset() override { timer_.cancel(); }

private:
    bool calls_python() const { return spec_->complete_func && !spec_->complete_func.is_none(); }
    NodeStatus completed();

    std::shared_ptr<const TestNodeSpec> spec_;
    Scripts scripts_;
    Timer timer_;
};

}  // namespace kestrun::core
