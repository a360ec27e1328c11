#include "observe/observed_trees.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "observe/tree_observer.hpp"

namespace kestrun::core {
namespace observed_trees {

namespace {

// References are owned by hand: the table is never destroyed (it may outlive the
// interpreter), and every change is made with the GIL held.
struct Entry {
    py::object (*engine_as_python)(const void*) = nullptr;
    PyObject* owner_weak = nullptr;  // a weak reference to the engine's owner, or null
    PyObject* tree_id = nullptr;     // the owner's id of the tree, or null
    std::shared_ptr<TreeObservation> observation;
    PyObject* observer = nullptr;  // the TreeObserver handed out for it
};

struct Table {
    std::mutex lock;
    std::unordered_map<const void*, Entry> entries;
    // Counts the changes of the table, so that a monitor lists it again only after one.
    std::atomic<unsigned long long> version{0};
};

Table& table() {
    static Table* const instance = new Table();
    return *instance;
}

// Drops references taken out of the table, after its lock is let go.
struct Released {
    std::vector<PyObject*> objects;
    ~Released() {
        for (PyObject* object : objects) {
            Py_XDECREF(object);
        }
    }
};

}  // namespace

void set_owner(EngineHandle engine, py::handle owner, py::handle tree_id) {
    PyObject* weak = PyWeakref_NewRef(owner.ptr(), nullptr);
    if (weak == nullptr) {
        throw py::error_already_set();
    }
    Released released;
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    Entry& entry = t.entries[engine.engine];
    entry.engine_as_python = engine.as_python;
    released.objects = {entry.owner_weak, entry.tree_id};
    entry.owner_weak = weak;
    entry.tree_id = tree_id.inc_ref().ptr();
    t.version.fetch_add(1, std::memory_order_release);
}

void loaded(EngineHandle engine, std::shared_ptr<TreeObservation> observation, py::object observer) {
    Released released;
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    Entry& entry = t.entries[engine.engine];
    entry.engine_as_python = engine.as_python;
    released.objects = {entry.observer};
    entry.observation = std::move(observation);
    entry.observer = observer.release().ptr();
    t.version.fetch_add(1, std::memory_order_release);
}

void forget(EngineHandle engine) {
    Released released;
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const auto found = t.entries.find(engine.engine);
    if (found == t.entries.end()) {
        return;
    }
    released.objects = {found->second.owner_weak, found->second.tree_id, found->second.observer};
    t.entries.erase(found);
    t.version.fetch_add(1, std::memory_order_release);
}

py::list watched() {
    struct Seen {
        EngineHandle engine;
        py::object owner_weak, tree_id, observer;
    };
    std::vector<Seen> seen;
    {
        Table& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        seen.reserve(t.entries.size());
        for (const auto& [engine, entry] : t.entries) {
            if (!entry.observer || !entry.observation->alive()) {
                continue;
            }
            // Borrowed here and owned in `seen`: taking references runs no Python code.
            seen.push_back({{engine, entry.engine_as_python}, py::reinterpret_borrow<py::object>(entry.owner_weak),
                            py::reinterpret_borrow<py::object>(entry.tree_id),
                            py::reinterpret_borrow<py::object>(entry.observer)});
        }
    }
    py::list trees;
    for (Seen& one : seen) {
        py::object owner;
        py::object tree_id = one.tree_id;
        if (one.owner_weak) {
            owner = py::reinterpret_borrow<py::weakref>(one.owner_weak)();
            if (owner.is_none()) {
                continue;  // the owner is gone; its engine goes with its worker
            }
        } else {
            owner = one.engine.as_python(one.engine.engine);
        }
        if (!tree_id) {
            tree_id = py::str(one.observer.cast<const TreeObserver&>().tree_id());
        }
        trees.append(py::make_tuple(std::move(owner), std::move(tree_id), std::move(one.observer)));
    }
    return trees;
}

void bind(py::module_& module) {
    module.def("watched_trees", &watched,
               "[(owner, tree_id, observer)] for every live loaded tree of the process: the ThreadEngine that "
               "made it and its tree id there, or a bare SequentialEngine itself and its main tree ID.");
    module.def("watched_trees_version", [] { return table().version.load(std::memory_order_acquire); },
               "A number that changes whenever a tree is loaded, replaced or its engine goes: watched_trees() "
               "is worth reading again only after it changed (or when a tree stopped).");
}

}  // namespace observed_trees
}  // namespace kestrun::core
