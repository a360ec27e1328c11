#include "sequential_engine.hpp"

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

void SequentialEngine::register_action_behavior(const std::string& action_id, py::object functor,
                                                py::handle ports_list) {
  registry_.add(action_id, std::move(functor), ports_list);
}

void SequentialEngine::create_tree_from_text(const std::string& text) {
  if (ticking_) {
    throw std::runtime_error("create_tree_from_text: the tree is being ticked");
  }
  std::unique_ptr<Tree> loaded = load_tree(text, registry_);
  // Swap before the old tree dies: destroying it may run arbitrary Python code.
  tree_.swap(loaded);
  tick_count_ = 0;
}

NodeStatus SequentialEngine::tick_root(Tree& tree) {
  const NodeStatus status = tree.root().tick();
  ++tick_count_;
  return status;
}

template <typename Ticks>
auto SequentialEngine::ticking(const char* operation, Ticks ticks) {
  Tree& tree = loaded_tree(operation);
  if (ticking_) {
    throw std::runtime_error(std::string(operation) + ": the tree is already being ticked");
  }
  ticking_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{ticking_};
  try {
    py::gil_scoped_release no_gil;
    return ticks(tree);
  } catch (...) {
    tree.root().reset();
    throw;
  }
}

py::object SequentialEngine::tick_once() {
  return statuses_.to_python(ticking("tick_once", [this](Tree& tree) { return tick_root(tree); }));
}

long long SequentialEngine::tick_until(NodeStatus wanted) {
  const char* operation = wanted == NodeStatus::SUCCESS ? "tick_until_success" : "tick_until_failure";
  SignalPoll signals;
  return ticking(operation, [this, wanted, &signals](Tree& tree) {
    for (long long ticks = 1;; ++ticks) {
      if (tick_root(tree) == wanted) {
        return ticks;
      }
      signals.after_tick();
    }
  });
}

py::list SequentialEngine::tick_n_times(long long count) {
  SignalPoll signals;
  const std::vector<NodeStatus> statuses = ticking("tick_n_times", [this, count, &signals](Tree& tree) {
    std::vector<NodeStatus> results;
    results.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (long long i = 0; i < count; ++i) {
      results.push_back(tick_root(tree));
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
