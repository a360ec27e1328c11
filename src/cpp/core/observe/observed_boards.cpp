// TreeObserver.blackboards(): the values of a tree's blackboards, read while its tick
// may run on another thread.
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "nodes/entry_values.hpp"
#include "nodes/tree.hpp"
#include "observe/tree_description.hpp"
#include "observe/tree_observer.hpp"

namespace kestrun::core {

namespace {

constexpr std::size_t kReprLimit = 200;

// One entry as copied while the tick keeps out of the way: the native value when the
// Python object is out of date, else the object (a new reference).
struct Copied {
    std::string key;
    std::optional<script::Value> native;
    py::object object;
};

void copy_entries(const std::vector<std::pair<std::string, EntryPtr>>& entries, std::vector<Copied>& out) {
    for (const auto& [key, entry] : entries) {
        if (!is_written(*entry)) {
            continue;
        }
        if (entry->cell.host_stale || !entry->value) {
            out.push_back({key, entry->cell.value, py::object()});
        } else {
            out.push_back({key, std::nullopt, entry->value});
        }
    }
}

// Python's int, float, bool and str as themselves; anything else as its repr, cut to
// kReprLimit characters, or with `objects` the stored Python object itself. Runs arbitrary
// Python code (repr), with the GIL.
py::object shown_value(const Copied& copied, bool objects) {
    if (copied.native) {
        if (py::object plain = python_of(*copied.native)) {
            return plain;
        }
        return py::str("<" + script::describe(*copied.native) + ">");
    }
    PyObject* object = copied.object.ptr();
    if (objects) {
        return copied.object;
    }
    if (PyLong_CheckExact(object) || PyFloat_CheckExact(object) || PyBool_Check(object) ||
        PyUnicode_CheckExact(object)) {
        return copied.object;
    }
    PyObject* text = PyObject_Repr(object);
    if (text == nullptr || !PyUnicode_Check(text)) {
        Py_XDECREF(text);
        PyErr_Clear();
        return py::str(std::string("<unrepresentable ") + Py_TYPE(object)->tp_name + ">");
    }
    py::str repr = py::reinterpret_steal<py::str>(text);
    if (PyUnicode_GET_LENGTH(text) > static_cast<Py_ssize_t>(kReprLimit)) {
        PyObject* cut = PyUnicode_Substring(text, 0, static_cast<Py_ssize_t>(kReprLimit - 3));
        if (cut == nullptr) {
            PyErr_Clear();
            return py::str(std::string("<") + Py_TYPE(object)->tp_name + ">");
        }
        return py::reinterpret_steal<py::str>(cut) + py::str("...");
    }
    return repr;
}

}  // namespace

py::dict TreeObserver::blackboards(py::object names, bool objects) const {
    std::optional<std::unordered_set<std::string>> wanted;
    if (!names.is_none()) {
        wanted.emplace();
        for (py::handle name : names) {
            wanted->insert(py::cast<std::string>(name));
        }
    }
    TreeObservation& seen = live("blackboards");
    const auto asked = [&](const std::string& board) { return !wanted || wanted->count(board) != 0; };
    // Copied with nothing in between that could run Python code (and so let the tree
    // be replaced); the reprs come after, when the tick is free again.
    std::vector<std::pair<std::string, std::vector<Copied>>> boards;
    {
        seen.begin_board_read();
        struct EndRead {
            TreeObservation& seen;
            ~EndRead() { seen.end_board_read(); }
        } end_read{seen};
        if (seen.lockless()) {
            // A tick without the GIL is writing: wait for its end with the GIL let go, then
            // look again whether the tree is still there.
            {
                py::gil_scoped_release no_gil;
                while (seen.lockless()) {
                    std::this_thread::yield();
                }
            }
            live("blackboards");
        }
        const Tree& tree = seen.tree();
        std::vector<std::pair<std::string, EntryPtr>> main_entries;
        if (asked(tree.main_tree_id)) {
            for (const std::string& key : tree.blackboard.keys()) {
                main_entries.emplace_back(key, tree.blackboard.find(key));
            }
        }
        if (asked(tree.main_tree_id)) {
            boards.emplace_back(tree.main_tree_id, std::vector<Copied>());
            copy_entries(main_entries, boards.back().second);
        }
        const std::vector<std::string>& board_names = seen.description().board_names(tree);
        for (std::size_t i = 0; i < tree.subtree_boards.size(); ++i) {
            if (asked(board_names[i])) {
                boards.emplace_back(board_names[i], std::vector<Copied>());
                copy_entries(tree.subtree_boards[i].entries, boards.back().second);
            }
        }
    }
    py::dict all;
    for (const auto& [name, entries] : boards) {
        py::dict values;
        for (const Copied& copied : entries) {
            values[py::str(copied.key)] = shown_value(copied, objects);
        }
        all[py::str(name)] = std::move(values);
    }
    return all;
}

}  // namespace kestrun::core
