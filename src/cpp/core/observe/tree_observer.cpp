#include "observe/tree_observer.hpp"

#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "observe/tree_description.hpp"
#include "status_objects.hpp"
#include "trace/node_hooks.hpp"

namespace kestrun::core {

TreeObservation& TreeObserver::live(const char* operation) const {
    if (!seen_->alive()) {
        throw std::runtime_error(std::string(operation) + ": tree '" + seen_->tree_id() +
                                 "' has stopped (its engine dropped or replaced it)");
    }
    return *seen_;
}

// The reads below copy what they need while the tree is known alive, and only then make
// Python objects: any allocation may start a collection whose finalizers let the GIL go
// or drop the engine, and the tree may be freed meanwhile.

py::list TreeObserver::nodes() const {
    struct Copied {
        std::uint32_t uid;
        std::uint32_t parent_uid;
        std::string name;
        std::string id;
        NodeKind kind;
    };
    std::vector<Copied> copied;
    {
        const TreeObservation& seen = live("nodes");
        copied.reserve(seen.size());
        for (const TreeObservation::NodeInfo& node : seen.nodes()) {
            copied.push_back({node.uid, node.parent_uid, *node.name, *node.id, node.kind});
        }
    }
    py::list list(copied.size());
    for (std::size_t i = 0; i < copied.size(); ++i) {
        const Copied& node = copied[i];
        py::object parent = node.parent_uid == 0 ? py::object(py::none()) : py::int_(node.parent_uid);
        list[i] = py::make_tuple(node.uid, node.name, node.id, kind_name(node.kind), std::move(parent));
    }
    return list;
}

py::list TreeObserver::paths() const {
    const TreeObservation& seen = live("paths");
    py::list list(seen.paths().size());
    std::size_t i = 0;
    for (const std::string& path : seen.paths()) {
        list[i++] = py::str(path);
    }
    return list;
}

py::list TreeObserver::statuses() const {
    std::vector<Shown> shown;
    {
        const TreeObservation& seen = live("statuses");
        shown.resize(seen.size());
        for (std::uint32_t uid = 1; uid <= seen.size(); ++uid) {
            shown[uid - 1] = seen.shown(uid);
        }
    }
    const StatusObjects& statuses = StatusObjects::get();
    py::list list(shown.size());
    for (std::uint32_t uid = 1; uid <= shown.size(); ++uid) {
        const Shown one = shown[uid - 1];
        py::object status, was;
        if (one >= 10) {
            status = statuses.to_python(NodeStatus::IDLE);
            was = one == 10 ? py::none() : statuses.to_python(static_cast<NodeStatus>(one - 10));
        } else {
            status = statuses.to_python(static_cast<NodeStatus>(one));
            was = py::none();
        }
        list[uid - 1] = py::make_tuple(uid, std::move(status), std::move(was));
    }
    return list;
}

py::bytes TreeObserver::status_bytes(bool groot) const {
    const TreeObservation& seen = live("status_bytes");
    std::string bytes(seen.size() * 3, '\0');
    for (std::uint32_t uid = 1; uid <= seen.size(); ++uid) {
        Shown shown = seen.shown(uid);
        // 10 alone is a node that never ran: plain IDLE in either encoding.
        if (shown == 10 || (!groot && shown > 10)) {
            shown = 0;
        }
        char* at = &bytes[(uid - 1) * 3];
        at[0] = static_cast<char>(uid & 0xff);
        at[1] = static_cast<char>((uid >> 8) & 0xff);
        at[2] = static_cast<char>(shown);
    }
    return py::bytes(bytes);
}

py::dict TreeObserver::tick_info() const {
    const TreeObservation::TickInfo info = live("tick_info").tick_info();
    py::dict dict;
    dict["tick_count"] = info.tick_count;
    dict["ticking"] = info.ticking;
    dict["current"] = info.current == 0 ? py::object(py::none()) : py::int_(info.current);
    dict["last_tick_began"] = info.last_tick_began ? py::object(py::float_(*info.last_tick_began)) : py::none();
    dict["last_tick_seconds"] = info.last_tick_seconds ? py::object(py::float_(*info.last_tick_seconds)) : py::none();
    return dict;
}

py::str TreeObserver::xml() const {
    TreeObservation& seen = live("xml");
    const std::string& text = seen.description().xml(seen);
    return py::str(text.data(), text.size());
}

std::unique_ptr<TransitionRecording> TreeObserver::record(long long capacity) const {
    live("record");
    return std::make_unique<TransitionRecording>(seen_, capacity);
}

namespace {

void check_hook_place(int position, int mode) {
    if (position != NodeHooks::PRE && position != NodeHooks::POST) {
        throw py::value_error("position must be 0 (PRE) or 1 (POST), not " + std::to_string(position));
    }
    if (mode != NodeHooks::BREAKPOINT && mode != NodeHooks::REPLACE) {
        throw py::value_error("mode must be 0 (BREAKPOINT) or 1 (REPLACE), not " + std::to_string(mode));
    }
}

}  // namespace

bool TreeObserver::set_hook(std::uint32_t uid, int position, int mode, bool once, NodeStatus desired,
                            bool enabled) const {
    check_hook_place(position, mode);
    return live("set_hook").hooks().set({uid, position, mode, once, desired, enabled});
}

bool TreeObserver::remove_hook(std::uint32_t uid, int position) const {
    check_hook_place(position, NodeHooks::BREAKPOINT);
    return live("remove_hook").hooks().remove(uid, position);
}

py::list TreeObserver::hooks() const {
    py::list list;
    for (const NodeHooks::Settings& hook : live("hooks").hooks().list()) {
        py::dict entry;
        entry["uid"] = hook.uid;
        entry["position"] = hook.position;
        entry["mode"] = hook.mode;
        entry["once"] = hook.once;
        entry["desired_status"] = status_name(hook.desired);
        entry["enabled"] = hook.enabled;
        entry["paused"] = hook.paused;
        list.append(std::move(entry));
    }
    return list;
}

void TreeObserver::remove_all_hooks() const { live("remove_all_hooks").hooks().remove_all(); }

void TreeObserver::enable_hooks(bool enabled) const { live("enable_hooks").hooks().enable(enabled); }

bool TreeObserver::unlock_breakpoint(std::uint32_t uid, int position, std::optional<NodeStatus> desired,
                                     bool remove) const {
    check_hook_place(position, NodeHooks::BREAKPOINT);
    // Without a status the node ticks as if no hook were there.
    return live("unlock_breakpoint").hooks().unlock(uid, position, desired.value_or(NodeStatus::IDLE), remove);
}

namespace {

py::list uid_list(const std::vector<std::uint32_t>& uids) {
    py::list list(uids.size());
    for (std::size_t i = 0; i < uids.size(); ++i) {
        list[i] = py::int_(uids[i]);
    }
    return list;
}

}  // namespace

py::list TreeObserver::reached_breakpoints() const {
    return uid_list(live("reached_breakpoints").hooks().take_reached_breakpoints());
}

py::list TreeObserver::fired_hooks() const { return uid_list(live("fired_hooks").hooks().take_fired()); }

py::dict TreeObserver::hooks_dropped() const {
    const NodeHooks::Dropped dropped = live("hooks_dropped").hooks().dropped();
    py::dict dict;
    dict["reached_breakpoints"] = dropped.reached_breakpoints;
    dict["fired_hooks"] = dropped.fired;
    return dict;
}

void bind_observation(py::module_& module) {
    py::class_<TransitionRecording>(module, "TransitionRecording",
                                    "The transitions of one tree since the recording began, written by its tick "
                                    "into a bounded ring (the oldest go first when it is full) and drained by "
                                    "any thread.")
        .def_property_readonly("started_at_us", &TransitionRecording::started_at_us,
                               "When the recording began, in microseconds since the epoch.")
        .def("drain", &TransitionRecording::drain,
             "[(µs since started_at_us, uid, new status)] recorded since the last drain, oldest first.")
        .def_property_readonly("dropped", &TransitionRecording::dropped,
                               "Records lost because the ring was full before they were drained.")
        .def("close", &TransitionRecording::close,
             "Stops recording; what was recorded before can still be drained.");

    py::class_<TreeObserver>(module, "TreeObserver",
                             "What any thread may read of one loaded tree at any time, without waiting for its "
                             "tick. Holds only the tree's observation, never the engine.")
        .def_property_readonly("tree_id", &TreeObserver::tree_id, "The main tree's <BehaviorTree ID>.")
        .def_property_readonly("alive", &TreeObserver::alive,
                               "False once the engine dropped or replaced the tree, or is gone.")
        .def("nodes", &TreeObserver::nodes,
             "[(uid, name, id, kind, parent_uid)] depth-first in creation order; uids from 1, SubTree nodes "
             "included.")
        .def("paths", &TreeObserver::paths,
             "Each node's full path in uid order, as BehaviorTree.CPP's fullPath() gives it: the uses of "
             "subtrees it lies in, then its name, else its ID and '::' and its uid.")
        .def("statuses", &TreeObserver::statuses,
             "[(uid, status, was)]: `was` is, for an IDLE node, its status before it went back to IDLE "
             "(None if it never ran).")
        .def("status_bytes", &TreeObserver::status_bytes, py::arg("groot") = true,
             "3 bytes a node in uid order: u16 uid (little-endian), u8 status; with groot, an IDLE node that "
             "was s is 10 + s.")
        .def("tick_info", &TreeObserver::tick_info,
             "{tick_count, ticking, current, last_tick_began, last_tick_seconds}.")
        .def("xml", &TreeObserver::xml,
             "The tree as BehaviorTree.CPP's WriteTreeToXML(tree, add_metadata=true, add_builtin_models=true) "
             "writes it: one <BehaviorTree ID _fullpath> per use of a tree, nodes with name and _uid, then "
             "<TreeNodesModel>.")
        .def("blackboards", &TreeObserver::blackboards, py::arg("names") = py::none(), py::arg("objects") = false,
             "{name: {key: value}} for the main tree's blackboard (named by its ID) and each use of a subtree "
             "(named by its path of uses, as BehaviorTree.CPP names them); `names` picks some, unknown ones are "
             "skipped. int, float, bool and str values as themselves, others as a repr of at most 200 "
             "characters, or with objects=True as the Python objects stored (shared with the tree: read, "
             "never change them).")
        .def("record", &TreeObserver::record, py::arg("capacity") = 65536,
             "Starts recording every change of status (several recordings may run at once).")
        .def("set_hook", &TreeObserver::set_hook, py::arg("uid"), py::arg("position"), py::arg("mode"),
             py::arg("once"), py::arg("desired_status"), py::arg("enabled") = true,
             "Sets (or replaces) the hook of node uid before (position 0) or after (1) its tick: mode 0 pauses "
             "the tick until unlock_breakpoint, mode 1 gives desired_status; a SUCCESS or FAILURE then stands "
             "for the node's result. once: the hook goes after it fired. False for an unknown uid.")
        .def("remove_hook", &TreeObserver::remove_hook, py::arg("uid"), py::arg("position"),
             "Removes a hook (a node paused at it goes on); False when there was none.")
        .def("hooks", &TreeObserver::hooks,
             "[{uid, position, mode, once, desired_status, enabled, paused}], desired_status as its name; paused: "
             "a node waits at this breakpoint now.")
        .def("remove_all_hooks", &TreeObserver::remove_all_hooks)
        .def("enable_hooks", &TreeObserver::enable_hooks, py::arg("enabled"),
             "False disables every hook (a paused node goes on); True enables them again.")
        .def("unlock_breakpoint", &TreeObserver::unlock_breakpoint, py::arg("uid"), py::arg("position"),
             py::arg("desired_status"), py::arg("remove"),
             "Lets a node paused at the breakpoint go on: with a SUCCESS or FAILURE as its result, else (None) "
             "ticking it as usual; remove: the hook goes after this. False when there is no such hook.")
        .def("reached_breakpoints", &TreeObserver::reached_breakpoints,
             "The uids of the nodes paused at a breakpoint since the last call (by any caller), in order; "
             "the latest hooks_kept are kept.")
        .def("fired_hooks", &TreeObserver::fired_hooks,
             "The uids of the nodes whose hooks (breakpoints and replacements) fired since the last call (by "
             "any caller), in order, as Groot2's publisher announces them; the latest hooks_kept are kept.")
        .def_property_readonly_static(
            "hooks_kept", [](py::handle) { return ReachedUids::kCapacity; },
            "How many uids reached_breakpoints() and fired_hooks() keep each until asked.")
        .def("hooks_dropped", &TreeObserver::hooks_dropped,
             "{reached_breakpoints, fired_hooks}: how many uids each list dropped unread since the tree "
             "was loaded.")
        .def("__repr__", [](const TreeObserver& observer) {
            return "<TreeObserver '" + observer.tree_id() + "'" + (observer.alive() ? "" : " stopped") + ">";
        });
}

}  // namespace kestrun::core
