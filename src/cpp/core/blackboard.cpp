#include "blackboard.hpp"

namespace kestrun_core {

EntryPtr BlackboardScope::entry(const std::string& key) {
  if (auto found = entries_.find(key); found != entries_.end()) {
    return found->second;
  }
  EntryPtr created = (autoremap_ && parent_ != nullptr) ? parent_->entry(key)
                                                        : std::make_shared<BlackboardEntry>();
  entries_.emplace(key, created);
  keys_.push_back(key);
  return created;
}

void BlackboardScope::link(const std::string& key, EntryPtr shared) {
  if (entries_.emplace(key, std::move(shared)).second) {
    keys_.push_back(key);
  }
}

EntryPtr BlackboardScope::find(const std::string& key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second;
}

}  // namespace kestrun_core
