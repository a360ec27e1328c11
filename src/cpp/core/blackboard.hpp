#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/pybind11.h>

namespace kestrun_core {

namespace py = pybind11;

// One blackboard slot. The value is the Python object itself (never a copy);
// a null handle means the key was never written. Touch `value` only with the GIL.
struct BlackboardEntry {
  py::object value;
};

using EntryPtr = std::shared_ptr<BlackboardEntry>;

// The keys of one tree instance (the main tree, or one use of a SubTree).
// Every key a node can reach is known when the tree is loaded, so nodes resolve
// their keys to entries once, there, and the tick path never looks a key up.
// A SubTree's remapped keys share the parent's entry objects.
class BlackboardScope {
 public:
  BlackboardScope() = default;
  BlackboardScope(BlackboardScope* parent, bool autoremap) : parent_(parent), autoremap_(autoremap) {}

  // The entry for `key`, created (unwritten) on first use; with autoremap, a key
  // this scope does not have yet is the parent's entry of the same name.
  EntryPtr entry(const std::string& key);
  // Makes `key` in this scope an alias of `shared` (explicit SubTree remapping).
  // Remappings are linked before the subtree is built, so the key is still free.
  void link(const std::string& key, EntryPtr shared);
  // Null when this scope has no such key.
  EntryPtr find(const std::string& key) const;

  // Keys in the order they were first used, for listing the blackboard stably.
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  BlackboardScope* parent_ = nullptr;
  bool autoremap_ = false;
  std::unordered_map<std::string, EntryPtr> entries_;
  std::vector<std::string> keys_;
};

}  // namespace kestrun_core
