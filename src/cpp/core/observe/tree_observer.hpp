#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

#include "observe/transition_recording.hpp"
#include "trace/observation.hpp"

namespace kestrun::core {

namespace py = pybind11;

// The Python face of one tree's observation (TreeObserver). It holds only the
// observation, never the engine: any thread may use it at any time, and it never
// waits for the tick.
class TreeObserver {
public:
    explicit TreeObserver(std::shared_ptr<TreeObservation> observation) : seen_(std::move(observation)) {}

    const std::string& tree_id() const { return seen_->tree_id(); }
    bool alive() const { return seen_->alive(); }

    py::list nodes() const;
    py::list paths() const;
    py::list statuses() const;
    py::bytes status_bytes(bool groot) const;
    py::dict tick_info() const;
    py::str xml() const;
    // {blackboard name: {key: value}}; `names` (None for all) picks blackboards; `objects`
    // gives Python values as the objects stored, not as reprs.
    py::dict blackboards(py::object names, bool objects) const;
    std::unique_ptr<TransitionRecording> record(long long capacity) const;

    // Groot2's hooks (see NodeHooks).
    bool set_hook(std::uint32_t uid, int position, int mode, bool once, NodeStatus desired, bool enabled) const;
    bool remove_hook(std::uint32_t uid, int position) const;
    py::list hooks() const;
    void remove_all_hooks() const;
    void enable_hooks(bool enabled) const;
    bool unlock_breakpoint(std::uint32_t uid, int position, std::optional<NodeStatus> desired, bool remove) const;
    py::list reached_breakpoints() const;
    py::list fired_hooks() const;
    py::dict hooks_dropped() const;

    const std::shared_ptr<TreeObservation>& observation() const { return seen_; }

private:
    // Raises RuntimeError once the tree is gone.
    TreeObservation& live(const char* operation) const;


    std::shared_ptr<TreeObservation> seen_;
};

// Binds TreeObserver and TransitionRecording into the module.
void bind_observation(py::module_& module);

}  // namespace kestrun::core
