#pragma once

#include <memory>
#include <string>
#include <vector>

#include "node_status.hpp"
#include "trace/observation.hpp"

namespace kestrun::core {

class NodeScripts;
class TickContext;

inline bool is_completed(NodeStatus status) { return status == NodeStatus::SUCCESS || status == NodeStatus::FAILURE; }
// BehaviorTree.CPP's isStatusActive: anything but IDLE and SKIPPED.
inline bool is_active(NodeStatus status) { return status != NodeStatus::IDLE && status != NodeStatus::SKIPPED; }

// A node of a loaded tree, following BehaviorTree.CPP's TreeNode: tick() is its
// executeTick (pre-condition scripts, the node's own tick, post-condition scripts;
// SKIPPED is returned but not kept, so a skipped node stays IDLE), halt() its
// haltNode. Parents halt only children that are RUNNING and set every other child
// back to IDLE (halt_child). The tree owns every node; a node only points at its
// children. Nothing here touches Python: subclasses that do say so (needs_python),
// and a tree holding one is ticked with the GIL held throughout.
class Node {
public:
    Node(std::string name, std::string type);
    virtual ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    NodeStatus tick() {
        observation_->set_current(uid_);
        const NodeStatus result =
            scripts_ || (observation_->extra_work() & TreeObservation::kHooksActive) ? tick_with_extras() : on_tick();
        if (result != NodeStatus::SKIPPED) {
            set_status(result);
        }
        // A decorator's finished child is IDLE again for its next run (BehaviorTree.CPP's
        // DecoratorNode::executeTick).
        if (resets_finished_child_ && is_completed(children_[0]->status_)) {
            children_[0]->set_status(NodeStatus::IDLE);
        }
        return result;
    }

    // Stops a RUNNING node and everything running under it, back to IDLE, then runs
    // its _onHalted script. Memory a node keeps across halts (SequenceWithMemory's
    // place) survives.
    void halt();

    // A fresh start for reset_tree and after an exception: every node of the subtree
    // back to IDLE, memory and timers forgotten, without halt callbacks or scripts.
    void reset();

    NodeStatus status() const { return status_; }
    void reset_status() { set_status(NodeStatus::IDLE); }
    const std::string& name() const { return name_; }
    const std::string& type() const { return type_; }
    // A node made in place of another (a substitution rule) keeps the replaced one's type.
    void set_type(std::string type) { type_ = std::move(type); }
    // "node 'name' (Type)", the way every error about a node starts.
    std::string describe() const;

    // Where observers see this node; set once, before the tree first ticks.
    void observe(TreeObservation& observation, std::uint32_t uid) {
        observation_ = &observation;
        uid_ = uid;
    }
    // The status as observers see it (see shown_status), from any thread.
    const std::atomic<Shown>& shown() const { return shown_; }
    std::uint32_t uid() const { return uid_; }
    NodeKind kind() const { return kind_; }
    void set_kind(NodeKind kind) { kind_ = kind; }

    // True for nodes whose tick runs Python code or touches Python objects; a tree
    // without any is ticked without the GIL when that pays (see SequentialEngine).
    virtual bool needs_python() const { return false; }

    const std::vector<Node*>& children() const { return children_; }
    void add_child(Node* child) { children_.push_back(child); }

    // Trees are built without the GIL, so a node's constructor must not touch
    // Python. Once the whole tree stands, the loader calls this on every node,
    // with the GIL held: make the Python objects the node will use here.
    virtual void make_python_objects() {}

    // Called once for every node before the tree first ticks.
    virtual void attach(TickContext& context) { context_ = &context; }

    // The node's pre- and post-condition scripts (_skipIf, _onSuccess, ...), if any.
    void set_scripts(std::unique_ptr<NodeScripts> scripts);
    const NodeScripts* scripts() const { return scripts_.get(); }

protected:
    virtual NodeStatus on_tick() = 0;
    // What halt() does before the status goes back to IDLE. Controls and decorators
    // halt their running children; nodes with memory or timers override and call it.
    virtual void on_halt() { reset_children(); }
    // What reset() does: forget memory, then reset the children.
    virtual void on_reset();

    // BehaviorTree.CPP's setStatus(RUNNING) at the start of a control's tick: the
    // node reads as RUNNING while its children tick.
    void set_running() { set_status(NodeStatus::RUNNING); }
    // Halts child i if it is RUNNING, and sets it back to IDLE in any case.
    void halt_child(std::size_t i) {
        Node& child = *children_[i];
        if (child.status_ == NodeStatus::RUNNING) {
            child.halt();
        }
        child.set_status(NodeStatus::IDLE);
    }
    void reset_children() { halt_children_from(0); }
    void halt_children_from(std::size_t first) {
        for (std::size_t i = first; i < children_.size(); ++i) {
            halt_child(i);
        }
    }
    void resets_finished_child() { resets_finished_child_ = true; }

    TickContext& context() const { return *context_; }
    TreeObservation& observation() const { return *observation_; }

    std::vector<Node*> children_;

private:
    // The tick with condition scripts and Groot2's hooks around the node's own.
    NodeStatus tick_with_extras();
    // Every change of status goes through here, so observers see each one.
    void set_status(NodeStatus status) {
        if (status != status_) {
            shown_.store(shown_status(status_, status), std::memory_order_release);
            status_ = status;
            if (const std::uint32_t work = observation_->extra_work();
                __builtin_expect((work >> TreeObservation::kRecordingShift) != 0, 0)) {
                observation_->record(uid_, status, work);
            }
        }
    }

    // What a tick touches first, together near the start of the node; names last.
    NodeStatus status_ = NodeStatus::IDLE;
    bool resets_finished_child_ = false;
    NodeKind kind_ = NodeKind::ACTION;
    std::uint32_t uid_ = 0;
    // In the node rather than beside the tree: a store through a pointer to elsewhere
    // made every tick of every node cost half as much again.
    std::atomic<Shown> shown_{0};
    TreeObservation* observation_ = nullptr;
    std::unique_ptr<NodeScripts> scripts_;
    TickContext* context_ = nullptr;
    std::string name_;
    std::string type_;
};

}  // namespace kestrun::core
