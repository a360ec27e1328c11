#include "sequential_engine.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "signal_poll.hpp"
#include "xml_loader.hpp"

namespace kestrun_core {

Tree& SequentialEngine::loaded_tree(const char* operation) const {
  if (!tree_) {
    throw std::runtime_error(std::string(operation) + ": no tree loaded (call create_tree_from_text first)");
  }
  return *tree_;
}

void SequentialEngine::refuse_while_busy(const char* operation) const {
  if (ticking_) {
    throw std::runtime_error(std::string(operation) + ": the tree is being ticked");
  }
  if (loading_) {
    throw std::runtime_error(std::string(operation) + ": a tree is being loaded");
  }
}

void SequentialEngine::register_action_behavior(const std::string& action_id, py::object functor,
                                                py::handle ports_list) {
  refuse_while_busy("register_action_behavior");
  registry_.add(action_id, std::move(functor), ports_list);
}

namespace {

// The description as UTF-8. A str holding lone surrogates is passed on with
// them encoded, for the loader to refuse with their line and element.
std::string description_text(py::handle xml) {
  if (PyBytes_Check(xml.ptr()) || PyByteArray_Check(xml.ptr())) {
    throw py::type_error(
        "create_tree_from_text: the description must be a str, not bytes (decode it first: the "
        "encoding its declaration names is not honoured)");
  }
  if (!PyUnicode_Check(xml.ptr())) {
    throw py::type_error(std::string("create_tree_from_text: the description must be a str, not ") +
                         Py_TYPE(xml.ptr())->tp_name);
  }
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(xml.ptr(), &size)) {
    return std::string(utf8, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  const auto encoded =
      py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(xml.ptr(), "utf-8", "surrogatepass"));
  if (!encoded) {
    throw py::error_already_set();
  }
  return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

}  // namespace

void SequentialEngine::load(const std::string& text, const std::string& file) {
  loading_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{loading_};
  std::unique_ptr<Tree> loaded;
  {
    // Building touches no Python object (nodes make theirs in finish_tree), so
    // other threads run meanwhile, however big the tree. A failed build leaves
    // no Python object to release.
    py::gil_scoped_release no_gil;
    loaded = build_tree(text, std::filesystem::u8path(file), registry_);
  }
  finish_tree(*loaded);
  // Swap before the old tree dies: destroying it may run arbitrary Python code.
  tree_.swap(loaded);
  tick_count_ = 0;
}

void SequentialEngine::create_tree_from_text(py::handle xml) {
  refuse_while_busy("create_tree_from_text");
  load(description_text(xml), {});
}

void SequentialEngine::create_tree_from_file(const std::string& path) {
  refuse_while_busy("create_tree_from_file");
  std::ifstream stream(std::filesystem::u8path(path), std::ios::binary);
  if (!stream) {
    throw std::runtime_error("create_tree_from_file: cannot read '" + clip(path) + "'");
  }
  std::ostringstream contents;
  contents << stream.rdbuf();
  load(contents.str(), path);
}

NodeStatus SequentialEngine::tick_root(Tree& tree) {
  const NodeStatus status = tree.root().tick();
  ++tick_count_;
  return status;
}

bool SequentialEngine::runs_python(Tree& tree) {
  if (!tree.runs_python) {
    tree.runs_python = std::any_of(tree.nodes.begin(), tree.nodes.end(),
                                   [](const std::unique_ptr<Node>& node) { return node->needs_python(); });
  }
  return *tree.runs_python;
}

template <typename Ticks>
auto SequentialEngine::ticking(const char* operation, bool loop, Ticks ticks) {
  Tree& tree = loaded_tree(operation);
  if (ticking_) {
    throw std::runtime_error(std::string(operation) + ": the tree is already being ticked");
  }
  refuse_while_busy(operation);
  ticking_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{ticking_};
  // A tick that runs Python code keeps the GIL from its start to its end. Letting it
  // go around every action hands it to nobody: this thread takes it straight back for
  // the next action, and a waiting thread starves. Held, CPython itself hands it over
  // at its switch interval while the actions run Python code. Only native work that
  // may take long lets it go: a loop of ticks, or one tick of a large tree.
  const bool release = !runs_python(tree) && (loop || tree.nodes.size() >= kLargeNativeTree);
  try {
    if (release) {
      py::gil_scoped_release no_gil;
      return ticks(tree);
    }
    return ticks(tree);
  } catch (const TreeInterrupted&) {
    throw;  // the tree stays as the last tick left it, ready to go on
  } catch (...) {
    tree.root().reset();
    throw;
  }
}

void SequentialEngine::end_loop_if_interrupted() const {
  if (interrupted_.load(std::memory_order_acquire)) {
    throw TreeInterrupted();
  }
}

py::object SequentialEngine::tick_once() {
  return statuses_.to_python(ticking("tick_once", false, [this](Tree& tree) { return tick_root(tree); }));
}

long long SequentialEngine::tick_until(NodeStatus wanted) {
  const char* operation = wanted == NodeStatus::SUCCESS ? "tick_until_success" : "tick_until_failure";
  SignalPoll signals;
  return ticking(operation, true, [this, wanted, &signals](Tree& tree) {
    for (long long ticks = 1;; ++ticks) {
      if (tick_root(tree) == wanted) {
        return ticks;
      }
      end_loop_if_interrupted();
      signals.after_tick();
    }
  });
}

py::list SequentialEngine::tick_n_times(py::handle requested) {
  if (!PyLong_Check(requested.ptr()) || PyBool_Check(requested.ptr())) {
    throw py::type_error(std::string("tick_n_times: n must be an int, not ") + Py_TYPE(requested.ptr())->tp_name);
  }
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(requested.ptr(), &overflow);
  if (overflow > 0 || count > kMaxTicksPerCall) {
    throw py::value_error("tick_n_times: n=" + clip(std::string(py::str(requested)), 40) + " is more ticks than one call serves (at most " +
                          std::to_string(kMaxTicksPerCall) + ")");
  }
  SignalPoll signals;
  const std::vector<NodeStatus> statuses = ticking("tick_n_times", true, [this, count, &signals](Tree& tree) {
    std::vector<NodeStatus> results;
    results.reserve(static_cast<std::size_t>(std::clamp(count, 0LL, 4096LL)));
    for (long long i = 0; i < count; ++i) {
      results.push_back(tick_root(tree));
      end_loop_if_interrupted();
      signals.after_tick();
    }
    return results;
  });
  py::list list(statuses.size());
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    list[i] = statuses_.to_python(statuses[i]);
  }
  return list;
}

py::dict SequentialEngine::get_tree_status() const {
  const Tree& tree = loaded_tree("get_tree_status");
  py::list nodes;
  for (const auto& node : tree.nodes) {
    py::dict entry;
    entry["name"] = node->name();
    entry["type"] = node->type();
    entry["status"] = statuses_.to_python(node->status());
    nodes.append(std::move(entry));
  }
  py::dict status;
  status["tree_name"] = tree.main_tree_id;
  status["status"] = statuses_.to_python(tree.root().status());
  status["tick_count"] = tick_count_;
  status["nodes"] = std::move(nodes);
  return status;
}

py::object SequentialEngine::get_blackboard_data(const std::string& key) const {
  const EntryPtr entry = loaded_tree("get_blackboard_data").blackboard.find(key);
  if (!entry || !entry->value) {
    return py::none();
  }
  return entry->value;
}

void SequentialEngine::set_blackboard_data(const std::string& key, py::object value) {
  loaded_tree("set_blackboard_data").blackboard.entry(key)->value = std::move(value);
}

py::dict SequentialEngine::get_all_blackboard_data() const {
  const BlackboardScope& blackboard = loaded_tree("get_all_blackboard_data").blackboard;
  py::dict all;
  for (const std::string& key : blackboard.keys()) {
    const EntryPtr entry = blackboard.find(key);
    if (entry->value) {
      all[py::str(key)] = entry->value;
    }
  }
  return all;
}

void SequentialEngine::reset_tree() {
  Tree& tree = loaded_tree("reset_tree");
  if (ticking_) {
    throw std::runtime_error("reset_tree: the tree is being ticked");
  }
  tree.root().reset();
}

}  // namespace kestrun_core
